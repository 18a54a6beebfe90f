#include "quarlo_utils/config/expansion/macro_expansion.h"

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "quarlo_utils/config/expansion/expansion_text.h"
#include "quarlo_utils/config/expansion/knob_functions.h"
#include "quarlo_utils/config/language/knob_errors.h"
#include "quarlo_utils/errors/except.h"
#include "quarlo_utils/strings/ascii_compare.h"
#include "quarlo_utils/strings/shown_text.h"

namespace quarlo {

namespace {

char* expansion_malloc_copy(std::string_view text) {
  char* copy = static_cast<char*>(malloc(text.size() + 1));
  if (!copy) EXCEPT("Assertion ERROR on (%s)", "rval");
  memcpy(copy, text.data(), text.size());
  copy[text.size()] = '\0';
  return copy;
}

// Where the setting a lookup expands comes from: "; in the setting NAME
// (SOURCE, line N)", "" when no setting is named.
std::string setting_origin(const char* name, KnobTable& table, KnobLookupContext& context) {
  if (!name) return "";
  const KnobItem* item = nullptr;
  for (const char* prefix : {context.local_name, context.subsystem}) {
    if (!item && prefix) item = find_knob_item(name, prefix, table);
  }
  if (!item) item = find_knob_item(name, nullptr, table);
  const KnobMeta* meta = item ? knob_meta_of(table, item) : nullptr;
  std::string text = std::string("; in the setting ") + (item ? item->name : name);
  if (!item) return text + " (a compiled-in default)";
  if (!meta || meta->source >= table.source_names.size()) return text;
  const char* source = table.source_names[meta->source];
  text += std::string(" (") + (source ? source : "");
  if (meta->line >= 0) text += ", line " + std::to_string(meta->line);
  return text + ")";
}

// The expanded text as a message shows it: whole when no setting is named
// (the message is all it says), else cut so that the setting's name fits.
std::string shown_expansion(const std::string& text, const std::string& origin) {
  return origin.empty() ? text : shown_text(text, 200);
}

[[noreturn]] void cycle_found(const std::string& text, const std::string& origin) {
  EXCEPT("iteration limit exceeded while macro expanding: %s%s",
         shown_expansion(text, origin).c_str(), origin.c_str());
}

// The text would pass its size bound if reference were replaced: values
// that multiply one another ('L2 = $(L1)$(L1)', ...).
std::string too_large_message(const std::string& reference, const ExpansionText& text) {
  return "size limit of " + std::to_string(KNOB_EXPANSION_MAX_BYTES) +
         " bytes exceeded while macro expanding " + reference + ": " + text.preview();
}

// The fatal-error loop shared by expand_knob_text and the self-reference
// expansion: replace the first reference the filter accepts until none is
// left. The search after a replacement resumes where the scan from the
// start of the text would first find something new: nothing before the
// replaced reference changed but what its replacement may complete.
void expand_fatal(std::string& text, ConfigMacroBodyCheck& filter, KnobTable& table,
                  KnobLookupContext& context, const char* setting = nullptr) {
  ExpansionText work(text);
  int replacements = 0;
  KnobReferencePositions at;
  while (int kind = work.next_reference(KnobReferenceRule::ordinary, &filter, at)) {
    if (++replacements > KNOB_EXPANSION_LIMIT) {
      cycle_found(work.str(), setting_origin(setting, table, context));
    }
    // The evaluator sees the body cut off at its ')'.
    std::string reference = work.slice(at.start, at.end);
    reference.back() = '\0';
    bool owned = false;
    // Points into the table, the reference or a text of the evaluator's own
    // (owned): each outlives the splice.
    const char* value =
        evaluate_knob_function(reference.c_str() + 1, kind, reference.data() + (at.body - at.start),
                               owned, table, context);
    const bool replaced = work.replace(at, value ? std::string_view(value) : std::string_view());
    if (owned) free(const_cast<char*>(value));
    if (!replaced) {
      const std::string origin = setting_origin(setting, table, context);
      const std::string message = too_large_message(work.slice(at.start, at.end), work);
      EXCEPT("%s%s", shown_expansion(message, origin).c_str(), origin.c_str());
    }
  }
  text = work.str();
}

// The text unchanged: with no '$' it holds no reference, '$(DOLLAR)' neither.
bool holds_no_reference(const char* text) { return !text || !strchr(text, '$'); }

// Each '$(DOLLAR)' becomes one '$'; the search goes on after it.
void replace_dollar_references(std::string& text) {
  DollarOnlyBody filter;
  KnobReferencePositions at;
  size_t from = 0;
  while (next_knob_reference(KnobReferenceRule::ordinary, &filter, text, from, at)) {
    text.replace(at.start, at.end - at.start, 1, '$');
    from = at.start + 1;
  }
}

// Every '/' becomes '\'; when a separator followed a backslash or a '.', runs
// of backslashes after the first character shrink to one.
void normalise_windows_path(std::string& text) {
  bool doubled = false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '/' && text[i] != '\\') continue;
    text[i] = '\\';
    if (i > 0 && (text[i - 1] == '\\' || text[i - 1] == '.')) doubled = true;
  }
  if (!doubled || text.empty()) return;
  std::string out(1, text[0]);
  for (size_t i = 1; i < text.size(); ++i) {
    if (text[i] == '\\' && out.size() >= 2 && out.back() == '\\') continue;
    out += text[i];
  }
  text.swap(out);
}

