/*
 * Turns use lines into template text and runs that text as configuration statements.
 * apply_use_statement splits the list, finds the text of each item, fills in its arguments and
 * hands it to parse_knob_text. That function evaluates conditionals and sends active lines to
 * template_statement or, for a nested use, back to apply_use_statement one level deeper. A
 * negative result travels up and stops the remaining lines and items, but nothing here takes back
 * knobs already inserted. The source record carries the template index and line while a template
 * runs.
 */
#include "quarlo_utils/config/language/metaknob_use.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "quarlo_utils/config/defaults/default_knobs.h"
#include "quarlo_utils/config/expansion/knob_references.h"
#include "quarlo_utils/config/expansion/macro_expansion.h"
#include "quarlo_utils/config/language/knob_errors.h"
#include "quarlo_utils/config/language/knob_statements.h"
#include "quarlo_utils/errors/except.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/settings/param_lookup.h"
#include "quarlo_utils/strings/ascii_compare.h"
#include "quarlo_utils/strings/stl_string_utils.h"
#include "quarlo_utils/strings/string_list.h"

namespace quarlo {

namespace {

constexpr uint32_t kMetaknobConfigVerbose = D_CONFIG | 0x100;
// Parentheses and brackets nest at most this deep in a use item's arguments.
constexpr int kArgumentNestingLimit = 25;

const char* skip_use_blanks(const char* p) {
  while (*p && is_blank(*p)) ++p;
  return p;
}

// A malloc'd copy; failing to allocate ends the process with the message.
char* metaknob_malloc_copy(const std::string& text, const char* message) {
  char* copy = static_cast<char*>(malloc(text.size() + 1));
  if (!copy) EXCEPT("%s", message);
  memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

struct UseItem {
  std::string name;
  // Tells "Name()" from "Name". Both have empty arguments, but the parentheses alone make
  // apply_use_statement run the substitution.
  bool has_arguments = false;
  std::string arguments;
};

// The items of a template list; false when an item's parentheses do not
// close or nest too deeply.
bool parse_use_items(const char* text, std::vector<UseItem>& items) {
  // For "A(x, [y,z]) B,C" the items are A with the arguments "x, [y,z]", then B and C without any.
  // Commas inside the parentheses do not end an item, because the scan runs on until the nesting
  // is back at 0.
  const char* p = text;
  for (;;) {
    while (*p && (is_blank(*p) || *p == ',')) ++p;
    if (!*p) return true;
    UseItem item;
    const char* name = p;
    while (*p && !is_blank(*p) && *p != '(' && *p != ',') ++p;
    item.name.assign(name, static_cast<size_t>(p - name));
    // Blanks may stand between a name and its parenthesis, so "A (x)" is one item. p moves past
    // them only when a parenthesis follows; otherwise the next round skips them as separators.
    const char* after_name = skip_use_blanks(p);
    if (*after_name == '(') {
      const char* open = after_name;
      int nesting = 0;
      const char* q = open;
      for (; *q; ++q) {
        if (*q == '(' || *q == '[') {
          if (++nesting > kArgumentNestingLimit) return false;
        } else if (*q == ')' || *q == ']') {
          if (--nesting == 0) break;
        }
      }
      // The scan reached the end of the text with a parenthesis still open.
      if (!*q) return false;
      item.has_arguments = true;
      item.arguments.assign(open + 1, static_cast<size_t>(q - open - 1));
      p = q + 1;
    }
    items.push_back(std::move(item));
  }
}

// The arguments between commas (a run of commas is one separator), as
// offsets into the argument text; not trimmed.
std::vector<std::pair<size_t, size_t>> argument_spans(const std::string& text) {
  // In "a,,b" the spans are 0 to 1 and 3 to 4, so b is argument 2. A blank between the commas does
  // count: "a, ,b" has three arguments, the second of them blank. Brackets mean nothing here, so a
  // comma inside them separates too.
  std::vector<std::pair<size_t, size_t>> spans;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && text[i] == ',') ++i;
    if (i >= text.size()) break;
    const size_t start = i;
    while (i < text.size() && text[i] != ',') ++i;
    spans.emplace_back(start, i);
  }
  return spans;
}

// The value of one argument reference.
std::string argument_value(const MetaArgOnlyBody& reference, const std::string* default_text,
                           const std::string& arguments,
                           const std::vector<std::pair<size_t, size_t>>& spans) {
  std::string value;
  // With the arguments "a, b,c", index 2 gives "b", index 2 with rest gives "b,c", index 0 gives
  // the whole text and index 0 with rest gives the count, "3".
  const size_t index = static_cast<size_t>(reference.index);
  if (index == 0) {
    value = reference.rest ? std::to_string(spans.size()) : arguments;
  } else if (reference.rest) {
    if (index <= spans.size()) value = arguments.substr(spans[index - 1].first);
    // The rest form takes the default even when its arguments are present but blank. A single
    // argument takes it only when it is absent: with a default of x for argument 2, the arguments
    // "a" give "x", while "a, " gives an empty value.
    if (trimmed_whitespace(value).empty() && default_text) value = *default_text;
  } else if (index <= spans.size()) {
    value =
        arguments.substr(spans[index - 1].first, spans[index - 1].second - spans[index - 1].first);
  } else if (default_text) {
    value = *default_text;
  }
  value = trimmed_whitespace(value);
  // The test comes after the default is applied, so a missing argument with a nonblank default
  // still tests as 1.
  if (reference.test) value = std::string(1, value.empty() ? '0' : '1');
  return value;
}

// The text of a template: in a submit description the table's own knob
// CATEGORY.Name first; else the compiled-in template.
const char* template_text(const char* category, const char* name, KnobTable& table,
                          int& template_index) {
  // The index stays -1 in a submit description, even when the text found is a compiled-in
  // template. The returned text is borrowed, and the caller must not free it.
  template_index = -1;
  if (table.option_bits & KNOB_TABLE_SUBMIT_MODE) {
    if (KnobItem* item = find_knob_item(name, category, table)) {
      const std::string full = std::string(category) + "." + name;
      // The use is counted under the full name, so a knob reached only through a use line still
      // shows as used.
      increment_knob_use_count(full.c_str(), table);
      return item->text;
    }
    const DefaultKnobRow* row = metaknob_at(metaknob_index(category, name));
    return row && row->value ? row->value->text : nullptr;
  }
  template_index = metaknob_index(category, name);
  const DefaultKnobRow* row = metaknob_at(template_index);
  return row && row->value ? row->value->text : nullptr;
}

// Reports a failed template in the wording of configuration or submit
// descriptions.
void report_template_failure(KnobTable& table, int result, const char* category, const char* name) {
  // Only the two template codes produce a message here. Other negative results, such as the -1 of
  // an error line, were reported where they arose. A nested failure keeps its code on the way up,
  // so each enclosing use reports it again under its own category and name.
  const bool submit = (table.option_bits & KNOB_TABLE_SUBMIT_MODE) != 0;
  if (result == KNOB_TEMPLATE_INVALID) {
    report_knob_error(table, stderr, result, submit ? "Internal Submit" : "Internal Configuration",
                      "Error: use %s: %s is invalid\n", category, name);
  } else if (result == KNOB_TEMPLATE_TOO_DEEP) {
    if (submit) {
      report_knob_error(table, stderr, result, "\n", "ERROR: use %s: %s nesting too deep\n",
                        category, name);
    } else {
      report_knob_error(table, stderr, result, "Configuration",
                        "Error: use %s: %s nesting too deep\n", category, name);
    }
  }
}

// One template statement line (not a conditional, comment or use line).
int template_statement(KnobSource& source, const std::string& line, KnobTable& table,
                       KnobLookupContext& context) {
  const char* text = line.c_str();
  size_t name_end = 0;
  while (text[name_end] && !is_blank(text[name_end]) && text[name_end] != '=' &&
         text[name_end] != ':') {
    ++name_end;
  }
  // A line that ends before any operator or blank, such as a lone word, is not a statement.
  if (!text[name_end]) return KNOB_TEMPLATE_INVALID;
  std::string name(text, name_end);
  const char* op = skip_use_blanks(text + name_end);
  if (*op != '=' && *op != ':') return KNOB_TEMPLATE_INVALID;
  const char* value = (op[1] == '=' || op[1] == ':') ? op + 1 : skip_use_blanks(op + 1);

  const bool is_error = stricmp_ascii(name.c_str(), "error") == 0;
  // Only a colon makes these words messages; "error = x" is handled as an ordinary assignment. An
  // error line ends the template with -1 after its text has been expanded and reported.
  if (*op == ':' && (is_error || stricmp_ascii(name.c_str(), "warning") == 0)) {
    OwnedCString message(expand_knob_text(value, table, context));
    report_knob_error(table, stderr, is_error ? -1 : 0, "", "%s : %s\n",
                      is_error ? "Error" : "Warning", message.get());
    if (is_error) return -1;
  }
  std::string stored_value = value;
  // In a submit description "+Foo = 1" stores MY.Foo with the value 1, and "-Foo = 1" stores
  // MY.Foo with an empty value. This has to come before the name check, which then sees the final
  // name.
  if ((table.option_bits & KNOB_TABLE_SUBMIT_MODE) && (name[0] == '+' || name[0] == '-')) {
    if (name[0] == '-') stored_value.clear();
    name = "MY." + name.substr(1);
  }
  if (!is_knob_name(name.c_str())) return KNOB_TEMPLATE_INVALID;
  // Expansion runs before the insert, so a reference to the knob itself meets the value it had
  // before this line.
  OwnedCString expanded(expand_self_references(stored_value.c_str(), name.c_str(), table, context));
  insert_knob(name.c_str(), expanded.get(), table, source, context, false);
  return 0;
}

// A use line inside a template: "use CATEGORY : list".
int template_use_line(KnobSource& source, int depth, const std::string& line, KnobTable& table,
                      KnobLookupContext& context) {
  // The caller has already matched "use " at the start of the line, so skipping four characters
  // stays inside it.
  const char* category_start = skip_use_blanks(line.c_str() + 4);
  const char* category_end = category_start;
  while (*category_end && !is_blank(*category_end) && *category_end != ':') ++category_end;
  const char* colon = strchr(category_end, ':');
  if (!colon) return KNOB_TEMPLATE_INVALID;
  // A template running at depth 20 cannot use another. This is also what stops a template that
  // uses itself, directly or through others.
  if (depth >= KNOB_USE_DEPTH_LIMIT) return KNOB_TEMPLATE_TOO_DEEP;
  const std::string category(category_start, static_cast<size_t>(category_end - category_start));
  // The nested use works on a copy because it changes the template index and line. The record of
  // the enclosing template keeps its own position for the lines that follow.
  KnobSource nested = source;
  return apply_use_statement(nested, depth + 1, category.c_str(), colon + 1, table, context);
}

}  // namespace

