// Records and expressions written as text in tests.
#pragma once

#include <memory>
#include <string>

#include "jovalin/expressions/exprtree.h"
#include "jovalin/expressions/jovalin.h"
#include "jovalin/expressions/unparse.h"
#include "jovalin/text_forms/parser.h"

namespace recordtest {

// A record from its new-syntax text ("[a = 1; b = x]"); null when it does not parse.
inline std::unique_ptr<jovalin::Jovalin> record_of(const std::string& text) {
  jovalin::JovalinParser parser;
  return std::unique_ptr<jovalin::Jovalin>(parser.ParseRecordString(text, true));
}

// An old-syntax expression; null when it does not parse.
inline std::unique_ptr<jovalin::ExprTree> expr_of(const std::string& text) {
  jovalin::JovalinParser parser;
  parser.SetOldSyntax(true);
  return std::unique_ptr<jovalin::ExprTree>(parser.ParseExprString(text, true));
}

// The old-syntax text of a tree.
inline std::string text_of(const jovalin::ExprTree* tree) {
  jovalin::JovalinUnParser unparser;
  unparser.SetOldSyntax(true, true);
  std::string out;
  unparser.Unparse(out, tree);
  return out;
}

}  // namespace recordtest
