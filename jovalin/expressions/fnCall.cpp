/*
 * Binds function names to implementations and evaluates the calls. Constructing the first call
 * node fills a process-wide table with the built-ins; MakeFunctionCall then looks its name up once
 * and keeps the result in the node, along with whether its values may be shared. Evaluation goes
 * through Call, which hands the unevaluated argument trees to the implementation. Reducing a call,
 * or asking for its significant tree, builds a second call node around the processed arguments. A
 * node owns its arguments, so deleting a half-built one frees what it has collected.
 */
#include "jovalin/expressions/fnCall.h"

#include <new>

#include "jovalin/expressions/builtins.h"
#include "jovalin/expressions/errors.h"
#include "jovalin/expressions/evaluation_bounds.h"
#include "jovalin/expressions/literal.h"

namespace jovalin {

namespace {

// Works on bytes without the locale: 'A' (65) becomes 'a' (97), while digits and bytes above 127
// pass unchanged. The unsigned parameter keeps those high bytes from turning negative.
int LowerAscii(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; }

// The built-in functions of the language, written into the table on the
// first construction of a call node. The families add their entries here.
const FunctionCall::FunctionEntry kBuiltinFunctions[] = {
    {"isundefined", builtin::TypeTest, 0},
    {"iserror", builtin::TypeTest, 0},
    {"isstring", builtin::TypeTest, 0},
    {"isinteger", builtin::TypeTest, 0},
    {"isreal", builtin::TypeTest, 0},
    {"islist", builtin::TypeTest, 0},
    {"isjovalin", builtin::TypeTest, 0},
    {"isboolean", builtin::TypeTest, 0},
    {"isabstime", builtin::TypeTest, 0},
    {"isreltime", builtin::TypeTest, 0},
    {"int", builtin::ToInteger, 0},
    {"real", builtin::ToReal, 0},
    {"string", builtin::ToString, 0},
    {"bool", builtin::ToBool, 0},
    {"member", builtin::Member, 0},
    {"identicalmember", builtin::Member, 0},
    {"size", builtin::Size, 0},
    {"sum", builtin::SumAvg, 0},
    {"avg", builtin::SumAvg, 0},
    {"min", builtin::MinMax, 0},
    {"max", builtin::MinMax, 0},
    {"anycompare", builtin::ListCompare, 0},
    {"allcompare", builtin::ListCompare, 0},
    {"stringListsIntersect", builtin::StringListsIntersect, 0},
    {"strcat", builtin::StrcatJoin, 0},
    {"join", builtin::StrcatJoin, 0},
    {"toupper", builtin::ChangeCase, 0},
    {"tolower", builtin::ChangeCase, 0},
    {"substr", builtin::Substr, 0},
    {"strcmp", builtin::CompareStrings, 0},
    {"stricmp", builtin::CompareStrings, 0},
    {"regexp", builtin::Regexp, 0},
    {"regexpmember", builtin::RegexpMember, 0},
    {"regexps", builtin::RegexpReplace, 0},
    {"replace", builtin::RegexpReplace, 0},
    {"replaceall", builtin::RegexpReplace, 0},
    {"time", builtin::Time, 0},
    {"currenttime", builtin::CurrentTime, 0},
    {"timezoneoffset", builtin::TimeZoneOffset, 0},
    {"daytime", builtin::DayTime, 0},
    {"absTime", builtin::MakeTime, 0},
    {"relTime", builtin::MakeTime, 0},
    {"getyear", builtin::TimePart, 0},
    {"getmonth", builtin::TimePart, 0},
    {"getdayofyear", builtin::TimePart, 0},
    {"getdayofmonth", builtin::TimePart, 0},
    {"getdayofweek", builtin::TimePart, 0},
    {"getdays", builtin::TimePart, 0},
    {"gethours", builtin::TimePart, 0},
    {"getminutes", builtin::TimePart, 0},
    {"getseconds", builtin::TimePart, 0},
    {"interval", builtin::Interval, 0},
    {"splittime", builtin::SplitTime, 0},
    {"formattime", builtin::FormatTime, 0},
    {"floor", builtin::Round, 0},
    {"ceil", builtin::Round, 0},
    {"ceiling", builtin::Round, 0},
    {"round", builtin::Round, 0},
    {"pow", builtin::PowQuantize, 0},
    {"quantize", builtin::PowQuantize, 0},
    {"random", builtin::Random, 0},
    {"versioncmp", builtin::VersionCompare, 0},
    {"versionLE", builtin::VersionCompare, 0},
    {"versionLT", builtin::VersionCompare, 0},
    {"versionGE", builtin::VersionCompare, 0},
    {"versionGT", builtin::VersionCompare, 0},
    {"versionEQ", builtin::VersionCompare, 0},
    {"version_in_range", builtin::VersionInRange, 0},
    {"ifThenElse", builtin::IfThenElse, 0},
    {"eval", builtin::Eval, 0},
    {"unparse", builtin::Unparse, 0},
    {"unresolved", builtin::Unresolved, 0},
    {"debug", builtin::Debug, 0},
    {nullptr, nullptr, 0},
};

bool builtinsWritten = false;

// The built-ins whose result depends on more than their arguments and the
// records they read: the clock (the time family reads it when an argument is
// left out), the random source, and tracing, which writes as it goes.
bool DependsOnMoreThanArguments(BuiltinFunction function) {
  // A new built-in that reads the clock, draws random numbers or writes output must be listed
  // here, or Bind marks it pure and Call does not report it as unshareable. The test is by
  // function, not by name or arguments, so getyear counts as impure even when it is given a time.
  static constexpr BuiltinFunction kImpure[] = {
      builtin::Time,       builtin::CurrentTime, builtin::TimeZoneOffset, builtin::DayTime,
      builtin::MakeTime,   builtin::TimePart,    builtin::Interval,       builtin::SplitTime,
      builtin::FormatTime, builtin::Random,      builtin::Debug,
  };
  for (BuiltinFunction impure : kImpure) {
    if (function == impure) return true;
  }
  return false;
}

// Compares function pointers, so a built-in function added under another name still counts, while
// a caller's own function does not and is therefore not marked pure by Bind.
bool IsBuiltin(BuiltinFunction function) {
  for (const FunctionCall::FunctionEntry* e = kBuiltinFunctions; e->function; ++e) {
    if (e->function == function) return true;
  }
  return false;
}

}  // namespace

// Names that differ only in case are less in neither direction, so the map treats Size and size as
// one key. When one name begins the other, the shorter comes first: int and interval agree for
// three letters, then 3 < 8 decides.
bool FunctionCall::NameLess::operator()(const std::string& a, const std::string& b) const {
  size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    int ca = LowerAscii(static_cast<unsigned char>(a[i]));
    int cb = LowerAscii(static_cast<unsigned char>(b[i]));
    if (ca != cb) return ca < cb;
  }
  return a.size() < b.size();
}

