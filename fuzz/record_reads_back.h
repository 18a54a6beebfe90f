// The check shared by the targets that write a record in another form and
// read it again: the copy must hold the same attribute names.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "jovalin/expressions/jovalin.h"
#include "jovalin/expressions/unparse.h"
#include "jovalin/text_forms/parser.h"

namespace fuzz_checks {

// Expressions travel as classic text. A record whose classic text does not
// read back has a fault of the classic form, which its own fuzz target
// covers; the form under test is then not to blame for a failed read.
inline bool ClassicTextReadsBack(const jovalin::Jovalin& record) {
  std::string text;
  jovalin::JovalinUnParser().Unparse(text, &record);
  return std::unique_ptr<jovalin::Jovalin>(
             jovalin::JovalinParser().ParseRecordString(text, true)) != nullptr;
}

// back is what reading the written text gave (null when it failed).
inline void CheckReadBack(const jovalin::Jovalin& record, const jovalin::Jovalin* back) {
  if (back == nullptr && !ClassicTextReadsBack(record)) return;
  if (back == nullptr || back->size() != record.size()) std::abort();
  for (const auto& [name, tree] : record) {
    if (!back->LookupOwnExpr(name)) std::abort();
  }
}

// Reads up to 64 records one after the other from text with
// parser.ParseRecordString(text, offset), checking that the offset only moves
// forward inside the text, and hands each record read to check. Reading
// stops when the offset stays put, and after the first failed record unless
// goOnAfterFailure.
template <typename Parser, typename Check>
void ReadSuccessiveRecords(const std::string& text, Parser& parser, bool goOnAfterFailure,
                           Check check) {
  int32_t offset = 0;
  for (int records = 0; records < 64; ++records) {
    const int32_t before = offset;
    std::unique_ptr<jovalin::Jovalin> record(parser.ParseRecordString(text, offset));
    if (offset < before || static_cast<size_t>(offset) > text.size()) std::abort();
    if (record) check(*record);
    if ((!record && !goOnAfterFailure) || offset == before) break;
  }
}

}  // namespace fuzz_checks
