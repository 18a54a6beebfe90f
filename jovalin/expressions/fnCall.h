// Function calls and the process-wide function table.
//
// A call node keeps the function name exactly as written and binds the
// implementation when the node is made: names are looked up once, case
// blind, and a function added to the table later is not seen by nodes made
// before. An unknown name still makes a node; evaluating it gives error.
//
// The table is filled with the built-in functions on the first construction
// of a call node. Setting up the table (that first construction, AddFunction,
// RegisterFunctions) must happen before other threads use expressions.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "jovalin/expressions/exprtree.h"

namespace jovalin {

// Every function of the language: the calling node's name as written, its
// argument expressions (evaluated by the function itself, as it needs them),
// the evaluation in progress and the result to set. False means that
// evaluation itself failed; error and undefined results return true.
using BuiltinFunction = bool (*)(const char* name, const std::vector<ExprTree*>& arguments,
                                 EvalContext& context, Value& result);

class FunctionCall : public ExprTree {
 public:
  struct FunctionEntry {
    const char* name;
    BuiltinFunction function;  // null ends an array of entries
    int flags;                 // not read by the library
  };

  // Orders names as a case-blind comparison of ASCII letters does.
  struct NameLess {
    bool operator()(const std::string& a, const std::string& b) const;
  };
  using FunctionTableMap = std::map<std::string, BuiltinFunction, NameLess>;

  FunctionCall();
  ~FunctionCall() override;

  static FunctionCall* MakeFunctionCall(const std::string& name, std::vector<ExprTree*>& arguments);
  static void AddFunction(const std::string& name, BuiltinFunction function);
  static void RegisterFunctions(const FunctionEntry* entries);
  static bool LoadUserLibrary(const char* path);
  static FunctionTableMap& FunctionTable();

  void Decompose(std::string& outName, std::vector<ExprTree*>& outArguments) const;
  // False for a name that no function was bound to when the node was made.
  bool HasImplementation() const { return implementation != nullptr; }
  bool CopyFrom(const FunctionCall& other);

  // ExprTree
  Jovalin* ScopeRecord() const override { return scopeRecord; }
  ExprTree* Clone() const override;
  Kind NodeKind() const override { return FunctionCallNode; }
  bool IsIdentical(const ExprTree& other) const override;
  void SetScope(Jovalin* scope) override;
  bool DoComputeWithSig(EvalContext& context, Value& value, ExprTree*& sig) const override;
  bool DoCompute(EvalContext& context, Value& value) const override;
  bool DoReduce(EvalContext& context, Value& value, ExprTree*& residual,
                int* opKind) const override;

 private:
  static void FillBuiltins();
  void Bind(BuiltinFunction function);
  // Runs the implementation: the one place every call of a function passes.
  bool Call(EvalContext& context, Value& value) const;

  Jovalin* scopeRecord = nullptr;
  std::string name;
  BuiltinFunction implementation = nullptr;
  // The implementation gives the same result for the same arguments and
  // records (not the clock, the random source, tracing or a function a
  // caller added), so a value computed through the call may be shared.
  bool pure = false;
  std::vector<ExprTree*> arguments;
};

}  // namespace jovalin
