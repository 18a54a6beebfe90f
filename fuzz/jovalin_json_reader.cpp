// Feeds arbitrary text to the JSON reader: records one after the other from
// the text, and a single value. Every record read is written in both layouts
// and must read back with the same attribute names.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "fuzz/record_reads_back.h"
#include "jovalin/expressions/jovalin.h"
#include "jovalin/text_forms/json_parse.h"
#include "jovalin/text_forms/json_unparse.h"

using namespace jovalin;

namespace {

void JsonWriteAndReadBack(const Jovalin& record, bool oneLine) {
  std::string text;
  JovalinJsonUnParser(oneLine).Unparse(text, &record);
  std::unique_ptr<Jovalin> back(JovalinJsonParser().ParseRecordString(text, true));
  fuzz_checks::CheckReadBack(record, back.get());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  JovalinJsonParser parser;
  fuzz_checks::ReadSuccessiveRecords(text, parser, true, [](const Jovalin& record) {
    JsonWriteAndReadBack(record, true);
    JsonWriteAndReadBack(record, false);
  });
  std::unique_ptr<ExprTree> value(JovalinJsonParser().ParseExprString(text));
  if (value) {
    std::string written;
    JovalinJsonUnParser(true).Unparse(written, value.get());
  }
  return 0;
}
