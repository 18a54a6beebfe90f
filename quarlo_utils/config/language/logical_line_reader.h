// Reading configuration text as logical lines: physical lines joined where
// one ends in '\', trimmed of white space at both ends, with two comment
// styles.
//
// One process-wide buffer serves every call, so two sources cannot be read
// line by line at the same time; a returned line is valid until the next
// call. The buffer grows in steps of 4096 bytes and is freed at the end of
// each input.
#pragma once

#include <cstdint>
#include <cstdio>

namespace quarlo {

class MacroStream;

// Reader options
// A logical line that begins with a comment does not continue.
inline constexpr int LINE_COMMENT_STOPS_CONTINUATION = 0x1;
// A comment line inside a continued line contributes nothing but its
// continuation.
inline constexpr int LINE_COMMENT_INSIDE_DROPPED = 0x2;
inline constexpr int LINE_OLD_COMMENTS = 0;
inline constexpr int LINE_NEW_COMMENTS = 0x3;

// Where physical lines come from: at most size - 1 bytes, up to and
// including a newline, NUL-terminated. The count of bytes read, which NUL
// bytes in the text do not cut short, or -1 at the end.
class PhysicalLineInput {
 public:
  virtual ~PhysicalLineInput() = default;
  virtual int read(char* buffer, int size) = 0;
};

// A stream's end is told from a failed read (ferror): error() is then the
// host's reason, and 0 at a true end of file.
class FileLineInput : public PhysicalLineInput {
 public:
  explicit FileLineInput(FILE* file) : file_(file) {}
  int read(char* buffer, int size) override;
  int error() const { return error_; }

 private:
  FILE* file_;
  int error_ = 0;
};

// A text buffer; a negative size reads up to the first NUL.
class BufferLineInput : public PhysicalLineInput {
 public:
  BufferLineInput(const char* text, int64_t size);
  int read(char* buffer, int size) override;
  int64_t position() const { return position_; }

 private:
  const char* text_;
  int64_t size_;
  int64_t position_ = 0;
};

// The next logical line, or NULL at the end; each physical line read adds
// one to line_counter. A NUL byte ends its physical line: the rest of that
// line is passed over, and the next line stays a line of its own.
char* read_logical_line(PhysicalLineInput& input, int start_size, int options, int* line_counter);

// One logical line of a file (start size 4096): an odd option value selects
// the old comment style, an even one the new.
char* config_read_line(FILE* file, int* line_counter, int options);
// The same with the new comment style and a private line counter.
char* config_read_line_new_style(FILE* file);
// The next line of a stream: old comment style for an odd argument, new for
// an even one.
char* config_read_stream_line(MacroStream& stream, int options);

// Test reset: frees the shared buffer.
void reset_logical_line_buffer();

}  // namespace quarlo