FunctionCall::FunctionTableMap& FunctionCall::FunctionTable() {
  static FunctionTableMap* table = new FunctionTableMap;  // lives until the process ends
  return *table;
}

// A built-in name replaces whatever was added under it before.
void FunctionCall::FillBuiltins() {
  if (builtinsWritten) return;
  builtinsWritten = true;
  FunctionTableMap& table = FunctionTable();
  // Assignment overwrites, unlike the emplace in AddFunction: a function added as size before the
  // first node is replaced, and one added afterwards is ignored.
  for (const FunctionEntry* e = kBuiltinFunctions; e->function; ++e) table[e->name] = e->function;
}

FunctionCall::FunctionCall() { FillBuiltins(); }

FunctionCall::~FunctionCall() {
  for (ExprTree* argument : arguments) delete argument;
}

// Takes over the argument trees whether it succeeds or not and leaves the caller's vector empty,
// so the caller must not delete them after a null result.
FunctionCall* FunctionCall::MakeFunctionCall(const std::string& name,
                                             std::vector<ExprTree*>& arguments) {
  FunctionCall* call = new (std::nothrow) FunctionCall;
  if (!call) {
    for (ExprTree* argument : arguments) delete argument;
    arguments.clear();
    RecordError(ERR_MEM_ALLOC, "");
    return nullptr;
  }
  call->name = name;
  // The lookup must follow the construction above, which fills the table on first use.
  FunctionTableMap& table = FunctionTable();
  auto found = table.find(name);
  call->Bind(found == table.end() ? nullptr : found->second);
  call->arguments = std::move(arguments);
  arguments.clear();
  return call;
}

void FunctionCall::AddFunction(const std::string& name, BuiltinFunction function) {
  FunctionTable().emplace(name, function);  // an existing entry stays
}

// The array must end with an entry whose function is null, since nothing else stops the loop. A
// name already in the table keeps its function.
void FunctionCall::RegisterFunctions(const FunctionEntry* entries) {
  if (!entries) return;
  for (const FunctionEntry* e = entries; e->function; ++e)
    AddFunction(e->name ? e->name : "", e->function);
}

bool FunctionCall::LoadUserLibrary(const char* /*path*/) {
  RecordError(ERR_SHARED_LIBRARY, "Shared library support not available.");
  return false;
}

// The name is replaced, but the arguments are appended to what the vector holds. They are
// borrowed: this node still deletes them.
void FunctionCall::Decompose(std::string& outName, std::vector<ExprTree*>& outArguments) const {
  outName = name;
  outArguments.insert(outArguments.end(), arguments.begin(), arguments.end());
}

void FunctionCall::Bind(BuiltinFunction function) {
  implementation = function;
  pure = function != nullptr && IsBuiltin(function) && !DependsOnMoreThanArguments(function);
}

// Meant for a fresh node, since the clones are appended to any arguments already there. The
// binding is copied, not looked up again, so a copy keeps its function even if the table has
// changed. After a failure, the clones made so far belong to this node.
bool FunctionCall::CopyFrom(const FunctionCall& other) {
  scopeRecord = other.scopeRecord;
  name = other.name;
  implementation = other.implementation;
  pure = other.pure;
  for (const ExprTree* argument : other.arguments) {
    ExprTree* copy = argument->Clone();
    if (!copy) return false;
    arguments.push_back(copy);
  }
  return true;
}

