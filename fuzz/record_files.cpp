// Feeds arbitrary bytes to the record-file reader in auto mode until the end
// of the file or an error. Every record read is written back in the form the
// reader found and read again: the copy must hold the same attribute names
// (private ones aside in the long form, which never writes them). The same
// bytes also go through the reader of attribute lines held in memory.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "fuzz/record_reads_back.h"
#include "jovalin/expressions/jovalin.h"
#include "quarlo_utils/records/text/compat_jovalin_file_reader.h"
#include "quarlo_utils/records/text/compat_jovalin_file_writer.h"
#include "quarlo_utils/records/text/compat_jovalin_print.h"

using jovalin::Jovalin;
using namespace quarlo;

namespace {

struct FileCloser {
  void operator()(FILE* f) const {
    if (f) std::fclose(f);
  }
};
using File = std::unique_ptr<FILE, FileCloser>;

// A read-only stream over the bytes (they must outlive it); null for none.
File open_bytes(const std::string& bytes) {
  if (bytes.empty()) return File(nullptr);
  FILE* f = fmemopen(const_cast<char*>(bytes.data()), bytes.size(), "r");
  if (f == nullptr) std::abort();
  return File(f);
}

// Every value of the record reads back from its old-syntax line.
bool LinesReadBack(const Jovalin& record) {
  std::string lines;
  print_jovalin_all_to_string(lines, record, nullptr);
  Jovalin copy;
  return parse_jovalin_text_lines(lines.c_str(), copy) && copy.size() == record.size();
}

void RecordFileWriteAndReadBack(const Jovalin& record, int form) {
  JovalinFileWriter writer(form);
  std::string text;
  if (!writer.appendRecord(record, text, nullptr, true)) return;
  writer.appendFooter(text);

  File file = open_bytes(text);
  if (!file) std::abort();
  JovalinFileIterator it;
  it.begin(file.get(), false, JOVALIN_FILE_AUTO);
  Jovalin back;
  const int n = it.next(back);
  const bool readable =
      form == JOVALIN_FILE_LONG ? LinesReadBack(record) : fuzz_checks::ClassicTextReadsBack(record);
  if (n <= 0) {
    if (readable) std::abort();
    return;
  }
  if (it.getParseType() != form && readable) std::abort();
  for (const auto& [name, tree] : record) {
    if (form == JOVALIN_FILE_LONG && is_private_attr_name(name)) continue;
    if (!back.LookupOwnExpr(name) && readable) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  if (File file = open_bytes(bytes)) {
    JovalinFileIterator it;
    it.begin(file.get(), false, JOVALIN_FILE_AUTO);
    for (int records = 0; records < 64; ++records) {
      Jovalin record;
      const int n = it.next(record);
      if (n < 0 || (n == 0 && it.atEOF())) break;
      if (n > 0) RecordFileWriteAndReadBack(record, it.getParseType());
    }
  }
  Jovalin lines;
  parse_jovalin_text_lines(bytes.c_str(), lines);
  return 0;
}
