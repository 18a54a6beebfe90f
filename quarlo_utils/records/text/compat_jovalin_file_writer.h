// Writing a sequence of records in one of the four record-file forms, so that
// the file reader reads them back record by record:
//   long  attribute lines, a blank line after each record;
//   XML   one XML document holding the records;
//   JSON  one JSON list of objects;
//   new   one new-syntax list of records.
// The writer puts the list's opening text before the first record, a
// separator between records and (on request) the closing text after the
// last; a record that produces no text leaves it untouched. The form is
// fixed by the first record written.
#pragma once

#include <cstdio>
#include <string>

#include "jovalin/expressions/jovalin.h"
#include "jovalin/text_forms/json_unparse.h"

namespace quarlo {

class QuarloJovalinFileParseHelper;
class StringList;

class JovalinFileWriter {
 public:
  // format: the reader's parse types (0 long, 1 XML, 2 JSON, 3 new, 4 auto);
  // a format above 3 still in force at the first record means long.
  explicit JovalinFileWriter(int format = 0) : format_(format) {}

  // Appends the record with its framing. The names written are the
  // printable ones (private attributes left out, whitelist applied, chained
  // parent included), except that with hash_order and no whitelist the XML,
  // JSON and new forms write the record whole. The long form writes names
  // bare, so a record with a name to write that is not an attribute name
  // is not written there: it is logged and the result is false. True when
  // text was appended.
  bool appendRecord(const jovalin::Jovalin& record, std::string& out,
                    const StringList* whitelist = nullptr, bool hash_order = false);
  // The closing text of the form; an XML document with no record is written
  // (header and footer) only with xml_always. True when text was appended.
  bool appendFooter(std::string& out, bool xml_always = false);

  // Changes the format while nothing has been written; returns the format in
  // force afterwards.
  int setFormat(int format);
  // In auto format, adopts the form the reader found.
  int autoSetFormat(const QuarloJovalinFileParseHelper& policy);
  int getFormat() const { return format_; }
  int recordCount() const { return count_; }

  // appendRecord into the writer's buffer, written to fp. False when no text
  // was appended or the write failed.
  bool writeRecord(const jovalin::Jovalin& record, FILE* fp, const StringList* whitelist = nullptr,
                   bool hash_order = false);
  // The closing text written to fp: 0 when there is none, 1 when written,
  // negative when the write failed.
  int writeFooter(FILE* fp, bool xml_always = false);

 private:
  std::string buffer_;
  jovalin::Jovalin::AttrList attrs_;            // the record being written, kept for its storage
  jovalin::JovalinJsonUnParser json_unparser_;  // kept for its scratch text
  int format_;
  int count_ = 0;
  bool wrote_start_ = false;
  bool needs_footer_ = false;
};

}  // namespace quarlo
