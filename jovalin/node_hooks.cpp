#include "jovalin/node_hooks.h"

#include "jovalin/failure.h"

namespace jovalin {

// Each node unit installs its entries from a static initialiser in its own
// file. A program that links the library as an archive would leave out every
// unit it never names, and its text inserts, calls or lists would then fail;
// naming one function of each unit here keeps them all in.
void LinkAttrRefs();
void LinkExprLists();
void LinkOperations();
void LinkFunctionCalls();
void LinkClassicParser();

NodeHooks& Hooks() {
  static NodeHooks hooks;
  static const bool unitsLinked = [] {
    LinkAttrRefs();
    LinkExprLists();
    LinkOperations();
    LinkFunctionCalls();
    LinkClassicParser();
    return true;
  }();
  (void)unitsLinked;
  return hooks;
}

ExprTree* ListAsTree(ExprList* list) {
  if (!list) return nullptr;
  if (!Hooks().list.asTree) JOVALIN_FAILURE("expression lists are not linked in");
  return Hooks().list.asTree(list);
}

ExprList* TreeAsList(ExprTree* node) {
  if (!node) return nullptr;
  if (!Hooks().list.fromTree) JOVALIN_FAILURE("expression lists are not linked in");
  return Hooks().list.fromTree(node);
}

}  // namespace jovalin
