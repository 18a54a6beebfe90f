// Entry points through which the core of the library reaches node kinds and
// services that live in their own units: attribute references, operations,
// function calls, expression lists, cache envelopes, the classic parser and
// the expression cache.
//
// Each of those units installs its entries from a static registrar in its own
// .cpp, so the entries are present whenever the unit is linked into the
// program (and a node of that kind can only exist when it is). Core code that
// meets a node or service whose entry is missing fails visibly: the writer
// records "unknown expression type", a text insert reports a parse error, a
// list value without its entries ends the program through FailureExit.
//
// A unit registers its entries once, for example in exprlist.cpp:
//
//   namespace {
//   const bool registered = [] {
//     ListHooks& list = Hooks().list;
//     list.asTree = [](ExprList* l) -> ExprTree* { return l; };
//     list.fromTree = [](ExprTree* n) -> ExprList* {
//       return n->NodeKind() == ExprTree::ExprListNode ? static_cast<ExprList*>(n) : nullptr;
//     };
//     list.collectItems = [](const ExprTree& n, std::vector<ExprTree*>& items) {
//       static_cast<const ExprList&>(n).CollectItems(items);
//     };
//     return true;
//   }();
//   }  // namespace
#pragma once

#include <string>
#include <vector>

namespace jovalin {

class ExprTree;
class ExprList;

// Parts of an attribute reference (node kind 1): scope expression or null,
// the name, and whether the reference is absolute (written with a leading dot).
struct AttrRefParts {
  const ExprTree* scope = nullptr;
  std::string name;
  bool absolute = false;
};

// Parts of an operation (node kind 2): its kind and up to three operands,
// absent ones null.
struct OperationParts {
  int kind = 0;
  const ExprTree* operands[3] = {nullptr, nullptr, nullptr};
};

// Parts of a function call (node kind 3): the name as stored, the argument
// trees, and whether a function is bound to the name.
struct CallParts {
  std::string name;
  std::vector<ExprTree*> args;
  bool functionBound = true;
};

struct AttrRefHooks {
  bool (*decompose)(const ExprTree& node, AttrRefParts& parts) = nullptr;
};

struct OperationHooks {
  bool (*decompose)(const ExprTree& node, OperationParts& parts) = nullptr;
  int (*precedenceOf)(int kind) = nullptr;
};

struct CallHooks {
  bool (*decompose)(const ExprTree& node, CallParts& parts) = nullptr;
  // A new call node of the named function taking the arguments over; null
  // (the arguments deleted) when it cannot be made.
  ExprTree* (*make)(const std::string& name, std::vector<ExprTree*>& args) = nullptr;
};

// Expression lists. The two conversions exist because the core sees the list
// class only by its forward declaration.
struct ListHooks {
  ExprTree* (*asTree)(ExprList* list) = nullptr;
  ExprList* (*fromTree)(ExprTree* node) = nullptr;  // null unless a list node
  void (*collectItems)(const ExprTree& list, std::vector<ExprTree*>& items) = nullptr;
};

struct EnvelopeHooks {
  // The shared expression an envelope (node kind 6) stands for, or null. It
  // stays owned by the cache.
  const ExprTree* (*materialize)(const ExprTree& envelope) = nullptr;
};

// The classic text parser: a tree from a text, or null with the library error
// set. oldSyntax chooses the syntax; wholeText demands that the text end after
// the expression.
struct ParserHooks {
  ExprTree* (*parseExpr)(const std::string& text, bool oldSyntax, bool wholeText) = nullptr;
};

// The expression cache, as the record's text insert uses it.
struct CacheHooks {
  // An envelope for (name, text) when cached, else null.
  ExprTree* (*checkCache)(const std::string& name, const std::string& text) = nullptr;
  // An envelope for (name, text) whose tree is parsed on first use.
  ExprTree* (*cacheLazily)(const std::string& name, const std::string& text) = nullptr;
  // Takes a freshly parsed tree and returns what to bind in its place.
  ExprTree* (*cache)(const std::string& name, ExprTree* tree, const std::string& text) = nullptr;
};

struct NodeHooks {
  AttrRefHooks attrRef;
  OperationHooks operation;
  CallHooks call;
  ListHooks list;
  EnvelopeHooks envelope;
  ParserHooks parser;
  CacheHooks cache;
};

// The process-wide table; units fill their own member once at start-up.
NodeHooks& Hooks();

// List access for the core; ends the program when the list unit's entries are
// missing (a list cannot exist without that unit).
ExprTree* ListAsTree(ExprList* list);
ExprList* TreeAsList(ExprTree* node);

}  // namespace jovalin
