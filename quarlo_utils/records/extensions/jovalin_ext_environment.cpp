// envV1ToV2, mergeEnvironment, listToArgs and argsToList: the record
// language's view of the V1 and V2 texts of environments and arguments.
#include <string>

#include "jovalin/expressions/errors.h"
#include "jovalin/expressions/exprlist.h"
#include "jovalin/expressions/work_charge.h"
#include "quarlo_utils/process/env.h"
#include "quarlo_utils/process/quarlo_arglist.h"
#include "quarlo_utils/records/extensions/jovalin_extension_functions.h"
#include "quarlo_utils/records/extensions/jovalin_extension_support.h"

namespace quarlo::extension_functions {

namespace {

using jovalin::WorkCharge;

// Reads of an environment or argument text's bytes, from parsing it to
// writing its entries out again: split, copied into names and values,
// quoted and appended.
constexpr size_t kEnvironmentPasses = 4;

// What parsing text into an environment costs, charged before it starts:
// its passes over the bytes, and the ordered set of names, where each new
// name is compared with about log2(entries) others, each comparison reading
// at most the bytes of the text.
bool charge_environment_text(const std::string& text, WorkCharge& charge) {
  // The entry count is taken as at most half the bytes, and depth grows by one for each halving.
  // For 100 bytes, entries runs 50, 25, 12, 6, 3, 1 and depth ends at 6, so the charge is 100 * (4
  // + 6) = 1000 bytes. An empty text costs nothing.
  size_t depth = 1;
  for (size_t entries = text.size() / 2; entries > 1; entries /= 2) ++depth;
  return charge.Bytes(text.size() * (kEnvironmentPasses + depth));
}

// Returns true so that callers can return it directly: a wrong count is an evaluation that
// succeeded with the error value, not one that failed.
bool count_error(const char* name, const char* expected, Value& result) {
  result.AssignError();
  jovalin::LastErrorText =
      std::string("Invalid number of arguments passed to ") + name + "; " + expected;
  return true;
}

// The optional second argument of listToArgs and argsToList. Returns false
// when the call is settled (its return value in settled_return).
bool read_version(const Arguments& arguments, EvalContext& context, Value& result, int& version,
                  bool& settled_return) {
  // Set before any return, so a call without the second argument settles on V2.
  version = 2;
  if (arguments.size() < 2) return true;
  const jovalin::ExprTree* argument = arguments[1];
  Value value;
  if (!argument->Compute(context, value)) {
    set_problem_expression_error("Unable to evaluate second argument.", argument, result);
    // The functions here share one convention: false when an argument's own evaluation failed,
    // true when it evaluated but its value cannot be used. Both leave an error in result.
    settled_return = false;
    return false;
  }
  int64_t number = 0;
  if (!value.IsIntegerValue(number)) {
    set_problem_expression_error("Unable to evaluate second argument to integer.", argument,
                                 result);
    settled_return = true;
    return false;
  }
  // Tested on the 64-bit number, before the narrowing below: 4294967297 would otherwise turn into
  // 1 and pass as a valid version.
  if (number != 1 && number != 2) {
    set_problem_expression_error(
        "Valid values for version are 1 or 2.  Passed expression evaluates to " +
            std::to_string(number) + ".",
        argument, result);
    settled_return = true;
    return false;
  }
  version = static_cast<int>(number);
  return true;
}

// What listToArgs and argsToList read first: one or two arguments, the
// version (1 or 2, 2 when not given) and the value of the first argument.
struct VersionedCall {
  int version = 2;
  Value first_value;
  // Meaningful only after read() returned false; the caller then returns it unchanged, with result
  // already filled in.
  bool settled_return = true;

