// Feeds arbitrary text to the JSON reader: records one after the other from
// the text, and a single value. Every record read is written in both layouts
// and must read back with the same attribute names.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "jovalin/json_parse.h"
#include "jovalin/json_unparse.h"
#include "jovalin/jovalin.h"
#include "jovalin/parser.h"
#include "jovalin/unparse.h"

using namespace jovalin;

namespace {

// Expressions travel as classic text. A record whose classic text does not
// read back has a fault of the classic form, which its own fuzz target
// covers; this one then checks nothing more.
bool ClassicTextReadsBack(const Jovalin& record) {
  std::string text;
  JovalinUnParser().Unparse(text, &record);
  return std::unique_ptr<Jovalin>(JovalinParser().ParseRecordString(text, true)) != nullptr;
}

void WriteAndReadBack(const Jovalin& record, bool oneLine) {
  std::string text;
  JovalinJsonUnParser(oneLine).Unparse(text, &record);
  std::unique_ptr<Jovalin> back(JovalinJsonParser().ParseRecordString(text, true));
  if (!back && !ClassicTextReadsBack(record)) return;
  if (!back || back->size() != record.size()) std::abort();
  for (const auto& [name, tree] : record) {
    if (!back->LookupOwnExpr(name)) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  JovalinJsonParser parser;
  int32_t offset = 0;
  for (int records = 0; records < 64; ++records) {
    const int32_t before = offset;
    std::unique_ptr<Jovalin> record(parser.ParseRecordString(text, offset));
    if (offset < before || static_cast<size_t>(offset) > text.size()) std::abort();
    if (record) {
      WriteAndReadBack(*record, true);
      WriteAndReadBack(*record, false);
    }
    if (offset == before) break;
  }
  std::unique_ptr<ExprTree> value(JovalinJsonParser().ParseExprString(text));
  if (value) {
    std::string written;
    JovalinJsonUnParser(true).Unparse(written, value.get());
  }
  return 0;
}
