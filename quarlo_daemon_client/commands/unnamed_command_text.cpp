// The texts that log lines print for command numbers the table does not
// name: "command <n>", made once per number and kept for the life of the
// process, so callers may hold the pointer. Worker and watcher threads log
// commands too, so the cache is guarded.
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <new>

#include "quarlo_daemon_client/commands/command_table.h"

namespace quarlo {

namespace {

// "command " plus at most ten digits plus the NUL.
constexpr size_t kUnnamedCommandTextSize = 19;
const char kAllocationFailedText[] = "malloc-fail!";

std::mutex unnamed_command_texts_lock;
// Made on first use and never freed.
std::map<int, char*>* unnamed_command_texts = nullptr;

const char* unnamed_command_text(int number) {
  std::lock_guard<std::mutex> guard(unnamed_command_texts_lock);
  if (unnamed_command_texts == nullptr) {
    unnamed_command_texts = new (std::nothrow) std::map<int, char*>;
    if (unnamed_command_texts == nullptr) return kAllocationFailedText;
  }
  auto found = unnamed_command_texts->find(number);
  if (found != unnamed_command_texts->end()) return found->second;
  char* text = static_cast<char*>(std::malloc(kUnnamedCommandTextSize));
  if (text == nullptr) return kAllocationFailedText;
  std::snprintf(text, kUnnamedCommandTextSize, "command %u", static_cast<unsigned>(number));
  unnamed_command_texts->emplace(number, text);
  return text;
}

}  // namespace

const char* command_name_or_number(int number) {
  const char* name = command_name_lookup(number);
  return name ? name : unnamed_command_text(number);
}

}  // namespace quarlo