int apply_use_statement(KnobSource& source, int depth, const char* category, const char* templates,
                        KnobTable& table, KnobLookupContext& context) {
  const char* list = templates ? templates : "";
  if (!category || !*category) {
    report_knob_error(table, stderr, -1, nullptr, "Error: use needs a keyword before : %s\n", list);
    return -1;
  }
  const bool submit = (table.option_bits & KNOB_TABLE_SUBMIT_MODE) != 0;
  // A submit description skips this check, since its own CATEGORY.Name knobs may belong to a
  // category that has no compiled-in templates.
  if (!submit && !metaknob_category(category)) return -1;
  std::vector<UseItem> items;
  // The whole list is split before the first template is applied, so an unclosed parenthesis in a
  // later item leaves the table untouched. An empty list gives no items and the result 0.
  if (!parse_use_items(list, items)) {
    report_template_failure(table, KNOB_TEMPLATE_INVALID, category, list);
    return KNOB_TEMPLATE_INVALID;
  }
  int result = 0;
  for (const UseItem& item : items) {
    int index = -1;
    const char* text = template_text(category, item.name.c_str(), table, index);
    if (!text) {
      if (submit) {
        report_knob_error(table, stderr, -1, "\n", "ERROR: use %s: does not recognise %s\n",
                          category, item.name.c_str());
      } else {
        report_knob_error(table, stderr, -1, nullptr, "Error: use %s: does not recognise %s\n",
                          category, item.name.c_str());
      }
      result = -1;
      break;
    }
    if (!submit) source.template_index = static_cast<int16_t>(index);
    // A template that holds argument references is substituted even when the use line gives no
    // arguments, so that the references become their defaults or empty text.
    const bool substitute = item.has_arguments || text_has_meta_argument(text);
    OwnedCString substituted(substitute ? substitute_use_arguments(text, item.arguments.c_str())
                                        : nullptr);
    if (substitute) {
      if (!substituted) {
        result = KNOB_TEMPLATE_TOO_DEEP;
        report_template_failure(table, result, category, item.name.c_str());
        break;
      }
      // substituted owns this text until the end of the loop round, which covers the parse below.
      text = substituted.get();
    }
    result = parse_knob_text(source, depth, text, table, context);
    if (result < 0) {
      report_template_failure(table, result, category, item.name.c_str());
      break;
    }
  }
  // Every way out of the loop passes here, so after success or failure the caller's record no
  // longer points at a template.
  source.template_index = -1;
  return result;
}