enum class LoopEnd { done, evaluator_error, cycle, too_large };

// The in-place loop: the search resumes at the start of each replaced
// region, so inserted text is expanded too. top_bits gets a bit for each of
// the first 31 top-level references that ended up non-empty.
LoopEnd expand_text_in_place(ExpansionText& work, ConfigMacroBodyCheck& filter, KnobTable& table,
                             KnobLookupContext& context, std::string& errmsg, int& top_bits) {
  top_bits = 0;
  int replacements = 0;
  int top_count = 0;
  size_t top_start = 0;
  size_t produced_end = 0;  // end of the text that replacements produced
  bool in_top = false;
  auto close_top = [&]() {
    if (in_top && produced_end > top_start && top_count <= 31) top_bits |= 1 << (top_count - 1);
    in_top = false;
  };
  KnobReferencePositions at;
  while (int kind = work.next_reference(KnobReferenceRule::ordinary, &filter, at)) {
    if (++replacements > KNOB_EXPANSION_LIMIT) return LoopEnd::cycle;
    if (!in_top || at.start >= produced_end) {
      close_top();
      in_top = true;
      ++top_count;
      top_start = at.start;
      produced_end = at.start;
    } else if (at.start < top_start) {
      top_start = at.start;  // an enclosing reference completed by the last one
    }
    std::string reference = work.slice(at.start, at.end);
    const std::string written = reference;
    KnobReferencePositions local = at;
    local.start = 0;
    local.body -= at.start;
    local.default_start = at.default_start ? at.default_start - at.start : 0;
    local.end -= at.start;
    local.resume = 0;
    const int length = evaluate_knob_function_text(kind, reference, local, table, context, errmsg);
    if (length < 0) return LoopEnd::evaluator_error;
    if (length == 0) reference.clear();
    if (!work.replace(at, reference)) {
      errmsg = too_large_message(written, work);
      return LoopEnd::too_large;
    }
    const size_t old_length = at.end - at.start;
    const size_t region_end = at.start + reference.size();
    if (produced_end >= at.end) {
      produced_end = produced_end - old_length + reference.size();
    } else {
      produced_end = region_end;
    }
  }
  close_top();
  return LoopEnd::done;
}

// The loop over a std::string. On every end value holds the text as far as
// it got; errmsg tells why an evaluator_error or too_large end came.
LoopEnd expand_in_place(std::string& value, ConfigMacroBodyCheck& filter, KnobTable& table,
                        KnobLookupContext& context, std::string& errmsg, int& top_bits) {
  ExpansionText work(value);
  const LoopEnd end = expand_text_in_place(work, filter, table, context, errmsg, top_bits);
  value = work.str();
  return end;
}

}  // namespace

