#include "jovalin/node_hooks.h"

#include "jovalin/failure.h"

namespace jovalin {

NodeHooks& Hooks() {
  static NodeHooks hooks;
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