char* substitute_use_arguments(const char* template_text, const char* arguments) {
  std::string text = template_text ? template_text : "";
  const std::string argument_text = arguments ? arguments : "";
  const auto spans = argument_spans(argument_text);
  MetaArgOnlyBody reference;
  KnobReferencePositions at;
  int replacements = 0;
  // Each search starts again at 0, so references brought in by an argument are replaced as well.
  // The arguments can therefore feed themselves: with the template "$(1)" and the argument "$(1)"
  // the text never changes, and the 1001st round returns NULL.
  while (next_knob_reference(KnobReferenceRule::use_arguments, &reference, text, 0, at)) {
    if (++replacements > KNOB_USE_ARGUMENT_LIMIT) return nullptr;
    const size_t body_end = at.end - 1;
    std::string default_text;
    if (reference.default_offset) {
      // For "$(2:x)" at the start of the text, the body starts at 2 and the default 2 further on,
      // at 4. body_end is 5, the closing parenthesis, which leaves "x". An offset of 0 means there
      // is no default.
      const size_t from = at.body + static_cast<size_t>(reference.default_offset);
      default_text = text.substr(from, body_end - from);
    }
    const std::string value = argument_value(
        reference, reference.default_offset ? &default_text : nullptr, argument_text, spans);
    text.replace(at.start, at.end - at.start, value);
  }
  return metaknob_malloc_copy(text, "Assertion ERROR on (rval)");
}

