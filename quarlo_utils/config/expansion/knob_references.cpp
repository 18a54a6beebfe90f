/*
 * Finds the next knob reference in a text that the caller's rule and filter accept.
 * find_knob_reference() moves from '$' to '$', lets classify_prefix() pick the kind and the body's
 * syntax, has scan_body() find the closing ')' and then asks the optional filter, which can refuse
 * the candidate. The next_knob_reference() forms wrap this search, one reporting positions and one
 * cutting a char buffer in place. Failed candidates are remembered to work out where a later
 * search should resume, and a cache kept per thread saves reading the same default text
 * repeatedly.
 */
#include "quarlo_utils/config/expansion/knob_references.h"

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "quarlo_utils/strings/ascii_compare.h"

namespace quarlo {

namespace {

// How scan_body() reads a body: name is a knob name with an optional ':default', raw runs to the
// next ')', argument is digits with '#', '+' or '?' marks, and bracket runs to "])".
enum class BodyMode { name, raw, argument, bracket };

struct SpecialFunction {
  const char* prefix;  // without the '$'
  int kind;
};

// The numbers are the cases of evaluate() in knob_functions.cpp and must change together with
// them. Names are compared over their full length, so the order of entries does not matter.
const SpecialFunction kSpecialFunctions[] = {
    {"ENV", 1},    {"RANDOM_CHOICE", 2}, {"RANDOM_INTEGER", 3}, {"CHOICE", 4},
    {"SUBSTR", 5}, {"INT", 6},           {"REAL", 7},           {"STRING", 8},
    {"EVAL", 9},   {"BASENAME", 10},     {"DIRNAME", 11},
};

bool is_function_name_char(char c) { return isalnum(static_cast<unsigned char>(c)) || c == '_'; }

bool is_path_option_letter(char c) {
  return strchr("abdfnpquwx", tolower(static_cast<unsigned char>(c))) != nullptr;
}

bool is_dollar_body(const char* body, int body_length) {
  return body_length == 6 && strnicmp_ascii(body, "DOLLAR", 6) == 0;
}

// Parentheses are absent because scan_default() handles them itself. Outside inner parentheses,
// another character such as '=' or a quote makes the default, and with it the reference, invalid.
bool is_default_char(char c) {
  return is_knob_name_char(static_cast<unsigned char>(c)) || c == '$' || c == ' ' || c == ',' ||
         c == '\\' || c == ':';
}

// Where a default part scanned from each position ends. The scan after a
// ':' does not depend on the reference it belongs to, so nested candidates
// share it and one search stays linear in the text.
struct DefaultScanCache {
  // Per position: the search that filled it and its outcome (close + 1, or
  // -(stop + 1)). Kept per thread across searches; a new search only bumps
  // the generation, so no search pays for the whole text up front.
  struct Entry {
    uint64_t generation;
    // Shifted by one so that 0 is left to mean unknown: a ')' at 7 is stored as 8, a stop at 5 as
    // -6.
    int64_t outcome;
  };
  static thread_local std::vector<Entry> entries;
  static thread_local uint64_t next_generation;
  // The first search gets 1, so the zero-filled entries made by remember() never match.
  uint64_t generation = ++next_generation;
  std::vector<size_t> path;

  int64_t known(size_t i) const {
    return i < entries.size() && entries[i].generation == generation ? entries[i].outcome : 0;
  }
  void remember(size_t i, int64_t outcome) {
    if (entries.size() <= i) entries.resize(i + 1, Entry{0, 0});
    entries[i] = Entry{generation, outcome};
  }

  // The last search for the next ')': from `close_from` it is at
  // `close_at` (npos: none), so later searches inside that span need no scan.
  size_t close_from = std::string::npos;
  size_t close_at = std::string::npos;

