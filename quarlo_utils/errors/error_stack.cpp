/*
 * Keeps errors in a linked list whose head is the object the caller holds. Pushing, popping and
 * reading start at the head's next pointer, so the newest entry is met first. Each entry owns its
 * texts and is freed by the same destructor as the head, which is why it is unlinked before it is
 * deleted.
 */
#include "quarlo_utils/errors/error_stack.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace quarlo {

namespace {
char* copy_text(const char* text) { return text ? strdup(text) : nullptr; }
}  // namespace

ErrorStack::ErrorStack(const ErrorStack& other) { copyFrom(other); }

ErrorStack& ErrorStack::operator=(const ErrorStack& other) {
  if (this != &other) {
    removeAll();
    copyFrom(other);
  }
  return *this;
}

ErrorStack::~ErrorStack() {
  if (next || subsystem || message) removeAll();
}

// Expects an empty list: the tail starts at this object's own next, so entries still linked there
// would be lost. Assignment therefore runs removeAll first.
void ErrorStack::copyFrom(const ErrorStack& other) {
  // Entries are appended at the tail so the copy keeps the source's order.
  ErrorStack** tail = &next;
  for (const ErrorStack* from = other.next; from; from = from->next) {
    ErrorStack* entry = new ErrorStack;
    entry->subsystem = copy_text(from->subsystem);
    entry->code = from->code;
    entry->message = copy_text(from->message);
    *tail = entry;
    tail = &entry->next;
  }
}

void ErrorStack::pushEntry(const char* subsystemText, int codeValue, const char* messageText) {
  ErrorStack* entry = new ErrorStack;
  entry->subsystem = copy_text(subsystemText);
  entry->code = codeValue;
  entry->message = copy_text(messageText);
  entry->next = next;
  next = entry;
}

void ErrorStack::pushEntryf(const char* subsystemText, int codeValue, const char* format, ...) {
  char* text = nullptr;
  va_list args;
  va_start(args, format);
  // Measuring consumes an argument list, so it works on a copy and leaves args for the real
  // formatting. The value 42 through "%d" measures 2 and gets 3 bytes, one for the terminator.
  va_list measure;
  va_copy(measure, args);
  const int length = vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  if (length >= 0) {
    text = static_cast<char*>(malloc(static_cast<size_t>(length) + 1));
    if (text) vsnprintf(text, static_cast<size_t>(length) + 1, format, args);
  }
  va_end(args);

  ErrorStack* entry = new ErrorStack;
  entry->subsystem = copy_text(subsystemText);
  entry->code = codeValue;
  entry->message = text;
  entry->next = next;
  next = entry;
}

void ErrorStack::removeAll() {
  free(subsystem);
  subsystem = nullptr;
  free(message);
  message = nullptr;
  // Unlink iteratively so a long stack cannot exhaust the call stack.
  while (next) {
    ErrorStack* entry = next;
    next = entry->next;
    // Otherwise the entry's destructor would delete the rest of the chain, which this loop still
    // holds.
    entry->next = nullptr;
    delete entry;
  }
}

bool ErrorStack::popNewest() {
  if (!next) return false;
  ErrorStack* entry = next;
  next = entry->next;
  entry->next = nullptr;
  delete entry;
  return true;
}

bool ErrorStack::isEmpty() const { return !next && !subsystem && !message; }

const ErrorStack* ErrorStack::entryAt(int depth) const {
  if (depth < 0) return nullptr;
  const ErrorStack* entry = next;
  // With two entries, depth 2 steps past both and ends on null, which the accessors turn into
  // their defaults.
  for (; entry && depth > 0; --depth) entry = entry->next;
  return entry;
}

int ErrorStack::codeAt(int depth) const {
  const ErrorStack* entry = entryAt(depth);
  return entry ? entry->code : 0;
}

const char* ErrorStack::subsystemAt(int depth) const {
  const ErrorStack* entry = entryAt(depth);
  return entry ? entry->subsystem : nullptr;
}

const char* ErrorStack::messageAt(int depth) const {
  const ErrorStack* entry = entryAt(depth);
  return entry && entry->message ? entry->message : "";
}

std::string ErrorStack::fullText(bool onePerLine) const {
  std::string text;
  for (const ErrorStack* entry = next; entry; entry = entry->next) {
    // NET, 5, down pushed after IO, 2 without a message gives "NET:5:down|IO:2:".
    if (entry != next) text += onePerLine ? '\n' : '|';
    if (entry->subsystem) text += entry->subsystem;
    text += ':';
    text += std::to_string(entry->code);
    text += ':';
    if (entry->message) text += entry->message;
  }
  return text;
}

void ErrorStack::walk(Visitor visitor, void* userData) const {
  for (const ErrorStack* entry = next; entry; entry = entry->next) {
    // The visitor gets the entry's own pointers, null where unset, and they last only as long as
    // the entry.
    if (!visitor(userData, entry->code, entry->subsystem, entry->message)) return;
  }
}

}  // namespace quarlo
