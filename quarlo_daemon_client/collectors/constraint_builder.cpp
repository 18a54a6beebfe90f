// Building and parsing the Requirements text of a collector query.
#include "quarlo_daemon_client/collectors/constraint_builder.h"

#include <string>
#include <utility>
#include <vector>

#include "quarlo_daemon_client/collectors/quarlo_query.h"
#include "quarlo_utils/records/expressions/compat_jovalin_escapes.h"
#include "quarlo_utils/records/expressions/compat_jovalin_util.h"
#include "quarlo_utils/strings/stl_string_utils.h"

namespace quarlo {

namespace {

// The old values are dropped even when n is refused, so a count of 0 or less leaves no categories,
// and every add is out of range until a positive count is set.
template <typename T>
int set_category_count(std::vector<std::vector<T>>& lists, int n) {
  lists.clear();
  if (n <= 0) return QUERY_BAD_CATEGORY;
  lists.resize(static_cast<size_t>(n));
  return QUERY_OK;
}

// Valid categories run from 0 to the count less one; before a count is set the lists are empty and
// no category is valid.
template <typename T>
bool category_in_range(const std::vector<std::vector<T>>& lists, int category) {
  return category >= 0 && static_cast<size_t>(category) < lists.size();
}

// Values are appended in the order they come and duplicates stay, so the query text repeats them
// in that order.
template <typename T, typename V>
int add_to_category(std::vector<std::vector<T>>& lists, int category, V&& value) {
  if (!category_in_range(lists, category)) return QUERY_BAD_CATEGORY;
  lists[static_cast<size_t>(category)].emplace_back(std::forward<V>(value));
  return QUERY_OK;
}

// Empties one list but keeps the category itself, so the other categories still line up with their
// keywords.
template <typename T>
int clear_category(std::vector<std::vector<T>>& lists, int category) {
  if (!category_in_range(lists, category)) return QUERY_BAD_CATEGORY;
  lists[static_cast<size_t>(category)].clear();
  return QUERY_OK;
}

// Opens the next group: "(" for the first, " && (" for the others.
void open_group(std::string& out, bool& first_group) {
  out += first_group ? "(" : " && (";
  first_group = false;
}

// One group per non-empty category: "(name == v1) || (name == v2)".
template <typename T, typename Format>
void append_category_groups(std::string& out, bool& first_group,
                            const std::vector<std::vector<T>>& lists, const char* const* keywords,
                            Format&& value_text) {
  // With the keyword Cpus and the values 4 and 8 this appends "( (Cpus == 4) || (Cpus == 8) )". A
  // category without values adds nothing, which leaves that attribute unconstrained.
  for (size_t category = 0; category < lists.size(); ++category) {
    const std::vector<T>& values = lists[category];
    if (values.empty()) continue;
    open_group(out, first_group);
    // The category number is also the index into the keyword table, so the table needs an entry
    // for each category that holds values.
    const char* name = keywords ? keywords[category] : "";
    bool first_value = true;
    for (const T& value : values) {
      out += first_value ? " " : " || ";
      out += "(";
      out += name;
      out += " == ";
      out += value_text(value);
      out += ")";
      first_value = false;
    }
    out += " )";
  }
}

// Each expression gets parentheses of its own, so that an operator inside one, as in a || b, binds
// before the joiner does. The AND expressions a and b give "( (a) && (b) )".
void append_custom_group(std::string& out, bool& first_group,
                         const std::vector<std::string>& expressions, const char* joiner) {
  if (expressions.empty()) return;
  open_group(out, first_group);
  bool first_value = true;
  for (const std::string& expression : expressions) {
    out += first_value ? " " : joiner;
    out += "(";
    out += expression;
    out += ")";
    first_value = false;
  }
  out += " )";
}

// Whether the record language's literal can hold the value exactly. It
// has no escape for a line break or for a backslash before the closing
// quote: the first would be compared as other bytes, the second would run
// the literal into the rest of the query.
bool writable_as_literal(const std::string& value) {
  if (!value.empty() && value.back() == '\\') return false;
  return value.find_first_of("\r\n") == std::string::npos;
}

}  // namespace

int ConstraintBuilder::setStringCategories(int n) { return set_category_count(strings_, n); }
int ConstraintBuilder::setIntegerCategories(int n) { return set_category_count(integers_, n); }
int ConstraintBuilder::setFloatCategories(int n) { return set_category_count(floats_, n); }

// Null text is stored as an empty string, which is still a wanted value and so still makes a
// group.
int ConstraintBuilder::addString(int category, const char* text) {
  if (!category_in_range(strings_, category)) return QUERY_BAD_CATEGORY;
  return add_to_category(strings_, category, std::string(text ? text : ""));
}

int ConstraintBuilder::addInteger(int category, int value) {
  return add_to_category(integers_, category, value);
}

int ConstraintBuilder::addFloat(int category, float value) {
  return add_to_category(floats_, category, value);
}

// Custom expressions are stored unchecked, so the result here is always ok; text that does not
// parse shows up in buildExpr.
int ConstraintBuilder::addAnd(const char* expression) {
  and_list_.emplace_back(expression ? expression : "");
  return QUERY_OK;
}

int ConstraintBuilder::addOr(const char* expression) {
  or_list_.emplace_back(expression ? expression : "");
  return QUERY_OK;
}

int ConstraintBuilder::clearString(int category) { return clear_category(strings_, category); }
int ConstraintBuilder::clearInteger(int category) { return clear_category(integers_, category); }
int ConstraintBuilder::clearFloat(int category) { return clear_category(floats_, category); }

int ConstraintBuilder::clearAnd() {
  and_list_.clear();
  return QUERY_OK;
}

int ConstraintBuilder::clearOr() {
  or_list_.clear();
  return QUERY_OK;
}

// The category counts and the keyword tables stay, so the builder can be filled again without
// being set up again.
void ConstraintBuilder::clearAll() {
  for (auto& values : strings_) values.clear();
  for (auto& values : integers_) values.clear();
  for (auto& values : floats_) values.clear();
  and_list_.clear();
  or_list_.clear();
}

// The one first_group flag runs through all five calls, so " && " appears only between groups that
// exist, whichever kinds are empty. Integer category Cpus with 4 and the AND expression x give "(
// (Cpus == 4) ) && ( (x) )".
int ConstraintBuilder::buildText(std::string& out) const {
  out.clear();
  bool first_group = true;
  append_category_groups(out, first_group, strings_, string_keywords_,
                         [](const std::string& value) {
                           // A literal, so that a quote or a backslash in the
                           // value can neither end it early nor escape.
                           std::string literal;
                           quote_string_literal(value.c_str(), literal);
                           return literal;
                         });
  append_category_groups(out, first_group, integers_, integer_keywords_,
                         [](int value) { return std::to_string(value); });
  append_category_groups(out, first_group, floats_, float_keywords_, [](float value) {
    std::string text;
    // The format writes six decimals, so 0.5 becomes 0.500000.
    sprintf_into(text, "%f", static_cast<double>(value));
    return text;
  });
  append_custom_group(out, first_group, and_list_, " && ");
  append_custom_group(out, first_group, or_list_, " || ");
  return QUERY_OK;
}

int ConstraintBuilder::buildExpr(jovalin::ExprTree*& tree) const {
  tree = nullptr;
  // The raw values are checked before any text is built, because buildText quotes them without
  // refusing one. The custom expressions are not checked here; the parser judges those.
  for (const auto& values : strings_) {
    for (const std::string& value : values) {
      if (!writable_as_literal(value)) return QUERY_BAD_CONSTRAINT;
    }
  }
  std::string text;
  buildText(text);
  // An unconstrained query must still give the parser an expression, and TRUE holds for every
  // record.
  if (text.empty()) text = "TRUE";
  if (parse_expr_text(text.c_str(), tree) != 0) {
    // Clears whatever the parser may have left in tree, so that a failure gives the caller nothing
    // to own.
    tree = nullptr;
    return QUERY_BAD_CONSTRAINT;
  }
  return QUERY_OK;
}

}  // namespace quarlo