ExprTree* FunctionCall::Clone() const {
  FunctionCall* copy = new (std::nothrow) FunctionCall;
  if (!copy) {
    RecordError(ERR_MEM_ALLOC, "");
    return nullptr;
  }
  if (!copy->CopyFrom(*this)) {
    delete copy;
    return nullptr;
  }
  return copy;
}

void FunctionCall::SetScope(Jovalin* scope) {
  scopeRecord = scope;
  for (ExprTree* argument : arguments) argument->SetScope(scope);
}

bool FunctionCall::IsIdentical(const ExprTree& otherTree) const {
  const ExprTree* other = otherTree.Itself();
  if (other == this) return true;
  // 3 is FunctionCallNode; the cast below is valid only after this test.
  if (other->NodeKind() != 3) return false;
  const FunctionCall* call = static_cast<const FunctionCall*>(other);
  // Names compare exactly here, unlike in the table: Size(x) and size(x) are bound to the same
  // function yet count as different trees.
  if (call->name != name || call->implementation != implementation) return false;
  if (call->arguments.size() != arguments.size()) return false;
  for (size_t i = 0; i < arguments.size(); ++i) {
    if (!arguments[i]->IsIdentical(*call->arguments[i])) return false;
  }
  return true;
}

// A function whose work spent the meter fails with the error value, as a
// step of the tree does once the meter is spent: whatever it had found
// before it stopped is not its answer.
bool FunctionCall::Call(EvalContext& context, Value& value) const {
  // Noted before the run, so it also holds when the implementation fails or is cut short.
  if (!pure) NoteUnshareable();
  const bool ok = implementation(name.c_str(), arguments, context, value);
  if (const WorkMeter* meter = ActiveMeter();
      meter != nullptr && meter->Spent() && meter->WasCutShort()) {
    value.AssignError();
    return false;
  }
  return ok;
}

bool FunctionCall::DoCompute(EvalContext& context, Value& value) const {
  if (!implementation) {
    // An unknown name is an ordinary error result, hence true: the enclosing evaluation goes on.
    value.AssignError();
    return true;
  }
  return Call(context, value);
}

// The significant tree of a call is the call over the significant trees of
// its arguments; the arguments are therefore evaluated twice.
bool FunctionCall::DoComputeWithSig(EvalContext& context, Value& value, ExprTree*& sig) const {
  sig = nullptr;
  FunctionCall* copy = new (std::nothrow) FunctionCall;
  if (!copy) {
    RecordError(ERR_MEM_ALLOC, "");
    return false;
  }
  if (!DoCompute(context, value)) {
    delete copy;
    return false;
  }
  copy->name = name;
  copy->implementation = implementation;
  copy->pure = pure;
  bool ok = true;
  for (const ExprTree* argument : arguments) {
    // The argument's value is dropped, since the call's own value is already set; only the tree is
    // wanted.
    Value scratch;
    ExprTree* argumentSig = nullptr;
    ok = argument->ComputeWithSig(context, scratch, argumentSig);
    if (ok) copy->arguments.push_back(argumentSig);
  }
  if (!ok) {
    delete copy;
    return false;
  }
  sig = copy;
  return true;
}

bool FunctionCall::DoReduce(EvalContext& context, Value& value, ExprTree*& residual,
                            int* /*opKind*/) const {
  residual = nullptr;
  // An unbound call reduces to the error value at once, without visiting its arguments or leaving
  // a residual.
  if (!implementation) {
    value.AssignError();
    return true;
  }
  FunctionCall* reduced = new (std::nothrow) FunctionCall;
  if (!reduced) {
    RecordError(ERR_MEM_ALLOC, "");
    return false;
  }
  reduced->name = name;
  reduced->implementation = implementation;
  reduced->pure = pure;
  bool allValues = true;
  // Each argument gives either a residual tree or a plain value, which is wrapped as a literal. If
  // x reduces to a tree in strcat("a", x), the residual is a strcat call over the literal "a" and
  // that tree.
  for (const ExprTree* argument : arguments) {
    Value argumentValue;
    ExprTree* argumentTree = nullptr;
    if (!argument->ReduceIn(context, argumentValue, argumentTree, nullptr)) {
      delete reduced;
      value.AssignError();
      return false;
    }
    if (argumentTree) {
      allValues = false;
    } else {
      argumentTree = Literal::FromValue(argumentValue);
      if (!argumentTree) {
        delete reduced;
        value.AssignError();
        return false;
      }
    }
    reduced->arguments.push_back(argumentTree);
  }
  if (!allValues) {
    residual = reduced;
    return true;
  }
  delete reduced;
  // With nothing left unresolved, the function runs on the original arguments, which are thus
  // evaluated a second time; the literals were needed only for a residual.
  return Call(context, value);
}

}  // namespace jovalin