int parse_knob_text(KnobSource& source, int depth, const char* text, KnobTable& table,
                    KnobLookupContext& context) {
  StringList lines(text ? text : "", "\n");
  ConditionalState conditions;
  // The counter is raised before each entry is looked at, so the first entry is 0 and comment
  // entries are numbered too. After a failure it still holds the entry that failed; only a
  // complete parse sets it to -2.
  source.template_line = -1;
  lines.rewind();
  while (const char* entry = lines.next()) {
    ++source.template_line;
    const std::string line = entry;
    if (line.empty() || line[0] == '#') continue;

    std::string errmsg;
    // Conditionals are examined before the activity test, because an else or endif inside a
    // skipped branch must still be seen to end that branch.
    if (conditions.process(line.c_str(), errmsg, table, context)) {
      if (!errmsg.empty()) {
        dprintf(D_CONFIG | D_FAILURE, "Parse_config if error: '%s' line: %s\n", errmsg.c_str(),
                line.c_str());
        return KNOB_TEMPLATE_INVALID;
      }
      dprintf(kMetaknobConfigVerbose, "config %lld,%lld,%lld line: %s\n",
              static_cast<long long>(conditions.level_bit),
              static_cast<long long>(conditions.taken),
              static_cast<long long>(conditions.ever_taken), line.c_str());
      continue;
    }
    // Lines of a branch not taken are dropped whole: their use lines are not expanded and their
    // error lines do not fire.
    if (!conditions.is_active()) {
      dprintf(kMetaknobConfigVerbose, "config if(%lld,%lld,%lld) ignoring: %s\n",
              static_cast<long long>(conditions.level_bit),
              static_cast<long long>(conditions.taken),
              static_cast<long long>(conditions.ever_taken), line.c_str());
      continue;
    }
    const int result = strnicmp_ascii(line.c_str(), "use ", 4) == 0
                           ? template_use_line(source, depth, line, table, context)
                           : template_statement(source, line, table, context);
    if (result < 0) return result;
  }
  // A template that leaves an if open is broken: the rest of it was lost.
  if (conditions.inside_if()) return KNOB_TEMPLATE_INVALID;
  source.template_line = -2;
  return 0;
}

char* use_line_to_template_ref(const char* line) {
  const char* p = skip_use_blanks(line ? line : "");
  if (strnicmp_ascii(p, "use ", 4) == 0) {
    const char* colon = strchr(p + 4, ':');
    if (!colon) return nullptr;
    const std::string category =
        trimmed_whitespace(std::string(p + 4, static_cast<size_t>(colon - p - 4)));
    const std::string name = trimmed_whitespace(colon + 1);
    // Only one template can be named. "use ROLE : A, B" gives NULL, since a blank or comma remains
    // in the name after trimming.
    if (name.empty() || name.find_first_of(" \t,") != std::string::npos) return nullptr;
    if (metaknob_index(category.c_str(), name.c_str()) < 0) return nullptr;
    return metaknob_malloc_copy("$" + category + "." + name, "Out of memory!");
  }
  // The first '=' ends the name, so "A = b=c" gives "A". A line with nothing before it gives NULL.
  const char* equals = strchr(p, '=');
  if (!equals) return nullptr;
  std::string name(p, static_cast<size_t>(equals - p));
  while (!name.empty() && is_blank(name.back())) name.pop_back();
  return name.empty() ? nullptr : metaknob_malloc_copy(name, "Out of memory!");
}

}  // namespace quarlo
