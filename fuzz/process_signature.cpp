// Process signatures are files that other processes write: arbitrary text
// read as a signature and its confirmations. What was read must write a
// text that reads back as the same id, and every comparison, shift and
// confirmation must stay defined.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "quarlo_procapi/process_id.h"
#include "quarlo_utils/logging/dprintf.h"

using quarlo::ProcessId;

namespace {

std::string written(const ProcessId& id) {
  char* buffer = nullptr;
  size_t size = 0;
  FILE* fp = open_memstream(&buffer, &size);
  if (!fp) abort();
  if (id.writeAll(fp) != ProcessId::ID_DONE) __builtin_trap();
  fclose(fp);
  std::string text(buffer, size);
  free(buffer);
  return text;
}

bool read_id(const std::string& text, ProcessId*& id) {
  std::vector<char> copy(text.begin(), text.end());
  copy.push_back('\0');
  FILE* fp = fmemopen(copy.data(), text.size() ? text.size() : 1, "r");
  if (!fp) abort();
  int status = 0;
  id = new ProcessId(fp, status);
  fclose(fp);
  return status == ProcessId::ID_DONE;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Logging set up to want nothing: the failed reads' lines go nowhere
  // instead of piling up in the queue of lines logged before set-up.
  static const bool logging_off = [] {
    quarlo::DebugOutputConfig nowhere;
    nowhere.path = "/dev/null";
    quarlo::dprintf_install_outputs(&nowhere, 1);
    return true;
  }();
  (void)logging_off;
  const std::string text(reinterpret_cast<const char*>(data), size);
  ProcessId* id = nullptr;
  if (!read_id(text, id)) {
    if (id->getPid() != ProcessId::UNDEF || id->isConfirmed()) __builtin_trap();
    delete id;
    return 0;
  }

  // The time units print with six decimals, so the first text may round
  // them (and decide a confirmation differently); from the text on, what is
  // read writes back the same.
  ProcessId* again = nullptr;
  if (!read_id(written(*id), again)) __builtin_trap();
  const std::string second = written(*again);
  ProcessId* third = nullptr;
  if (!read_id(second, third)) __builtin_trap();
  if (written(*third) != second || third->isConfirmed() != again->isConfirmed()) __builtin_trap();
  delete third;

  // Comparisons, shifts and confirmations with values from the input.
  ProcessId shifted(*id);
  int64_t control = 0;
  for (size_t i = 0; i < size && i < 8; ++i) control = (control << 8) | data[i];
  shifted.shiftToControlTime(control);
  const int same = id->isSameProcess(shifted);
  if (same < ProcessId::DIFFERENT_PROCESS || same > ProcessId::UNCERTAIN_PROCESS) __builtin_trap();
  (void)shifted.isSameProcess(*again);
  (void)id->waitSecondsBeforeConfirm();
  ProcessId confirmed(*again);
  if (confirmed.confirm(-control, control) == ProcessId::ID_DONE) {
    (void)confirmed.isSameProcess(*id);
    (void)written(confirmed);
  }
  delete again;
  delete id;
  return 0;
}
