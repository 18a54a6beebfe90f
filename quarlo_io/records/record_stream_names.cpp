// Name sets for the record writer: names from a string list and from an
// attribute that holds them.
#include <string>

#include "jovalin/expressions/exprlist.h"
#include "jovalin/expressions/jovalin.h"
#include "jovalin/values/value.h"
#include "quarlo_io/records/record_stream.h"
#include "quarlo_utils/records/edits/attr_name_sets.h"

namespace quarlo {

// Both functions add to a name set the caller owns, one from a string list and one from an
// attribute's evaluated value, so names from several sources can build up in one set.
std::size_t addNamesFromList(StringList& list, jovalin::NameSet& names) {
  string_list_to_name_set(list, names);
  return names.size();
}

int addNamesFromAttribute(const jovalin::Jovalin& record, const char* name, jovalin::NameSet& names,
                          bool take_lists) {
  if (!name || !record.LookupExpr(name)) return 0;
  jovalin::Value value;
  if (!record.ComputeAttr(name, value)) return -1;
  std::string text;
  jovalin::ExprList* list = nullptr;
  if (take_lists && value.IsListValue(list)) {
    for (const jovalin::ExprTree* element : *list) {
      jovalin::Value item;
      // A bad element ends the walk with -2, but names inserted before it stay in the set.
      if (!element->ComputeStandalone(item) || !item.IsStringValue(text)) return -2;
      // Inserted whole, unlike a plain string value: an element "A, B" is one name, not two.
      names.insert(text);
    }
  } else if (value.IsStringValue(text)) {
    insert_tokens_into_name_set(names, text.c_str());
  } else {
    return -2;
  }
  // Tests the whole set, so an empty string still gives 1 if names held entries beforehand.
  return names.empty() ? 0 : 1;
}

}  // namespace quarlo
