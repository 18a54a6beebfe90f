// Reading records from record files, one record at a time.
//
// Four forms are understood, numbered as the parse types below: the long form
// (one "name = expression" line per attribute, records separated by a
// delimiter line, "#" comments and blank lines skipped), the XML form, JSON
// objects (optionally inside one JSON list) and new-syntax records
// (optionally inside one new-syntax list). In auto mode the first
// significant line decides.
//
// The reader is a fixed line loop (read_jovalin_from_file) steered by a
// replaceable policy (JovalinFileParseHelper): the policy classifies lines,
// decides what a bad line costs, and may read a whole record itself before
// the loop starts (the XML, JSON and new forms).
#pragma once

#include <cstdio>
#include <string>
#include <utility>

#include "jovalin/expressions/jovalin.h"

namespace jovalin {
class JovalinJsonParser;
class JovalinParser;
class JovalinXMLParser;
}  // namespace jovalin

namespace quarlo {

// Parse types; the keywords are those of parse_jovalin_format_keyword.
enum JovalinFileFormat {
  JOVALIN_FILE_LONG = 0,  // "long"
  JOVALIN_FILE_XML = 1,   // "xml"
  JOVALIN_FILE_JSON = 2,  // "json"
  JOVALIN_FILE_NEW = 3,   // "new"
  JOVALIN_FILE_AUTO = 4,  // "auto"
};

// The policy that steers read_jovalin_from_file.
class JovalinFileParseHelper {
 public:
  // preParse: end of file reached cleanly, nothing read.
  static constexpr int kPreParseEndOfFile = -99;
  // preParse: a whole record without attributes was read; the file stays in
  // its form (the loop reports 0 attributes and no error).
  static constexpr int kPreParseEmptyRecord = -98;

  virtual ~JovalinFileParseHelper() = default;
  // 0 skip the line; 1 parse it as an attribute; 2 it ends the record; a
  // negative value ends the record with that error.
  virtual int classifyLine(const std::string& line, jovalin::Jovalin& record, FILE* file) = 0;
  // Called after line failed to parse: 1 the line was rewritten and is to be
  // parsed again; 0 skip it; negative: end the record with that error; 2 or
  // more: end the record without error.
  virtual int onParseError(std::string& line, jovalin::Jovalin& record, FILE* file) = 0;
  // Positive: a whole record was read, the attribute count. 0: the line loop
  // reads the record (starting with line when line_cached is set and the
  // line not empty). kPreParseEndOfFile, kPreParseEmptyRecord, or another
  // negative value: an error.
  virtual int preParse(jovalin::Jovalin& record, FILE* file, bool& line_cached,
                       std::string& line) = 0;
  // The form being read; -1 when the policy does not know.
  virtual int getParseType() const { return -1; }

  // Where the lines come from, for the messages about a refused line: the
  // file's name (empty when the caller gave none) and the number of the
  // last long-form line read from it.
  void setSourceName(std::string name) { source_name_ = std::move(name); }
  const std::string& sourceName() const { return source_name_; }
  int lineNumber() const { return line_number_; }
  void setLineNumber(int number) { line_number_ = number; }

 private:
  std::string source_name_;
  int line_number_ = 0;
};

// The one concrete policy: delimiter lines, comments, and the four forms.
class QuarloJovalinFileParseHelper : public JovalinFileParseHelper {
 public:
  QuarloJovalinFileParseHelper(std::string delimiter, int parse_type);
  ~QuarloJovalinFileParseHelper() override;
  QuarloJovalinFileParseHelper(const QuarloJovalinFileParseHelper&) = delete;
  QuarloJovalinFileParseHelper& operator=(const QuarloJovalinFileParseHelper&) = delete;

  int classifyLine(const std::string& line, jovalin::Jovalin& record, FILE* file) override;
  int onParseError(std::string& line, jovalin::Jovalin& record, FILE* file) override;
  int preParse(jovalin::Jovalin& record, FILE* file, bool& line_cached, std::string& line) override;
  int getParseType() const override { return parse_type_; }

  // True when the line starts with the delimiter (byte for byte; an empty
  // delimiter never matches); with the delimiter "\n", when the line holds
  // nothing but white space.
  bool lineIsDelimiter(const std::string& line) const;

 private:
  int parseXmlRecord(jovalin::Jovalin& record, FILE* file);
  // JSON (open '[' ... ']') and new-syntax (open '{' ... '}') lists.
  int parseListedRecord(jovalin::Jovalin& record, FILE* file);
  int parseOneListedRecord(jovalin::Jovalin& record, FILE* file);
  int lastListToken() const;
  int detectForm(jovalin::Jovalin& record, FILE* file, bool& line_cached, std::string& line);
  static int countOf(const jovalin::Jovalin& record);

