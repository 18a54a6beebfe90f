// Feeds arbitrary text to the XML reader: records one after the other from
// the text. Every record read is written compact and in lines and must read
// back with the same attribute names, whatever bytes the names hold.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "fuzz/record_reads_back.h"
#include "jovalin/expressions/jovalin.h"
#include "jovalin/text_forms/xml_parse.h"
#include "jovalin/text_forms/xml_unparse.h"

using namespace jovalin;

namespace {

void XmlWriteAndReadBack(const Jovalin& record, bool compact) {
  JovalinXMLUnParser writer;
  writer.SetCompact(compact);
  std::string text;
  writer.Unparse(text, &record);
  std::unique_ptr<Jovalin> back(JovalinXMLParser().ParseRecordString(text));
  fuzz_checks::CheckReadBack(record, back.get());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  JovalinXMLParser parser;
  fuzz_checks::ReadSuccessiveRecords(text, parser, false, [](const Jovalin& record) {
    XmlWriteAndReadBack(record, true);
    XmlWriteAndReadBack(record, false);
  });
  return 0;
}
