// Feeds arbitrary text to the classic parser. The first byte picks what is
// read (expression or record, old or new syntax, full parse or not); the rest
// is the text. Whatever parses is copied, compared with its copy, written in
// both syntaxes and read back.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "jovalin/expressions/jovalin.h"
#include "jovalin/expressions/unparse.h"
#include "jovalin/text_forms/parser.h"

using namespace jovalin;

namespace {

void ClassicWriteAndReadBack(const ExprTree& tree, bool oldSyntax) {
  JovalinUnParser writer;
  writer.SetOldSyntax(oldSyntax, true);
  std::string text;
  writer.Unparse(text, &tree);
  JovalinParser parser;
  parser.SetOldSyntax(oldSyntax);
  std::unique_ptr<ExprTree> again(parser.ParseExprString(text, false));
}

void Exercise(const ExprTree& tree) {
  std::unique_ptr<ExprTree> copy(tree.Clone());
  if (!copy || !tree.IsIdentical(*copy)) std::abort();
  ClassicWriteAndReadBack(tree, false);
  ClassicWriteAndReadBack(tree, true);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const bool oldSyntax = mode & 1;
  const bool full = mode & 2;
  const bool record = mode & 4;

  JovalinParser parser;
  parser.SetOldSyntax(oldSyntax);
  if (record) {
    std::unique_ptr<Jovalin> parsed(parser.ParseRecordString(text, full));
    if (parsed) Exercise(*parsed);
    int32_t offset = 0;
    std::unique_ptr<Jovalin> first(parser.ParseRecordStringAt(text, offset));
    if (first && (offset < 0 || static_cast<size_t>(offset) > text.size())) std::abort();
  } else {
    std::unique_ptr<ExprTree> parsed(parser.ParseExprString(text, full));
    if (parsed) Exercise(*parsed);
  }
  return 0;
}