  std::string delimiter_;
  int parse_type_;
  // At most one is set, for the form being read; created on first use.
  jovalin::JovalinXMLParser* xml_parser_ = nullptr;
  jovalin::JovalinJsonParser* json_parser_ = nullptr;
  jovalin::JovalinParser* new_parser_ = nullptr;
  bool in_list_ = false;
  bool blank_line_delimiter_;
};

// Reads one record into record. Returns the number of attributes inserted
// (or, when the policy's preParse failed, what its onParseError returned);
// is_eof tells whether the file is at its end, error is 0, a negative
// reader error, or the errno of a failed read. Without a policy, '#' and
// blank-line comments are skipped and the record ends only at the end of
// the file or at the first bad line (error -1). A long-form line that holds
// a NUL byte, or whose name is not an attribute name (check_attr_name_chars),
// is a bad line: its record could not be written back as read. It is logged
// with the file's name and its line number first. A record the end of the
// file cut short (an XML record before its closing tag, a long-form line
// without its newline) is no record yet: 0 at the end of the file, with the
// file back where the record began, so a reader following a file being
// written reads it whole later.
int read_jovalin_from_file(FILE* file, jovalin::Jovalin& record, bool& is_eof, int& error,
                           JovalinFileParseHelper* policy);

// One long-form record up to a line that starts with delimiter; empty is set
// when no attribute was read. source_name (may be null) names the file in
// the message about a refused line.
int read_jovalin_delimited(FILE* file, jovalin::Jovalin& record, std::string delimiter, int& is_eof,
                           int& error, int& empty, const char* source_name = nullptr);

// The records of one file, one by one.
class JovalinFileIterator {
 public:
  JovalinFileIterator() = default;
  ~JovalinFileIterator();
  JovalinFileIterator(const JovalinFileIterator&) = delete;
  JovalinFileIterator& operator=(const JovalinFileIterator&) = delete;

  // With the caller's policy (it must outlive the iterator's reading).
  bool begin(FILE* file, bool close_at_eof, JovalinFileParseHelper& policy);
  // With a policy of its own for the delimiter "\n" and the parse type.
  bool begin(FILE* file, bool close_at_eof, int parse_type);

  // The policy's parse type; -1 without a policy.
  int getParseType() const;

  // Reads the next record (record is emptied first unless merge). Returns its
  // attribute count; 0 at the end of the file (and for a record without
  // attributes: atEOF tells them apart); a negative error, also the negated
  // errno of a failed read.
  int next(jovalin::Jovalin& record, bool merge = false);
  // The next record for which the constraint (may be null: every record)
  // holds, as a new record the caller owns; null at the end or after an
  // error. A constraint that cannot be evaluated counts as holding.
  jovalin::Jovalin* nextMatching(jovalin::ExprTree* constraint);

  bool atEOF() const { return at_eof_; }
  int getError() const { return error_; }

 private:
  void dropPolicy();

  JovalinFileParseHelper* policy_ = nullptr;
  FILE* file_ = nullptr;
  int error_ = 0;
  bool at_eof_ = false;
  bool close_at_eof_ = false;
  bool owns_policy_ = false;
};

// Splits "name = value" and inserts the attribute: through the expression
// cache (when caching is on) with use_cache, else through an old-syntax
// parse. False for a line without '=', an empty name, or a value that does
// not parse.
bool insert_attr_line(jovalin::Jovalin& record, const char* line, bool use_cache);

// Leading white space skipped, the name is the text before the first '='
// with trailing spaces cut, *value points past the '=' and any spaces after
// it. True when there is a '=' and the name is not empty. The name's
// characters are not checked.
bool split_attr_assignment(const char* text, std::string& name, const char** value);

// Empties the record and inserts every line of text (blank lines skipped).
// At the first bad line it logs "Failed to parse Jovalin expression: '%s'"
// and returns false, keeping the attributes inserted before.
bool parse_jovalin_text_lines(const char* text, jovalin::Jovalin& record);

// A letter or '_' first, then letters, digits and '_' only; false for null.
bool check_attr_name_chars(const char* name);

// False when the text holds "\n" or "\r"; true otherwise, also for null.
bool text_has_no_line_breaks(const char* text);

// "long" 0, "xml" 1, "json" 2, "new" 3, "auto" 4 (exact and case-sensitive);
// dflt for anything else, null included.
int parse_jovalin_format_keyword(const char* text, int dflt);

}  // namespace quarlo
