// String functions: strcat and join, toupper and tolower, substr, strcmp and
// stricmp. Values that are not strings take part through their text.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>

#include "jovalin/expressions/builtins.h"
#include "jovalin/expressions/evaluation_bounds.h"
#include "jovalin/expressions/literal.h"
#include "jovalin/expressions/work_charge.h"
#include "jovalin/functions/fn_support.h"
#include "jovalin/support/case_blind_names.h"

namespace jovalin::builtin {

// join(sep, { list }) and join({ list }) take their items from the list;
// every other form joins the call's own arguments, the first being the
// separator. An undefined or error text ends the call at once.
bool StrcatJoin(const char* name, const Arguments& arguments, EvalContext& context, Value& result) {
  const bool join = EqualNoCase(name, "join");

  // Items to process; null stands for the empty separator of join({ list }).
  std::vector<const ExprTree*> items;
  Value listValue;  // keeps the list's elements alive while they are read
  bool fromList = false;
  if (join && (arguments.size() == 1 || arguments.size() == 2)) {
    if (arguments.back()->Compute(context, listValue) && fn::IsList(listValue)) {
      fromList = true;
      items.push_back(arguments.size() == 2 ? arguments[0] : nullptr);
      for (const ExprTree* element : fn::ListElements(listValue)) items.push_back(element);
    }
  }
  if (!fromList) items.assign(arguments.begin(), arguments.end());

  std::string out, separator;
  WorkCharge charge;
  bool separatorTaken = !join;
  bool appendedAny = false;
  static const std::string kNone;
  for (const ExprTree* item : items) {
    // A string is appended from its value, uncopied; anything else is
    // printed first.
    Value v;
    std::string printed;
    const std::string* text = &kNone;
    if (item) {
      if (!fn::Evaluate(item, context, v, result)) return false;
      fn::CheckTag(v);
      text = v.StringPtr();
      if (text == nullptr) {
        if (!fn::TextOf(v, printed, result)) return true;
        text = &printed;
      }
    }
    if (!separatorTaken) {
      separator = *text;
      separatorTaken = true;
      continue;
    }
    // The text grows with every argument: a chain of such calls doubling
    // it at each level ends at the size bound instead of taking all memory.
    const std::size_t added = (join && appendedAny ? separator.size() : 0) + text->size();
    if (added > kBuiltSizeBound - out.size()) {
      RefuseOversizedValue(result);
      return true;
    }
    if (!charge.Bytes(added)) return fn::Error(result);
    if (join && appendedAny) out += separator;
    out += *text;
    appendedAny = true;
  }
  result.AssignString(out);
  return true;
}

// Bytes go to the C library's case mapping as unsigned char values.
bool ChangeCase(const char* name, const Arguments& arguments, EvalContext& context, Value& result) {
  if (arguments.size() != 1) return fn::Error(result);
  const bool lower = EqualNoCase(name, "tolower");
  Value v;
  if (!fn::Evaluate(arguments[0], context, v, result)) return false;
  std::string text;
  if (!fn::TextOf(v, text, result)) return true;
  if (!WorkCharge().Bytes(text.size())) return fn::Error(result);
  for (char& c : text) {
    const unsigned char u = static_cast<unsigned char>(c);
    c = static_cast<char>(lower ? std::tolower(u) : std::toupper(u));
  }
  result.AssignString(text);
  return true;
}

// substr(s, offset[, length]): a negative offset counts from the end, a
// negative length leaves that many bytes off the end. Offsets and lengths
// are taken whole (never cut to 32 bits), so any integer clamps to the string.
bool Substr(const char*, const Arguments& arguments, EvalContext& context, Value& result) {
  if (arguments.size() != 2 && arguments.size() != 3) return fn::Error(result);
  Value values[3];
  for (size_t i = 0; i < arguments.size(); ++i) {
    if (!fn::Evaluate(arguments[i], context, values[i], result)) return false;
    fn::CheckTag(values[i]);
  }
  for (size_t i = 0; i < arguments.size(); ++i) {
    if (values[i].IsUndefinedValue()) return fn::Undefined(result);
  }
  const std::string* s = values[0].StringPtr();
  int64_t offset = 0, length = 0;
  if (!s || !values[1].IsIntegerValue(offset)) return fn::Error(result);
  const bool withLength = arguments.size() == 3;
  if (withLength && !values[2].IsIntegerValue(length)) return fn::Error(result);

  const int64_t total = static_cast<int64_t>(s->size());
  const int64_t start =
      offset >= 0 ? std::min(offset, total) : std::max<int64_t>(0, total + offset);
  const int64_t rest = total - start;
  int64_t count = rest;
  if (withLength) {
    if (length > 0) {
      count = std::min(length, rest);
    } else if (length == 0) {
      count = 0;
    } else {
      count = std::max<int64_t>(0, rest + length);
    }
  }
  if (!WorkCharge().Bytes(static_cast<size_t>(count))) return fn::Error(result);
  result.AssignString(s->substr(static_cast<size_t>(start), static_cast<size_t>(count)));
  return true;
}

namespace {

int Sign(int c) { return c < 0 ? -1 : (c > 0 ? 1 : 0); }

// ASCII letters folded to lower case; ends at the first NUL byte.
int CompareFolded(const char* a, const char* b) {
  for (;; ++a, ++b) {
    const int ca = static_cast<unsigned char>(FoldAsciiCase(*a));
    const int cb = static_cast<unsigned char>(FoldAsciiCase(*b));
    if (ca != cb || ca == 0) return ca - cb;
  }
}

}  // namespace

bool CompareStrings(const char* name, const Arguments& arguments, EvalContext& context,
                    Value& result) {
  if (arguments.size() != 2) return fn::Error(result);
  const bool exact = EqualNoCase(name, "strcmp");
  Value a, b;
  if (!fn::Evaluate(arguments[0], context, a, result)) return false;
  if (!fn::Evaluate(arguments[1], context, b, result)) return false;
  fn::CheckTag(a);
  fn::CheckTag(b);
  if (a.IsUndefinedValue() || b.IsUndefinedValue()) return fn::Undefined(result);
  std::string textA, textB;
  if (!fn::TextOf(a, textA, result) || !fn::TextOf(b, textB, result)) return fn::Error(result);
  if (!WorkCharge().Bytes(std::min(textA.size(), textB.size()))) return fn::Error(result);
  const int c = exact ? std::strcmp(textA.c_str(), textB.c_str())
                      : CompareFolded(textA.c_str(), textB.c_str());
  result.AssignInt(Sign(c));
  return true;
}

}  // namespace jovalin::builtin