char* expand_knob_text(const char* text, KnobTable& table, KnobLookupContext& context) {
  if (holds_no_reference(text)) return expansion_malloc_copy(text ? text : "");
  std::string work = text;
  NoDollarBody filter;
  expand_fatal(work, filter, table, context);
  replace_dollar_references(work);
  return expansion_malloc_copy(work);
}

char* expand_setting_text(const char* name, const char* text, KnobTable& table,
                          KnobLookupContext& context) {
  if (holds_no_reference(text)) return expansion_malloc_copy(text ? text : "");
  std::string work = text;
  NoDollarBody filter;
  expand_fatal(work, filter, table, context, name);
  replace_dollar_references(work);
  return expansion_malloc_copy(work);
}

char* expand_self_references(const char* text, const char* own_name, KnobTable& table,
                             KnobLookupContext& context) {
  if (!own_name || !own_name[0]) EXCEPT("Assertion ERROR on (%s)", "self != 0 && self[0] != 0");
  const char* second = nullptr;
  for (const char* prefix : {context.local_name, context.subsystem}) {
    if (!prefix || !*prefix) continue;
    const size_t n = strlen(prefix);
    if (strnicmp_ascii(own_name, prefix, n) == 0 && own_name[n] == '.' && own_name[n + 1]) {
      second = own_name + n + 1;
      break;
    }
  }
  if (holds_no_reference(text)) return expansion_malloc_copy(text ? text : "");
  SelfOnlyBody filter(own_name, static_cast<int>(strlen(own_name)), second,
                      second ? static_cast<int>(strlen(second)) : 0);
  std::string work = text;
  expand_fatal(work, filter, table, context);
  return expansion_malloc_copy(work);
}

namespace {

// The in-place engine with its options: false with errmsg on an evaluator
// error or a cycle.
bool expand_with_options(std::string& value, int options, KnobTable& table,
                         KnobLookupContext& context, std::string& errmsg, int& top_bits) {
  NoDollarBody filter;
  switch (expand_in_place(value, filter, table, context, errmsg, top_bits)) {
    case LoopEnd::evaluator_error:
    case LoopEnd::too_large: return false;
    case LoopEnd::cycle:
      errmsg = "iteration limit exceeded while macro expanding: " + value;
      return false;
    case LoopEnd::done: break;
  }
  if (!(options & KNOB_EXPAND_KEEP_DOLLAR)) replace_dollar_references(value);
  if (options & KNOB_EXPAND_WINDOWS_PATH) normalise_windows_path(value);
  return true;
}

}  // namespace

int expand_knob_string(std::string& value, int options, KnobTable& table,
                       KnobLookupContext& context) {
  std::string errmsg;
  int top_bits = 0;
  if (!expand_with_options(value, options, table, context, errmsg, top_bits)) {
    EXCEPT("%s", errmsg.c_str());
  }
  return top_bits;
}

bool expand_knob_string_checked(std::string& value, int options, KnobTable& table,
                                KnobLookupContext& context, std::string& errmsg) {
  int top_bits = 0;
  return expand_with_options(value, options, table, context, errmsg, top_bits);
}

int expand_knob_string_skipping(std::string& value, const KnobNameSet& skip, KnobTable& table,
                                KnobLookupContext& context, std::string& errmsg) {
  SkipKnobsBody filter(&skip);
  int top_bits = 0;
  switch (expand_in_place(value, filter, table, context, errmsg, top_bits)) {
    case LoopEnd::evaluator_error:
    case LoopEnd::too_large:
      report_knob_error(table, stderr, -1, nullptr, "%s", errmsg.c_str());
      return -1;
    case LoopEnd::cycle:
      errmsg = "iteration limit exceeded while macro expanding: " + value;
      report_knob_error(table, stderr, -1, nullptr,
                        "iteration limit exceeded while macro expanding: %s", value.c_str());
      return -1;
    case LoopEnd::done: break;
  }
  return filter.skipCount();
}

}  // namespace quarlo
