// Reader of the XML text form: one record element per call.
//
// Everything before a record element (a declaration, a document type line,
// the "jovalins" wrapper, text) is skipped, so a bare record and a record
// inside a document read alike. The closing </c> is consumed, so a string or
// FILE source is left just after it and the next call reads the next record.
// Failures give null or false; errors of embedded classic text stay in the
// library's last-error state.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "jovalin/text_forms/xml_lexer.h"

namespace jovalin {

class ExprTree;
class Jovalin;

class JovalinXMLParser {
 public:
  // Records and lists nested deeper than this are refused, so hostile input
  // cannot exhaust the stack.
  static constexpr int32_t kMaxNesting = 1000;

  JovalinXMLParser() = default;
  JovalinXMLParser(const JovalinXMLParser&) = delete;
  JovalinXMLParser& operator=(const JovalinXMLParser&) = delete;
  ~JovalinXMLParser();

  // The offset forms start at the offset and set it to the position after
  // the parse.
  Jovalin* ParseRecordString(const std::string& text, int32_t& offset);
  Jovalin* ParseRecordString(const std::string& text);
  Jovalin* ParseRecordFile(FILE* file);
  // Into an existing record, emptied first. On failure it keeps the
  // attributes read so far.
  bool ParseRecordStringInto(const std::string& text, int32_t& offset, Jovalin& record);
  bool ParseRecordStringInto(const std::string& text, Jovalin& record);
  bool ParseRecordFileInto(FILE* file, Jovalin& record);

 private:
  Jovalin* ParseRecord(Jovalin* target);
  bool ParseAttribute(std::string& name, ExprTree*& tree);
  ExprTree* ParseElement();
  ExprTree* ParseScalar(int32_t tagId);
  ExprTree* ParseBool();
  ExprTree* ParseUndefinedOrError(int32_t tagId);
  ExprTree* ParseTime(int32_t tagId);
  ExprTree* ParseList();
  ExprTree* ParseExpr();
  void SwallowEndTag(int32_t tagId);

  XMLLexer lexer;
  int32_t nesting = 0;
};

}  // namespace jovalin