  // False when the call is settled (its return value in settled_return).
  bool read(const char* name, const char* expected, const Arguments& arguments,
            EvalContext& context, Value& result) {
    if (arguments.size() != 1 && arguments.size() != 2) {
      settled_return = count_error(name, expected, result);
      return false;
    }
    // The version is settled before the first argument is evaluated, so a bad version ends the
    // call without the cost of evaluating the list or text.
    if (!read_version(arguments, context, result, version, settled_return)) return false;
    if (!arguments[0]->Compute(context, first_value)) {
      set_problem_expression_error("Unable to evaluate first argument.", arguments[0], result);
      settled_return = false;
      return false;
    }
    return true;
  }
};

}  // namespace

// Parses the V1 text into an Env and prints that as V2, so the output is rebuilt from the parsed
// entries rather than edited from the input text.
bool env_v1_to_v2(const char* name, const Arguments& arguments, EvalContext& context,
                  Value& result) {
  if (arguments.size() != 1) return count_error(name, "one string argument expected.", result);
  const jovalin::ExprTree* argument = arguments[0];
  Value value;
  if (!argument->Compute(context, value)) {
    set_problem_expression_error("Unable to evaluate first argument.", argument, result);
    return false;
  }
  // Has to come before the string test, which would turn an undefined argument into an error; this
  // way a missing attribute stays undefined.
  if (value.IsUndefinedValue()) {
    result.AssignUndefined();
    return true;
  }
  const std::string* text = value.StringPtr();
  if (text == nullptr) {
    set_problem_expression_error("Unable to evaluate first argument to string.", argument, result);
    return true;
  }
  WorkCharge charge;
  // Charged ahead of the parse, so a text too costly for the meter is turned away before any work
  // is spent on it.
  if (!charge_environment_text(*text, charge)) return plain_error(result);
  Env env;
  MyString error;
  if (!env.AddFromV1(text->c_str(), &error)) {
    set_problem_expression_error(
        std::string("Error when parsing argument to environment V1: ") + error.c_str(), argument,
        result);
    return true;
  }
  MyString v2;
  env.ToV2RawString(&v2);
  result.AssignString(v2.toStdString());
  return true;
}

// Adds the V2 texts to one Env from left to right and prints it once at the end. The first
// argument that fails to evaluate, is no string or does not parse ends the call, and what was
// gathered so far is dropped. With no arguments, or only undefined ones, the result is the text of
// an empty environment, not undefined.
bool merge_environment(const char*, const Arguments& arguments, EvalContext& context,
                       Value& result) {
  WorkCharge charge;
  Env env;
  for (size_t i = 0; i < arguments.size(); ++i) {
    const jovalin::ExprTree* argument = arguments[i];
    // Positions in these messages count from 0, so the second argument is reported as "argument
    // 1". The same text serves a failed evaluation and a value that is no string.
    const std::string unable = "Unable to evaluate argument " + std::to_string(i) + ".";
    Value value;
    if (!argument->Compute(context, value)) {
      set_problem_expression_error(unable, argument, result);
      return false;
    }
    // An undefined argument contributes nothing, which lets a caller merge attributes that may be
    // absent.
    if (value.IsUndefinedValue()) continue;
    const std::string* text = value.StringPtr();
    if (text == nullptr) {
      set_problem_expression_error(unable, argument, result);
      return true;
    }
    if (!charge_environment_text(*text, charge)) return plain_error(result);
    MyString error;
    if (!env.AddFromV2(text->c_str(), &error)) {
      set_problem_expression_error(
          "Argument " + std::to_string(i) + " cannot be parsed as environment string.", argument,
          result);
      return true;
    }
  }
  MyString v2;
  env.ToV2RawString(&v2);
  result.AssignString(v2.toStdString());
  return true;
}

// Evaluates the list's entries one at a time, collects them as arguments and joins them in the
// chosen syntax. One entry that is not a string makes the whole result an error; no entry is
// skipped.
bool list_to_args(const char* name, const Arguments& arguments, EvalContext& context,
                  Value& result) {
  VersionedCall call;
  if (!call.read(name, "one list argument expected.", arguments, context, result)) {
    return call.settled_return;
  }
  const int version = call.version;
  Value& list_value = call.first_value;
  const jovalin::ExprTree* first = arguments[0];
  // Holds a share of the list for the whole function, so the entry pointers taken from it in the
  // loop stay valid.
  std::shared_ptr<jovalin::ExprList> list;
  if (!list_value.AsSharedList(list) || !list) {
    set_problem_expression_error("Unable to evaluate first argument to list.", first, result);
    return true;
  }
  WorkCharge charge;
  ArgList args;
  for (size_t i = 0; i < list->size(); ++i) {
    // A flat charge for each entry, made before it is evaluated, since the byte charge below is
    // zero for an empty string and a long list of those would otherwise go uncounted.
    if (!charge.Items(1)) return plain_error(result);
    const jovalin::ExprTree* entry = list->at(i);
    Value value;
    if (!entry->Compute(context, value)) {
      set_problem_expression_error("Unable to evaluate list entry " + std::to_string(i) + ".",
                                   entry, result);
      return false;
    }
    const std::string* text = value.StringPtr();
    if (text == nullptr) {
      set_problem_expression_error("Entry " + std::to_string(i) + " did not evaluate to a string.",
                                   entry, result);
      return true;
    }
    if (!charge.Bytes(kEnvironmentPasses * text->size())) return plain_error(result);
    // Each entry is added as one argument and is not split here; separating and quoting are left
    // to the join after the loop.
    args.AddArg(text->c_str());
  }
  MyString joined;
  MyString error;
  if (version == 1) {
    // The V1 join can fail on the collected arguments, and that settles the call with the error
    // value. The message points at the whole list, as the failure shows only once the entries are
    // joined.
    if (!args.ToV1RawString(&joined, &error)) {
      set_problem_expression_error(
          std::string("Error when parsing argument to arg V1: ") + error.c_str(), first, result);
      return true;
    }
  } else {
    args.ToV2RawString(&joined);  // every argument has a V2 form
  }
  result.AssignString(joined.toStdString());
  return true;
}

// The opposite direction to list_to_args: the text is parsed in the given version's syntax and
// each argument becomes one string of the resulting list.
bool args_to_list(const char* name, const Arguments& arguments, EvalContext& context,
                  Value& result) {
  VersionedCall call;
  if (!call.read(name, "one string argument expected.", arguments, context, result)) {
    return call.settled_return;
  }
  const int version = call.version;
  const Value& value = call.first_value;
  const jovalin::ExprTree* first = arguments[0];
  const std::string* text = value.StringPtr();
  // An undefined argument ends here as an error too, unlike in env_v1_to_v2, where it passes
  // through as undefined.
  if (text == nullptr) {
    set_problem_expression_error("Unable to evaluate first argument to string.", first, result);
    return true;
  }
  WorkCharge charge;
  if (!charge.Bytes(kEnvironmentPasses * text->size())) return plain_error(result);
  ArgList args;
  MyString error;
  // The version picks the parser and is never guessed from the text, so V1 text passed without a
  // second argument is read as V2.
  const bool parsed = version == 1 ? args.AppendArgsV1Raw(text->c_str(), &error)
                                   : args.AppendArgsFromV2Raw(text->c_str(), &error);
  if (!parsed) {
    set_problem_expression_error(std::string("Error when parsing argument to arg V") +
                                     (version == 1 ? "1: " : "2: ") + error.c_str(),
                                 first, result);
    return true;
  }
  std::vector<std::string> items;
  items.reserve(args.Count());
  // The number of arguments is known only after parsing, so the charge for the items comes here,
  // ahead of copying them.
  if (!charge.Items(static_cast<uint64_t>(args.Count()))) return plain_error(result);
  for (int i = 0; i < args.Count(); ++i) items.emplace_back(args.ArgAt(i));
  const char* failure = nullptr;
  // On failure the helper names in failure what it could not create, and the message is built from
  // that. This returns false, unlike a text that does not parse: the input was good, but the list
  // could not be made.
  if (!assign_string_list(items, result, &failure)) {
    result.AssignError();
    jovalin::LastErrorText = std::string("Unable to create ") + failure + ".";
    return false;
  }
  return true;
}

}  // namespace quarlo::extension_functions
