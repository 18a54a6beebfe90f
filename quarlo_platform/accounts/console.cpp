/*
 * Reads one line from standard input with the terminal's echo set for that time. The scope object
 * saves the mode and changes it before the first byte is read, and its destructor undoes the
 * change on return. The loop in between stores what fits and discards the rest of the line.
 */
#include "quarlo_platform/accounts/console.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quarlo_platform {

namespace {

// Puts the terminal's mode back when the read is over, on every path.
class TerminalModeScope {
 public:
  TerminalModeScope(int descriptor, bool echo) : descriptor_(descriptor) {
    if (tcgetattr(descriptor_, &saved_) != 0) return;  // not a terminal
    struct termios mode = saved_;
    mode.c_lflag |= ICANON;
    if (echo) {
      mode.c_lflag |= ECHO;
    } else {
      mode.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
    }
    changed_ = tcsetattr(descriptor_, TCSANOW, &mode) == 0;
  }
  ~TerminalModeScope() {
    if (!changed_) return;
    // A failed read sets errno just before this runs, and tcsetattr may overwrite it.
    const int saved_errno = errno;
    while (tcsetattr(descriptor_, TCSANOW, &saved_) != 0 && errno == EINTR) {
    }
    errno = saved_errno;
  }
  TerminalModeScope(const TerminalModeScope&) = delete;
  TerminalModeScope& operator=(const TerminalModeScope&) = delete;

 private:
  int descriptor_;
  struct termios saved_ {};
  bool changed_ = false;
};

}  // namespace

int64_t read_console_line(char* buffer, size_t size, bool echo) {
  if (!buffer || size == 0) {
    errno = EINVAL;
    return -1;
  }
  TerminalModeScope mode(STDIN_FILENO, echo);
  size_t kept = 0;
  bool any = false;
  // One byte at a time: nothing past the line is taken from the input.
  for (;;) {
    char byte = 0;
    const ssize_t got = read(STDIN_FILENO, &byte, 1);
    if (got < 0 && errno == EINTR) continue;
    // End of input after some bytes ends the line normally. The test uses any, not kept, because
    // with size 1 kept stays 0.
    if (got < 0 || (got == 0 && !any)) {
      const int error = got < 0 ? errno : 0;
      explicit_bzero(buffer, kept + 1);
      errno = error;
      return -1;
    }
    if (got == 0 || byte == '\n') break;
    any = true;
    // With size 4, abcdef keeps abc, leaving buffer[3] for the NUL.
    if (kept + 1 < size) buffer[kept++] = byte;
    byte = 0;
  }
  buffer[kept] = '\0';
  return static_cast<int64_t>(kept);
}

}  // namespace quarlo_platform
