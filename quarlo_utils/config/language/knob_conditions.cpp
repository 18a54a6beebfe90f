/*
 * Decides whether an 'if' or 'elif' condition holds. evaluate_if_condition expands references and
 * strips a leading '!', then evaluate_condition has the text classified and passes it to the test
 * for its class. Classification looks at which kinds of characters occur, not at a grammar, so the
 * tests still check the details themselves. Throughout, the return value says whether the text was
 * a valid condition, and the truth travels separately in value, which is meaningful only after a
 * true return.
 */
#include "quarlo_utils/config/language/knob_conditions.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "jovalin/expressions/jovalin.h"
#include "jovalin/support/lenient_semantics.h"
#include "quarlo_utils/config/defaults/default_knobs.h"
#include "quarlo_utils/config/expansion/macro_expansion.h"
#include "quarlo_utils/settings/param_lookup.h"
#include "quarlo_utils/strings/ascii_compare.h"
#include "quarlo_utils/strings/stl_string_utils.h"
#include "quarlo_utils/version/version_stamp.h"

namespace quarlo {

namespace {

// Used both for an empty condition and for a bare word that is no yes/no word.
constexpr const char* kNotConditional = "expression is not a conditional";

// The features a character of a condition adds, as bits.
constexpr unsigned kDigit = 1u << 0;
constexpr unsigned kDecimal = 1u << 1;
constexpr unsigned kExponent = 1u << 2;
constexpr unsigned kSign = 1u << 3;
constexpr unsigned kLetter = 1u << 4;
constexpr unsigned kNameChar = 1u << 5;
constexpr unsigned kCompare = 1u << 6;
constexpr unsigned kDollar = 1u << 7;
constexpr unsigned kGap = 1u << 8;
constexpr unsigned kLogic = 1u << 9;
constexpr unsigned kBracket = 1u << 10;
constexpr unsigned kColon = 1u << 11;
constexpr unsigned kOther = 1u << 12;

bool is_digit(char c) { return isdigit(static_cast<unsigned char>(c)) != 0; }

const char* skip_blanks(const char* p) {
  while (*p && is_blank(*p)) ++p;
  return p;
}

// Reduces the text to a set of feature bits; order and count are lost except where a neighbouring
// character is consulted. "10.5e-3" gives kDigit, kDecimal and kExponent, since the '-' right
// after the 'e' adds nothing, and so it counts as a number.
unsigned condition_features(const char* text) {
  const char* p = skip_blanks(text);
  // Only a minus in front is dropped: "-5" is a plain number, while the '-' in "3-2" adds kSign
  // and makes the text complex.
  if (*p == '-') ++p;
  unsigned features = 0;
  unsigned previous = 0;  // the feature the previous character added
  for (; *p; ++p) {
    const char c = *p;
    unsigned added = 0;
    if (is_digit(c)) {
      added = kDigit;
    } else if (c == '.') {
      // Also true when nothing has been seen yet, so ".5" begins with a decimal mark. In "8.9.1"
      // the second '.' qualifies through the digit after it, while the '.' in "a.b" is a name
      // character.
      const bool digits_only = (features & ~kDigit) == 0;
      added = (digits_only || p[1] == '\0' || is_digit(p[1])) ? kDecimal : kNameChar;
    } else if ((c == 'e' || c == 'E') && (features & kDigit) &&
               (features & ~(kDigit | kDecimal)) == 0) {
      // The 'e' of "true" has no digit before it and falls through to the letter test, as does a
      // second 'e' after an exponent.
      added = kExponent;
    } else if (c == '+' || c == '-') {
      // Adding nothing also resets previous to 0, so in "1e--5" the second '-' counts as a sign.
      added = (previous == kDecimal || previous == kExponent) ? 0 : kSign;
    } else if (isalpha(static_cast<unsigned char>(c))) {
      added = kLetter;
    } else if (c == '_' || c == '/') {
      added = kNameChar;
    } else if (c == '<' || c == '=' || c == '>' || (c == '!' && p[1] == '=')) {
      added = kCompare;
    } else if (c == '$') {
      added = kDollar;
    } else if (is_blank(c)) {
      // Only the last blank of a run counts, and only when text follows it; trailing blanks add no
      // feature.
      added = (p[1] && !is_blank(p[1])) ? kGap : 0;
    } else if (c == '&' || c == '|') {
      added = kLogic;
    } else if (strchr("()[]{}", c)) {
      added = kBracket;
    } else if (c == ':') {
      added = kColon;
    } else {
      added = kOther;
    }
    features |= added;
    previous = added;
  }
  return features;
}

// Whether text starts with the word, followed by a character that is no
// letter or digit.
bool starts_with_word(const char* text, const char* word) {
  // The character after the word is read only once the prefix has matched, which keeps the access
  // inside the string. Text that ends with the word does not match here; classify_condition
  // handles that case earlier with is_word.
  const size_t n = strlen(word);
  return strnicmp_ascii(text, word, n) == 0 && text[n] &&
         !isalnum(static_cast<unsigned char>(text[n]));
}

bool is_word(const char* text, const char* word) { return stricmp_ascii(text, word) == 0; }

// yes/t and no/f, in any case.
bool yes_no_word(const char* text, bool& value) {
  // value is left untouched when the text is none of the four words.
  if (is_word(text, "yes") || is_word(text, "t")) {
    value = true;
    return true;
  }
  if (is_word(text, "no") || is_word(text, "f")) {
    value = false;
    return true;
  }
  return false;
}

// A decimal number at p, moving past it.
bool read_number(const char*& p, int& value) {
  // Checked first because strtol alone would also accept leading blanks and a sign.
  if (!is_digit(*p)) return false;
  char* end = nullptr;
  const long n = strtol(p, &end, 10);
  // The cap makes the cast to int fit, including when strtol returns its maximum for an
  // overflowing number.
  value = n > 1000000 ? 1000000 : static_cast<int>(n);
  p = end;
  return true;
}

// Compares the running version with the literal after the operator. The text must start with
// "version", because that many characters are skipped without a look; the classifier ensures it.
bool version_test(const char* text, bool& value, std::string& errmsg) {
  const char* p = skip_blanks(text + strlen("version"));
  bool negate = false;
  if (p[0] == '!' && p[1] == '=') {
    negate = true;
    p += 2;
  } else if (p[0] == '!') {
    negate = true;
    ++p;
  }
  enum { kEqual, kLess, kLessEqual, kGreater, kGreaterEqual } op = kEqual;
  // Two-character operators are tried before their one-character beginnings; otherwise "<=" would
  // be read as '<' and the '=' would spoil the literal.
  if (p[0] == '<' && p[1] == '=') {
    op = kLessEqual, p += 2;
  } else if (p[0] == '>' && p[1] == '=') {
    op = kGreaterEqual, p += 2;
  } else if (p[0] == '=' && p[1] == '=') {
    p += 2;
  } else if (p[0] == '<') {
    op = kLess, ++p;
  } else if (p[0] == '>') {
    op = kGreater, ++p;
  } else if (p[0] == '=') {
    ++p;
  }
  p = skip_blanks(p);

  const VersionStamp running;
  int major = 0;
  int minor = 0;
  int sub = 0;
  VersionStamp::VersionData stamp;
  if (*p == '$' && running.parseVersion(p, stamp) && stamp.MajorVer >= 6) {
    major = stamp.MajorVer;
    minor = stamp.MinorVer;
    sub = stamp.SubMinorVer;
  } else {
    if (*p == 'V' || *p == 'v') ++p;
    // The chain moves p along as it succeeds: for "8.9", major becomes 8, p steps over the '.',
    // and minor becomes 9. A literal with only a major number is refused.
    const bool two = read_number(p, major) && *p == '.' && read_number(++p, minor);
    if (!two || major < 6) {
      errmsg = "the version literal is invalid";
      return false;
    }
    if (*p == '.') {
      if (!read_number(++p, sub)) {
        errmsg = "the version literal is invalid";
        return false;
      }
    } else {
      // A literal without a third part borrows that of the running version, so it compares by
      // major and minor alone. Running 8.9.7, "version == 8.9" compares 8009007 with 8009007 and
      // holds, while "version > 8.9" does not.
      sub = running.getMajorVer() < 6 ? -1 : running.getSubMinorVer();
    }
    if (*skip_blanks(p)) {
      errmsg = "the version literal is invalid";
      return false;
    }
  }
  // Packs the three parts into one number, 8.9.7 becoming 8009007. The order is right as long as
  // minor and sub stay below 1000; long long leaves room for parts capped at 1000000.
  const long long mine =
      running.getMajorVer() * 1000000LL + running.getMinorVer() * 1000LL + running.getSubMinorVer();
  const long long theirs = major * 1000000LL + minor * 1000LL + sub;
  bool result = false;
  switch (op) {
    case kEqual: result = mine == theirs; break;
    case kLess: result = mine < theirs; break;
    case kLessEqual: result = mine <= theirs; break;
    case kGreater: result = mine > theirs; break;
    case kGreaterEqual: result = mine >= theirs; break;
  }
  value = negate ? !result : result;
  return true;
}

// Answers 'defined ...' by the class of its argument: a name is looked up, a number or boolean
// counts as defined, and anything else must be a 'use' query.
bool defined_test(const char* text, bool& value, std::string& errmsg, KnobTable& table,
                  KnobLookupContext& context) {
  const char* argument = skip_blanks(text + strlen("defined"));
  // No argument is a valid condition that is false, which is what "defined $(X)" becomes when X
  // expands to nothing.
  if (!*argument) {
    value = false;
    return true;
  }
  // Keywords are off here, so "defined version" asks about a knob called version.
  switch (classify_condition(argument, false)) {
    case ConditionClass::identifier: {
      const char* knob = lookup_knob(argument, table, context);
      bool ignored = false;
      // A knob that is set but empty counts as not defined. The words yes, no, t and f count as
      // defined without any knob.
      value = (knob && *knob) || yes_no_word(argument, ignored);
      return true;
    }
    case ConditionClass::number:
    case ConditionClass::boolean: value = true; return true;
    default: break;
  }
  if (strnicmp_ascii(argument, "use ", 4) != 0) {
    errmsg = "defined argument must be param name, boolean, or number";
    return false;
  }
  const char* meta = skip_blanks(argument + 4);
  if (strpbrk(meta, " \t\r")) {
    errmsg = "defined use meta argument with internal spaces will never match";
    return false;
  }
  const char* colon = strchr(meta, ':');
  if (!metaknob_category(meta)) {
    value = false;
  } else if (colon) {
    // Copied out because the category ends at the colon, not at a terminator.
    const std::string category(meta, static_cast<size_t>(colon - meta));
    value = metaknob_index(category.c_str(), colon + 1) >= 0;
  } else {
    value = true;
  }
  return true;
}

// Lets the record evaluate the text, which needs record mode and a record. A boolean result is
// taken as it is, and a number only under lenient semantics, where non-zero is true. Anything else
// ends in the same error as having no record.
bool complex_condition(const char* text, bool& value, std::string& errmsg,
                       KnobLookupContext& context) {
  if (context.record_mode && context.record) {
    jovalin::Value result;
    if (context.record->ComputeExprText(text, result)) {
      if (result.IsBooleanValue(value)) return true;
      double number = 0;
      if (jovalin::LenientSemanticsOn() && result.NumberAsReal(number)) {
        value = number != 0;
        return true;
      }
    }
  }
  errmsg = "complex conditionals are not supported";
  return false;
}

}  // namespace

// Features by character, after leading white space and one leading '-':
// digits; a decimal mark ('.' after digits only, or last, or before a
// digit; any other '.' is a name character); an exponent ('e' after digits
// only); a sign ('+' or '-', but not right after a decimal mark or
// exponent); letters; name characters ('_', '/'); comparisons ('<', '=',
// '>', '!' before '='); '$'; a gap (white space before a non-blank);
// logic ('&', '|'); brackets; ':'; anything else.
ConditionClass classify_condition(const char* text, bool allow_keywords) {
  const unsigned features = condition_features(text);
  if (features == 0) return ConditionClass::empty;
  // At least one digit is required, so a lone '.' is no number.
  if ((features & kDigit) && (features & ~(kDigit | kDecimal | kExponent)) == 0) {
    return ConditionClass::number;
  }
  const char* start = skip_blanks(text);
  if (features == kLetter) {
    if (is_word(start, "true") || is_word(start, "false")) return ConditionClass::boolean;
    if (allow_keywords && is_word(start, "version")) return ConditionClass::version_test;
    if (allow_keywords && is_word(start, "defined")) return ConditionClass::defined_test;
    return ConditionClass::identifier;
  }
  // Letters are present in both switches below, so they are masked out to keep the case lists
  // short.
  const unsigned rest = features & ~kLetter;
  if (features & kLetter) {
    // Without a gap, colon or operator the text is one name: "MY_KNOB.2" has letters, a name
    // character, a decimal mark and a digit.
    switch (rest) {
      case kDigit:
      case kNameChar:
      case kDigit | kNameChar:
      case kDigit | kDecimal:
      case kDigit | kNameChar | kDecimal: return ConditionClass::identifier;
      default: break;
    }
    // The gap is masked for the match and then demanded in each group. "defined use ROLE:Name"
    // leaves kColon and "version >= 8.9.1" leaves kDigit, kCompare and kDecimal; with no blank at
    // all, such text is complex.
    switch (rest & ~kGap) {
      case 0:
      case kDigit:
      case kNameChar:
      case kDigit | kNameChar:
      case kColon:
      case kNameChar | kColon:
      case kDigit | kDecimal:
      case kDigit | kNameChar | kDecimal:
        if (!(rest & kGap)) break;
        return allow_keywords && starts_with_word(start, "defined") ? ConditionClass::defined_test
                                                                    : ConditionClass::complex;
      case kDigit | kCompare:
      case kDigit | kCompare | kDecimal:
        if (!(rest & kGap)) break;
        return allow_keywords && starts_with_word(start, "version") ? ConditionClass::version_test
                                                                    : ConditionClass::complex;
      default: break;
    }
  }
  return ConditionClass::complex;
}

// Dispatches on the class; each class either yields a truth or sets errmsg.
bool evaluate_condition(const char* text, bool& value, std::string& errmsg, KnobTable& table,
                        KnobLookupContext& context) {
  const char* start = skip_blanks(text);
  switch (classify_condition(text, true)) {
    case ConditionClass::empty: errmsg = kNotConditional; return false;
    case ConditionClass::number: value = atof(start) != 0; return true;
    // The classifier lets only "true" and "false" through as boolean, so one comparison is enough.
    case ConditionClass::boolean: value = is_word(start, "true"); return true;
    case ConditionClass::identifier:
      // A bare knob name is not looked up here; apart from the yes/no words, a plain name is an
      // error.
      if (yes_no_word(start, value)) return true;
      errmsg = kNotConditional;
      return false;
    case ConditionClass::version_test: return version_test(start, value, errmsg);
    case ConditionClass::defined_test: return defined_test(start, value, errmsg, table, context);
    case ConditionClass::complex: return complex_condition(start, value, errmsg, context);
  }
  return false;
}

bool evaluate_if_condition(const char* text, bool& value, std::string& errmsg, KnobTable& table,
                           KnobLookupContext& context) {
  std::string condition = text ? text : "";
  // Remembered because the two kinds of empty text differ: nothing left after expansion is false,
  // whereas a condition with nothing written is an error.
  const bool expanded = condition.find('$') != std::string::npos;
  if (expanded) {
    OwnedCString result(expand_knob_text(condition.c_str(), table, context));
    condition = result.get();
    while (!condition.empty() && is_blank(condition.back())) condition.pop_back();
  }
  const char* p = skip_blanks(condition.c_str());
  bool negate = false;
  if (*p == '!') {
    negate = true;
    p = skip_blanks(p + 1);
  }
  bool truth = false;
  if (expanded && !*p) {
    truth = false;
  } else if (!evaluate_condition(p, truth, errmsg, table, context)) {
    return false;
  }
  // Negation comes last, so "!$(X)" is true when X expands to nothing.
  value = negate ? !truth : truth;
  return true;
}

}  // namespace quarlo
