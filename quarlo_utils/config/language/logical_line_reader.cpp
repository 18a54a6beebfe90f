/*
 * Builds logical lines out of physical ones, trimming each, joining those that end in a backslash
 * and treating comments as the options say. Input comes through a small line-reading interface,
 * from a FILE or from text in memory, and may deliver a long line in several pieces. All callers
 * share one growing static buffer, so a returned line is valid only until the next read or reset
 * and must not be freed by the caller. At the end of the input the buffer is released and nullptr
 * returned.
 */
#include "quarlo_utils/config/language/logical_line_reader.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "quarlo_utils/config/language/macro_stream.h"
#include "quarlo_utils/errors/except.h"
#include "quarlo_utils/strings/stl_string_utils.h"

namespace quarlo {

namespace {

char* logical_line_buffer = nullptr;
int line_buffer_size = 0;

void free_buffer() {
  free(logical_line_buffer);
  logical_line_buffer = nullptr;
  line_buffer_size = 0;
}

}  // namespace

int FileLineInput::read(char* buffer, int size) {
  if (size <= 1) return -1;
  int n = 0;
  // Cleared so that an old value is not taken for the cause of a read error.
  errno = 0;
  // One lock for the whole line rather than one per byte.
  flockfile(file_);
  while (n < size - 1) {
    const int c = getc_unlocked(file_);
    if (c == EOF) {
      if (ferror_unlocked(file_)) error_ = errno ? errno : EIO;
      break;
    }
    buffer[n++] = static_cast<char>(c);
    if (c == '\n') break;
  }
  funlockfile(file_);
  buffer[n] = '\0';
  // Text before the end of the file is delivered first, even without a newline; the next call
  // returns -1.
  return n > 0 ? n : -1;
}

BufferLineInput::BufferLineInput(const char* text, int64_t size)
    : text_(text), size_(size < 0 ? (text ? static_cast<int64_t>(strlen(text)) : 0) : size) {}

// Copies up to and including the next newline, or as much as fits. For "a=1\nb" and a buffer of 8,
// the first call returns 4 bytes, the second 1 and the third -1.
int BufferLineInput::read(char* buffer, int size) {
  if (size <= 1 || !text_) return -1;
  const int64_t available = size_ - position_;
  if (available <= 0) return -1;
  const char* from = text_ + position_;
  const int64_t limit = available < size - 1 ? available : size - 1;
  const void* newline = memchr(from, '\n', static_cast<size_t>(limit));
  const int64_t n = newline ? static_cast<const char*>(newline) - from + 1 : limit;
  memcpy(buffer, text_ + position_, static_cast<size_t>(n));
  buffer[n] = '\0';
  position_ += n;
  return static_cast<int>(n);
}

void reset_logical_line_buffer() { free_buffer(); }

char* read_logical_line(PhysicalLineInput& input, int start_size, int options, int* line_counter) {
  // The old content is not needed, so the buffer is replaced rather than reallocated.
  if (line_buffer_size < start_size) {
    free(logical_line_buffer);
    logical_line_buffer = static_cast<char*>(malloc(static_cast<size_t>(start_size)));
    if (!logical_line_buffer) EXCEPT("Assertion ERROR on (%s)", "buf != 0");
    line_buffer_size = start_size;
  }
  logical_line_buffer[0] = '\0';
  size_t end = 0;          // write position
  bool first_line = true;  // the physical line is the logical line's first
  bool begins_with_comment = false;

  for (;;) {
    const size_t line_start = end;
    bool read_any = false;
    bool cut = false;  // a NUL ended the line: its rest is passed over
    // One physical line, growing the buffer while it does not fit.
    for (;;) {
      // Keeps at least 6 bytes of room: read answers -1 for a size of 1 or less, which would look
      // like the end of the input.
      if (static_cast<size_t>(line_buffer_size) - end <= 5) {
        // Steps of 4096 bytes, doubling for long lines so that reading one
        // stays linear in its length.
        const size_t step = line_buffer_size > 4096 ? static_cast<size_t>(line_buffer_size) : 4096;
        const size_t new_size = static_cast<size_t>(line_buffer_size) + step;
        char* grown = new_size <= INT_MAX
                          ? static_cast<char*>(realloc(logical_line_buffer, new_size))
                          : nullptr;
        if (!grown) EXCEPT("Out of memory - config file line too long");
        logical_line_buffer = grown;
        line_buffer_size = static_cast<int>(new_size);
      }
      const int room = line_buffer_size - static_cast<int>(end);
      const int got = input.read(logical_line_buffer + end, room);
      if (got < 0) {
        logical_line_buffer[end] = '\0';
        break;
      }
      read_any = true;
      const bool newline =
          got > 0 && logical_line_buffer[end + static_cast<size_t>(got) - 1] == '\n';
      if (!cut) {
        // For "ab\0cd\n" got is 6 and kept is 2, so "cd" is dropped. The newline is looked for in
        // the full count, so the line still ends where it should.
        const size_t kept = strnlen(logical_line_buffer + end, static_cast<size_t>(got));
        end += kept;
        cut = kept < static_cast<size_t>(got);
      }
      logical_line_buffer[end] = '\0';
      if (newline) break;
    }
    if (!read_any) {
      // A continuation cut off by the end of the input still returns what was gathered, even if
      // empty. Only an end met before any physical line gives nullptr, while a blank line gives
      // "".
      if (end > 0 || !first_line) return logical_line_buffer;
      free_buffer();
      return nullptr;
    }
    // Counts physical lines, so a statement continued over three lines adds 3.
    if (line_counter) ++*line_counter;

    // Trailing white space (the newline too), then this line's leading one.
    while (end > line_start && is_blank(logical_line_buffer[end - 1])) --end;
    size_t lead = line_start;
    while (lead < end && is_blank(logical_line_buffer[lead])) ++lead;
    if (lead > line_start) {
      memmove(logical_line_buffer + line_start, logical_line_buffer + lead, end - lead);
      end -= lead - line_start;
    }
    logical_line_buffer[end] = '\0';

    const bool comment = end > line_start && logical_line_buffer[line_start] == '#';
    if (first_line) begins_with_comment = comment;
    if (comment && !first_line && (options & LINE_COMMENT_INSIDE_DROPPED)) {
      // Nothing but its continuation is kept.
      const bool continues = logical_line_buffer[end - 1] == '\\';
      end = line_start;
      // The backslash is put back so that the test below goes on to the next line, as if the
      // comment were not there.
      if (continues) logical_line_buffer[end++] = '\\';
      logical_line_buffer[end] = '\0';
    }
    first_line = false;

    if (end == 0 || logical_line_buffer[end - 1] != '\\') return logical_line_buffer;
    logical_line_buffer[--end] = '\0';
    // The backslash is already gone, but the following line is left to be read on its own.
    if (begins_with_comment && (options & LINE_COMMENT_STOPS_CONTINUATION))
      return logical_line_buffer;
  }
}

char* config_read_line(FILE* file, int* line_counter, int options) {
  FileLineInput input(file);
  return read_logical_line(input, 4096, (options & 1) ? LINE_OLD_COMMENTS : LINE_NEW_COMMENTS,
                           line_counter);
}

char* config_read_line_new_style(FILE* file) {
  // Shared by all calls whatever their file, and never handed out. The position in the FILE is
  // what lets the next call go on from here.
  static int private_counter = 0;
  FileLineInput input(file);
  return read_logical_line(input, 4096, LINE_NEW_COMMENTS, &private_counter);
}

char* config_read_stream_line(MacroStream& stream, int options) {
  return stream.next_line((options & 1) ? LINE_OLD_COMMENTS : LINE_NEW_COMMENTS);
}

}  // namespace quarlo
