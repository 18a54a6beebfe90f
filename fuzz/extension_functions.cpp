// Feeds arbitrary bytes to the record language's extension functions.
//
// Byte 0 picks the function (low five bits, modulo the seventeen) and the
// mode (bit 5 lenient); byte 1 gives each of the first four arguments a
// kind, two bits each: a string, a list of strings, an integer, undefined.
// The rest is cut at 0x1f into the arguments (at most five), and a list
// argument again at 0x1e into its strings. The call is built as a tree, so
// every byte (NUL included) reaches the function, then evaluated, and the
// result written out.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "jovalin/expressions/exprlist.h"
#include "jovalin/expressions/fnCall.h"
#include "jovalin/expressions/jovalin.h"
#include "jovalin/expressions/literal.h"
#include "jovalin/expressions/unparse.h"
#include "quarlo_utils/records/extensions/jovalin_extension_functions.h"
#include "quarlo_utils/records/maps/jovalin_usermap.h"

using namespace jovalin;

namespace {

const char* const kFunctions[] = {
    "envV1ToV2",      "mergeEnvironment", "listToArgs",        "argsToList",
    "stringListSize", "stringListSum",    "stringListAvg",     "stringListMin",
    "stringListMax",  "stringListMember", "stringListIMember", "stringList_regexpMember",
    "userHome",       "userMap",          "splitusername",     "splitslotname",
    "split",
};
constexpr size_t kFunctionCount = sizeof kFunctions / sizeof kFunctions[0];

std::vector<std::string> Cut(const std::string& text, char separator, size_t most) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (parts.size() + 1 < most) {
    const size_t at = text.find(separator, start);
    if (at == std::string::npos) break;
    parts.push_back(text.substr(start, at - start));
    start = at + 1;
  }
  parts.push_back(text.substr(start));
  return parts;
}

ExprTree* StringLiteral(const std::string& text) {
  Value value;
  value.AssignString(text);
  return Literal::FromValue(value);
}

ExprTree* Argument(const std::string& part, int kind) {
  Value value;
  switch (kind) {
    case 0: return StringLiteral(part);
    case 1: {
      auto* list = new ExprList;
      for (const std::string& item : Cut(part, '\x1e', 64)) list->Append(StringLiteral(item));
      return list;
    }
    case 2: {
      int64_t number = 0;
      std::memcpy(&number, part.data(), part.size() < sizeof number ? part.size() : sizeof number);
      // Small versions most of the time, any 64-bit number now and then.
      value.AssignInt(part.size() <= 1 ? number % 4 : number);
      return Literal::FromValue(value);
    }
    default: return Literal::FromValue(value);  // undefined
  }
}

bool Setup() {
  quarlo::register_jovalin_extension_functions();
  quarlo::install_user_map_text("m", "* alice alice_u\n* bob b1,B2,,b3\n* /^(.*)@x$/ \\1,\\1\n");
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = Setup();
  (void)ready;
  if (size < 2) return 0;
  const char* name = kFunctions[(data[0] & 0x1f) % kFunctionCount];
  Jovalin::SetLenientSemantics(data[0] & 0x20);
  const std::string rest(reinterpret_cast<const char*>(data) + 2, size - 2);
  std::vector<ExprTree*> arguments;
  const std::vector<std::string> parts = Cut(rest, '\x1f', 5);
  for (size_t i = 0; i < parts.size(); ++i) {
    const int kind = i < 4 ? (data[1] >> (2 * i)) & 3 : 0;
    arguments.push_back(Argument(parts[i], kind));
  }
  std::unique_ptr<ExprTree> call(FunctionCall::MakeFunctionCall(name, arguments));
  Jovalin record;
  Value value;
  record.ComputeExpr(call.get(), value);
  std::string text;
  JovalinUnParser().UnparseValue(text, value);
  return 0;
}
