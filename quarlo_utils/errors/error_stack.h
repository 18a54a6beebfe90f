// A stack of recoverable errors that a caller passes down by pointer and each
// layer pushes to: {subsystem tag, code, message}, newest first.
//
// One record type is both the stack and its entries: the stack object keeps
// its own texts unset and points at the newest entry; every entry points at
// the one pushed before it. Texts are private copies on the C heap.
#pragma once

#include <string>

namespace quarlo {

class ErrorStack {
 public:
  ErrorStack() = default;
  ErrorStack(const ErrorStack& other);
  ErrorStack& operator=(const ErrorStack& other);
  ~ErrorStack();

  void pushEntry(const char* subsystem, int code, const char* message);
  // As pushEntry with a printf-formatted message; when the message cannot be
  // allocated the entry is pushed without one.
  void pushEntryf(const char* subsystem, int code, const char* format, ...)
      __attribute__((format(printf, 4, 5)));

  void removeAll();
  // Removes the newest entry alone; false when there is none.
  bool popNewest();
  bool isEmpty() const;

  // Depth 0 is the newest entry. Past the oldest: code 0, subsystem NULL,
  // message "" (also "" for an entry pushed without message).
  int codeAt(int depth) const;
  const char* subsystemAt(int depth) const;
  const char* messageAt(int depth) const;

  // "subsystem:code:message" per entry, newest first, joined by '\n' when
  // onePerLine is set and by '|' otherwise.
  std::string fullText(bool onePerLine = false) const;

  // Calls visitor for each entry, newest first, until it returns false.
  using Visitor = bool (*)(void* userData, int code, const char* subsystem, const char* message);
  void walk(Visitor visitor, void* userData) const;

 private:
  void copyFrom(const ErrorStack& other);
  const ErrorStack* entryAt(int depth) const;

  char* subsystem = nullptr;
  int code = 0;
  char* message = nullptr;
  ErrorStack* next = nullptr;
};

}  // namespace quarlo
