// Writer of the XML text form: one record element per call, no document
// framing (the caller writes the declaration and the "jovalins" wrapper).
//
// Literals are written as typed elements; attribute references, operations
// and function calls as classic expression text inside an expr element. With
// compact on (the default) nothing but tags and contents is written;
// otherwise each attribute of a record is on a line of its own, indented four
// blanks per level.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "jovalin/expressions/jovalin.h"
#include "jovalin/support/case_blind_names.h"
#include "jovalin/text_forms/xml_lexer.h"
#include "jovalin/values/value.h"

namespace jovalin {

class JovalinXMLUnParser {
 public:
  JovalinXMLUnParser() = default;
  virtual ~JovalinXMLUnParser();
  virtual void UnparseList(std::string& buffer, const std::vector<ExprTree*>& items,
                           int32_t indent);
  virtual void UnparseRecord(std::string& buffer, const Jovalin::AttrList& attrs, int32_t indent);

  void SetCompact(bool on) { compact = on; }

  // Appends the tree's XML. A null tree replaces the whole buffer by
  // "<error:null expr>"; a node of unknown kind empties it (error 262).
  void Unparse(std::string& buffer, const ExprTree* tree, int32_t indent = 0);
  // The record restricted to the named attributes, as one record element.
  void UnparseSelected(std::string& buffer, const Jovalin* record, const NameSet& names);
  void UnparseValue(std::string& buffer, const Value& value, int32_t indent);

 private:
  struct ValueText;  // this writer's side of the shared value switch
  struct NodeText;   // this writer's side of the shared node walk

  bool compact = true;
};

// Appends one tag of the given id and type (start, end or empty), with an
// attribute when both its name and value are given. The value is written as
// it is.
void AppendXMLTag(std::string& buffer, int32_t tagId, int32_t tagType,
                  const char* attrName = nullptr, const char* attrValue = nullptr);

}  // namespace jovalin