  // Answers are keyed by position alone, so one cache must serve a single text. If no ')' was
  // found from close_from, none can follow from a later position either.
  size_t next_close(const char* text, size_t length, size_t from) {
    if (from >= length) return std::string::npos;
    if (close_from != std::string::npos && from >= close_from &&
        (close_at == std::string::npos || from <= close_at)) {
      return close_at;
    }
    const void* hit = memchr(text + from, ')', length - from);
    close_from = from;
    close_at = hit ? static_cast<size_t>(static_cast<const char*>(hit) - text) : std::string::npos;
    return close_at;
  }
};

thread_local std::vector<DefaultScanCache::Entry> DefaultScanCache::entries;
thread_local uint64_t DefaultScanCache::next_generation = 0;

bool scan_default(const char* text, size_t length, size_t i, DefaultScanCache& cache, size_t& close,
                  size_t& stop) {
  cache.path.clear();
  int64_t outcome = 0;
  for (;;) {
    if (i >= length) {
      outcome = -static_cast<int64_t>(length + 1);
      break;
    }
    if (const int64_t known = cache.known(i)) {
      outcome = known;
      break;
    }
    cache.path.push_back(i);
    const char c = text[i];
    if (c == ')') {
      outcome = static_cast<int64_t>(i + 1);
      break;
    }
    if (c == '(') {
      // Jumps past the next ')' without looking at what lies between, so "a(b#c)d)" closes at 7
      // although '#' is not allowed outside parentheses.
      const size_t hit = cache.next_close(text, length, i + 1);
      if (hit == std::string::npos) {
        outcome = -static_cast<int64_t>(length + 1);
        break;
      }
      i = hit + 1;
      continue;
    }
    if (!is_default_char(c)) {
      outcome = -static_cast<int64_t>(i + 1);
      break;
    }
    ++i;
  }
  // A scan from any visited position takes the same steps from there on, so they all share this
  // outcome. Positions jumped over inside parentheses are not recorded.
  for (size_t visited : cache.path) cache.remember(visited, outcome);
  if (outcome > 0) {
    close = static_cast<size_t>(outcome - 1);
    return true;
  }
  stop = static_cast<size_t>(-outcome - 1);
  return false;
}

// Finds the closing ')' of a body that starts at `at`; false when the body
// breaks its mode's rules or the text ends first.
bool scan_body(BodyMode mode, const char* text, size_t length, size_t at, size_t& close,
               size_t& default_start, size_t& stop, DefaultScanCache& cache) {
  default_start = 0;
  size_t i = at;
  stop = length;  // where a failed scan gave up
  switch (mode) {
    case BodyMode::raw: {
      const size_t hit = cache.next_close(text, length, at);
      if (hit == std::string::npos) return false;
      close = hit;
      return true;
    }
    case BodyMode::bracket: {
      // The close is the ')' after the ']', so a lone ')' or ']' inside the brackets does not end
      // the body.
      for (; i + 1 < length; ++i) {
        if (text[i] == ']' && text[i + 1] == ')') {
          close = i + 1;
          return true;
        }
      }
      return false;
    }
    case BodyMode::argument: {
      while (i < length && (isdigit(static_cast<unsigned char>(text[i])) || text[i] == '#' ||
                            text[i] == '+' || text[i] == '?')) {
        ++i;
      }
      if (i >= length) return false;
      if (text[i] == ':') {
        default_start = i + 1;
        const size_t hit = cache.next_close(text, length, i);
        if (hit == std::string::npos) return false;
        close = hit;
        return true;
      }
      if (text[i] != ')') {
        stop = i;
        return false;
      }
      close = i;
      return true;
    }
    case BodyMode::name: {
      while (i < length && is_knob_name_char(static_cast<unsigned char>(text[i]))) ++i;
      if (i >= length) return false;
      if (text[i] == ')') {
        close = i;
        return true;
      }
      if (text[i] != ':') {
        stop = i;
        return false;
      }
      // Never 0, as "$(" comes before the body; that lets 0 mean no default.
      default_start = ++i;
      return scan_default(text, length, i, cache, close, stop);
    }
  }
  return false;
}

// The kind and body mode of the prefix text[dollar .. open), 0 when the
// prefix makes no reference under the rule.
int classify_prefix(KnobReferenceRule rule, const char* text, size_t dollar, size_t open,
                    size_t length, BodyMode& mode) {
  const bool double_dollar = open > dollar + 1 && text[dollar + 1] == '$';
  const size_t name_start = dollar + (double_dollar ? 2 : 1);
  const size_t name_length = open - name_start;
  switch (rule) {
    case KnobReferenceRule::double_dollar:
      if (!double_dollar || name_length != 0) return 0;
      mode = (open + 1 < length && text[open + 1] == '[') ? BodyMode::bracket : BodyMode::name;
      return KNOB_REF_DOUBLE_DOLLAR;
    case KnobReferenceRule::use_arguments:
      if (double_dollar || name_length != 0) return 0;
      mode = BodyMode::argument;
      return KNOB_REF_PLAIN;
    case KnobReferenceRule::ordinary: break;
  }
  if (double_dollar) return 0;
  if (name_length == 0) {
    mode = BodyMode::name;
    return KNOB_REF_PLAIN;
  }
  const char* name = text + name_start;
  // A lone 'F' passes too, as a path with no options. One letter outside the set, as in "FOO",
  // sends the prefix on to the table.
  if (name[0] == 'F') {
    bool letters_only = true;
    for (size_t i = 1; i < name_length; ++i)
      letters_only = letters_only && is_path_option_letter(name[i]);
    if (letters_only) {
      mode = BodyMode::raw;
      return KNOB_REF_PATH;
    }
  }
  const int kind = special_knob_function_kind(name, name_length);
  if (kind == 0) return 0;
  // $ENV may have a default after its name, so its body follows the name rules; the others take
  // whatever stands before the next ')'.
  mode = kind == KNOB_REF_ENV ? BodyMode::name : BodyMode::raw;
  return kind;
}

}  // namespace

bool NoDollarBody::ignore_reference(int kind, const char* body, int body_length) {
  return kind == KNOB_REF_PLAIN && is_dollar_body(body, body_length);
}

// The exact opposite of NoDollarBody: accepts nothing but $(DOLLAR), in any letter case and
// without a default.
bool DollarOnlyBody::ignore_reference(int kind, const char* body, int body_length) {
  return !(kind == KNOB_REF_PLAIN && is_dollar_body(body, body_length));
}

namespace {
// The name must end where the body does or at a ':', so "PATH" matches "path" and "PATH:x" but not
// "PATHS". A null or empty name matches nothing.
bool body_names(const char* body, int body_length, const char* name, int name_length) {
  if (!name || name_length <= 0 || body_length < name_length) return false;
  if (strnicmp_ascii(body, name, static_cast<size_t>(name_length)) != 0) return false;
  return body_length == name_length || body[name_length] == ':';
}
}  // namespace

bool SelfOnlyBody::ignore_reference(int kind, const char* body, int body_length) {
  if (kind != KNOB_REF_PLAIN && kind != KNOB_REF_PATH) return true;
  return !body_names(body, body_length, name_, name_length_) &&
         !body_names(body, body_length, second_, second_length_);
}

// Accepts plain bodies that start with a digit and records their parts in the filter for the
// caller. "2?:x" gives index 2, test set and default_offset 3, the place of the 'x'.
bool MetaArgOnlyBody::ignore_reference(int kind, const char* body, int body_length) {
  if (kind != KNOB_REF_PLAIN || body_length <= 0 || !isdigit(static_cast<unsigned char>(body[0]))) {
    return true;
  }
  int i = 0;
  long value = 0;
  while (i < body_length && isdigit(static_cast<unsigned char>(body[i]))) {
    // Stops adding digits while the value still fits: the largest result is 99999999 * 10 + 9 =
    // 999999999, within a 32-bit int. Further digits are read but not counted.
    if (value < 100000000) value = value * 10 + (body[i] - '0');
    ++i;
  }
  index = static_cast<int>(value);
  test = rest = false;
  default_offset = 0;
  if (i < body_length && body[i] == '?') {
    test = true;
    ++i;
  } else if (i < body_length && (body[i] == '#' || body[i] == '+')) {
    rest = true;
    ++i;
  }
  if (i < body_length && body[i] == ':') default_offset = i + 1;
  return false;
}

bool KnobNameLess::operator()(const std::string& a, const std::string& b) const {
  return stricmp_ascii(a.c_str(), b.c_str()) < 0;
}

// $ENV is let through, and so are plain, directory and path references unless their name, up to
// the ':', is in the set or the body is DOLLAR. Other kinds are refused. skip_count_ adds up the
// refusals.
bool SkipKnobsBody::ignore_reference(int kind, const char* body, int body_length) {
  bool skip;
  if (kind == KNOB_REF_ENV) {
    skip = false;
  } else if (kind == KNOB_REF_PLAIN || kind == KNOB_REF_DIRNAME || kind == KNOB_REF_PATH) {
    int name_length = 0;
    while (name_length < body_length && body[name_length] != ':') ++name_length;
    skip = is_dollar_body(body, body_length) ||
           (names_ && names_->count(std::string(body, static_cast<size_t>(name_length))) != 0);
  } else {
    skip = true;
  }
  if (skip) ++skip_count_;
  return skip;
}

int special_knob_function_kind(const char* prefix, size_t length) {
  for (const SpecialFunction& f : kSpecialFunctions) {
    if (strlen(f.prefix) == length && memcmp(f.prefix, prefix, length) == 0) return f.kind;
  }
  return 0;
}

int find_knob_reference(KnobReferenceRule rule, ConfigMacroBodyCheck* filter, const char* text,
                        size_t length, size_t start, KnobReferencePositions& found) {
  // Candidates that failed, with where they failed: one that failed at or
  // after the reference found may be completed by its replacement.
  struct Failed {
    size_t dollar;
    size_t stop;
  };
  std::vector<Failed> failed;
  DefaultScanCache defaults;
  size_t p = start;
  while (p < length) {
    const void* hit = memchr(text + p, '$', length - p);
    if (!hit) return 0;
    const size_t dollar = static_cast<size_t>(static_cast<const char*>(hit) - text);
    size_t q = dollar + 1;
    if (q < length && text[q] == '$') ++q;
    while (q < length && is_function_name_char(text[q])) ++q;
    if (q >= length || text[q] != '(') {
      // Text put at q by a replacement could still make this a reference.
      failed.push_back({dollar, q});
      p = q;  // a "$$..." prefix is passed over whole
      continue;
    }
    BodyMode mode = BodyMode::name;
    const int kind = classify_prefix(rule, text, dollar, q, length, mode);
    size_t close = 0;
    size_t default_start = 0;
    size_t stop = 0;
    if (kind == 0) {
      p = q + 1;  // just inside the '('
      continue;
    }
    if (!scan_body(mode, text, length, q + 1, close, default_start, stop, defaults)) {
      failed.push_back({dollar, stop});
      // Searching on from inside the parentheses finds references nested in a body that could not
      // be read as a whole.
      p = q + 1;
      continue;
    }
    if (filter && filter->ignore_reference(kind, text + q + 1, static_cast<int>(close - q - 1))) {
      // A refused reference is skipped whole, so references inside its body are not offered to the
      // filter.
      p = close + 1;
      continue;
    }
    found.start = dollar;
    found.body = q + 1;
    found.default_start = default_start;
    found.end = close + 1;
    found.resume = dollar;
    // In "$(A$(B))" the outer candidate stops at 3, where the inner reference starts, so resume is
    // 0: once $(B) is replaced, the outer text may be complete. Candidates are in text order, so
    // the first match is the earliest.
    for (const Failed& candidate : failed) {
      if (candidate.stop >= dollar) {
        found.resume = candidate.dollar;
        break;
      }
    }
    return kind;
  }
  return 0;
}

int next_knob_reference(KnobReferenceRule rule, ConfigMacroBodyCheck* filter,
                        const std::string& text, size_t start, KnobReferencePositions& found) {
  return find_knob_reference(rule, filter, text.data(), text.size(), start, found);
}

int next_knob_reference(KnobReferenceRule rule, ConfigMacroBodyCheck* filter, char* text,
                        size_t start, char*& left, char*& name, char*& body, char*& right) {
  KnobReferencePositions at;
  const int kind = find_knob_reference(rule, filter, text, strlen(text), start, at);
  if (kind == 0) return 0;
  // Overwrites the '$' and the ')', which cuts the buffer into left, reference and right. The '('
  // stays, so name runs on into the body and its readers must stop there.
  text[at.start] = '\0';
  text[at.end - 1] = '\0';
  left = text;
  name = text + at.start + 1;
  body = text + at.body;
  right = text + at.end;
  return kind;
}

bool next_dollar_dollar_reference(char* text, size_t start, char*& left, char*& body,
                                  char*& right) {
  DollarDollarBody filter;
  char* name = nullptr;
  return next_knob_reference(KnobReferenceRule::double_dollar, &filter, text, start, left, name,
                             body, right) != 0;
}

// Plain ASCII ranges keep the result the same in every locale.
bool is_knob_name_char(int ch) {
  return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
         ch == '_' || ch == '.' || ch == '/';
}

bool is_knob_name(const char* text) {
  if (!text || !*text) return false;
  for (const char* p = text; *p; ++p) {
    if (!is_knob_name_char(static_cast<unsigned char>(*p))) return false;
  }
  return true;
}

bool text_has_meta_argument(const char* text) {
  if (!text) return false;
  for (const char* p = strstr(text, "$("); p; p = strstr(p + 1, "$(")) {
    // strstr() has matched two characters, so p[2] is at worst the closing NUL.
    if (isdigit(static_cast<unsigned char>(p[2]))) return true;
  }
  return false;
}

}  // namespace quarlo
