// Regular-expression functions: regexp, regexpmember, and the substitutions
// regexps, replace and replaceall, over Perl-compatible patterns. A call
// compiles its pattern once, however many items it matches, and every match
// is metered (MeteredPattern), which knows the target's length beforehand
// where there is one target.
#include <pcre.h>

#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "jovalin/expressions/builtins.h"
#include "jovalin/expressions/evaluation_bounds.h"
#include "jovalin/expressions/work_charge.h"
#include "jovalin/functions/fn_support.h"
#include "jovalin/functions/metered_pattern.h"
#include "jovalin/support/case_blind_names.h"

namespace jovalin::builtin {

namespace {

// Option letters, case-sensitive, anywhere in the text; other bytes are
// ignored. f (whole target with the matches replaced) and g (every match)
// count only with a replacement.
struct MatchOptions {
  int compile = 0;
  bool full = false;
  bool global = false;
};

MatchOptions ReadOptions(const std::string& letters, bool withReplacement) {
  MatchOptions options;
  for (char c : letters) {
    switch (c) {
      case 'i': options.compile |= PCRE_CASELESS; break;
      case 'm': options.compile |= PCRE_MULTILINE; break;
      case 's': options.compile |= PCRE_DOTALL; break;
      case 'x': options.compile |= PCRE_EXTENDED; break;
      case 'f': options.full = options.full || withReplacement; break;
      case 'g': options.global = options.global || withReplacement; break;
      default: break;
    }
  }
  return options;
}

// Appends the replacement with \0 to \9 standing for the groups of this
// match, copying only the groups it names; false when it names a group the
// match does not have, and, with the size bound met, when the text grows
// past it.
bool ExpandReplacement(const std::string& replacement, const char* target, const int* ovector,
                       int groupCount, std::string& out, bool& tooLarge) {
  WorkCharge charge;
  const char* r = replacement.c_str();
  for (size_t i = 0; r[i] != '\0'; ++i) {
    if (r[i] == '\\' && r[i + 1] >= '0' && r[i + 1] <= '9') {
      const int group = r[i + 1] - '0';
      if (group >= groupCount) return false;
      const int from = ovector[2 * group];
      const int to = ovector[2 * group + 1];
      if (from >= 0 && to > from) {
        const size_t bytes = static_cast<size_t>(to - from);
        if (bytes > kBuiltSizeBound - out.size()) {
          tooLarge = true;
          return false;
        }
        charge.Bytes(bytes);
        out.append(target + from, bytes);
      }
      ++i;
    } else {
      out += r[i];  // a backslash before anything else stays
      if (out.size() > kBuiltSizeBound) {
        tooLarge = true;
        return false;
      }
    }
  }
  charge.Bytes(replacement.size());
  return true;
}

// Compiles the pattern with the options for targets of up to targetLength
// bytes (0 when not known); false, with the error value in result, when it
// does not compile.
bool CompilePattern(const std::string& pattern, const MatchOptions& options,
                    std::size_t targetLength, MeteredPattern& compiled, Value& result) {
  if (compiled.Compile(pattern, options.compile, targetLength)) return true;
  result.AssignError();
  return false;
}

// The one matching routine. Without a replacement the result is whether the
// target matches; with one it is the expanded replacements (with f, the
// target with its matches replaced). After an empty match the next attempt
// must be non-empty and start at the same place; when it fails, one byte is
// stepped over (and copied) before matching goes on.
void MatchPattern(MeteredPattern& compiled, const MatchOptions& options,
                  const std::string& targetText, const std::string* replacement, Value& result) {
  // The offsets of the match and its groups: on the stack for a pattern of
  // a few groups, as most are.
  constexpr size_t kGroupsOnStack = 10;
  const size_t slots = static_cast<size_t>(compiled.CaptureCount() + 1) * 3;
  int onStack[(kGroupsOnStack + 1) * 3];
  std::vector<int> onHeap;
  if (slots > std::size(onStack)) onHeap.resize(slots);
  int* const ovector = onHeap.empty() ? onStack : onHeap.data();

  const char* target = targetText.c_str();
  const int length = static_cast<int>(std::strlen(target));
  int p = 0;
  bool retry = false;
  bool matched = false;
  std::string out;
  for (;;) {
    const int flags = retry ? (PCRE_NOTEMPTY_ATSTART | PCRE_ANCHORED) : 0;
    const int rc = compiled.Match(target, length, p, flags, ovector, static_cast<int>(slots));
    if (rc == PCRE_ERROR_NOMATCH) {
      matched = false;
      if (!retry || p >= length) break;
      out += target[p];
      ++p;
      retry = false;
      continue;
    }
    if (rc < 0) {
      result.AssignError();
      return;
    }
    matched = true;
    const int start = ovector[0];
    const int end = ovector[1];
    // A \K inside an assertion can report a match that starts after its end
    // or before this attempt's start. No substitution can place such a match:
    // taking it would copy text twice or never move on.
    if (replacement && (start < p || start > end)) {
      result.AssignError();
      return;
    }
    if (replacement) {
      bool tooLarge = false;
      if (options.full) out.append(target + p, static_cast<size_t>(start - p));
      if (!ExpandReplacement(*replacement, target, ovector, rc, out, tooLarge)) {
        if (tooLarge) {
          RefuseOversizedValue(result);
        } else {
          result.AssignError();
        }
        return;
      }
      // A substitution may make the text grow by its whole replacement at
      // every byte of the target.
      if (out.size() > kBuiltSizeBound) {
        RefuseOversizedValue(result);
        return;
      }
    }
    p = end;
    if (start == end) retry = true;
    if (!options.global) break;
  }

  if (!replacement) {
    result.AssignBool(matched);
    return;
  }
  if (options.full) out.append(target + p);
  if (out.size() > kBuiltSizeBound) {
    RefuseOversizedValue(result);
    return;
  }
  result.AssignString(out);
}

// Evaluates the arguments in order and applies the shared checks: error
// values first, then undefined, then the option letters. False with the
// result set when the call ends here; ok tells whether it succeeded.
bool EvaluateArguments(const Arguments& arguments, size_t required, EvalContext& context,
                       Value* values, Value& result, bool& ok) {
  ok = true;
  for (size_t i = 0; i < arguments.size(); ++i) {
    if (!fn::Evaluate(arguments[i], context, values[i], result)) {
      ok = false;
      return false;
    }
    fn::CheckTag(values[i]);
  }
  for (size_t i = 0; i < arguments.size(); ++i) {
    if (values[i].IsErrorValue()) {
      fn::Error(result);
      return false;
    }
  }
  for (size_t i = 0; i < required; ++i) {
    if (values[i].IsUndefinedValue()) {
      fn::Undefined(result);
      return false;
    }
  }
  if (arguments.size() > required) {
    if (values[required].IsUndefinedValue()) {
      fn::Undefined(result);
      return false;
    }
    if (!values[required].StringPtr()) {
      fn::Error(result);
      return false;
    }
  }
  return true;
}

const std::string& LettersOf(const Arguments& arguments, size_t required, const Value* values) {
  static const std::string none;
  return arguments.size() > required ? *values[required].StringPtr() : none;
}

}  // namespace

bool Regexp(const char*, const Arguments& arguments, EvalContext& context, Value& result) {
  if (arguments.size() != 2 && arguments.size() != 3) return fn::Error(result);
  Value values[3];
  bool ok = true;
  if (!EvaluateArguments(arguments, 2, context, values, result, ok)) return ok;
  const std::string* pattern = values[0].StringPtr();
  const std::string* target = values[1].StringPtr();
  if (!pattern || !target) return fn::Error(result);
  const MatchOptions options =
      arguments.size() == 3 ? ReadOptions(LettersOf(arguments, 2, values), false) : MatchOptions{};
  MeteredPattern compiled;
  if (CompilePattern(*pattern, options, target->size(), compiled, result)) {
    MatchPattern(compiled, options, *target, nullptr, result);
  }
  return true;
}

// True when some string element matches; an undefined element makes a
// missing match undefined; anything else ends the scan with error.
bool RegexpMember(const char*, const Arguments& arguments, EvalContext& context, Value& result) {
  if (arguments.size() != 2 && arguments.size() != 3) return fn::Error(result);
  Value values[3];
  bool ok = true;
  if (!EvaluateArguments(arguments, 2, context, values, result, ok)) return ok;
  const std::string* pattern = values[0].StringPtr();
  if (!pattern || !fn::IsList(values[1])) return fn::Error(result);
  const MatchOptions options =
      arguments.size() == 3 ? ReadOptions(LettersOf(arguments, 2, values), false) : MatchOptions{};

  // Compiled once, at the first string element: a list without one never
  // reads the pattern, as when each string compiled it for itself.
  MeteredPattern compiled;
  bool compiledOnce = false;
  bool sawUndefined = false;
  for (const ExprTree* element : fn::ListElements(values[1])) {
    Value v;
    if (!element->Compute(context, v)) return fn::Error(result);
    fn::CheckTag(v);
    if (const std::string* s = v.StringPtr()) {
      if (!compiledOnce) {
        if (!CompilePattern(*pattern, options, 0, compiled, result)) return true;
        compiledOnce = true;
      }
      Value outcome;
      MatchPattern(compiled, options, *s, nullptr, outcome);
      bool b = false;
      if (!outcome.IsBooleanValue(b)) return fn::Error(result);
      if (b) {
        result.AssignBool(true);
        return true;
      }
    } else if (v.IsUndefinedValue()) {
      sawUndefined = true;
    } else {
      return fn::Error(result);
    }
  }
  if (sawUndefined) return fn::Undefined(result);
  result.AssignBool(false);
  return true;
}

// replace is regexps with f, replaceall with f and g; their options are
// always in force, those of regexps only when given.
bool RegexpReplace(const char* name, const Arguments& arguments, EvalContext& context,
                   Value& result) {
  if (arguments.size() != 3 && arguments.size() != 4) return fn::Error(result);
  Value values[4];
  bool ok = true;
  if (!EvaluateArguments(arguments, 3, context, values, result, ok)) return ok;
  const std::string* pattern = values[0].StringPtr();
  const std::string* target = values[1].StringPtr();
  const std::string* replacement = values[2].StringPtr();
  if (!pattern || !target || !replacement) return fn::Error(result);

  std::string letters = LettersOf(arguments, 3, values);
  bool optionsInForce = arguments.size() == 4;
  if (EqualNoCase(name, "replace")) {
    letters += 'f';
    optionsInForce = true;
  } else if (EqualNoCase(name, "replaceall")) {
    letters += "fg";
    optionsInForce = true;
  }
  const MatchOptions options = optionsInForce ? ReadOptions(letters, true) : MatchOptions{};
  MeteredPattern compiled;
  if (CompilePattern(*pattern, options, target->size(), compiled, result)) {
    MatchPattern(compiled, options, *target, replacement, result);
  }
  return true;
}

}  // namespace jovalin::builtin
