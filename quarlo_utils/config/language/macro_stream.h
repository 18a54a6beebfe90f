// Line sources of the configuration parser: a file the caller opened, a text
// buffer, or a whole text kept in memory with line-number pragmas.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "quarlo_utils/config/language/logical_line_reader.h"
#include "quarlo_utils/config/table/knob_table.h"

namespace quarlo {

class MacroStream {
 public:
  virtual ~MacroStream() = default;
  // The next logical line (owned by the stream, valid until the next call),
  // or NULL at the end.
  virtual char* next_line(int options) = 0;
  // Where the text comes from; its line is the last physical line read.
  virtual KnobSource& source_record() = 0;
  // The source's name in the table's source list.
  virtual const char* display_name(const KnobTable& table);
  // Once next_line gave NULL: the host's reason when a read failed rather
  // than reached the end, else 0. What was read before it is not the whole.
  virtual int read_error() const { return 0; }
};

// An open FILE of the caller's, counting lines in the caller's record.
class MacroStreamYourFile : public MacroStream {
 public:
  MacroStreamYourFile(FILE* file, KnobSource& source) : file_(file), source_(&source) {}
  char* next_line(int options) override;
  KnobSource& source_record() override { return *source_; }
  int read_error() const override { return read_error_; }

 private:
  FILE* file_;
  KnobSource* source_;
  int read_error_ = 0;
};

// A file or command output the stream opens and closes itself, with its
// own source record.
class MacroStreamOwnFile : public MacroStream {
 public:
  MacroStreamOwnFile() = default;
  ~MacroStreamOwnFile() override;
  MacroStreamOwnFile(const MacroStreamOwnFile&) = delete;
  MacroStreamOwnFile& operator=(const MacroStreamOwnFile&) = delete;

  char* next_line(int options) override;
  KnobSource& source_record() override { return source_; }
  int read_error() const override { return read_error_; }

  // Closes a source still open, then opens path (a command when as_command
  // or when it holds '|'); false with errmsg set when it cannot.
  bool open_source(const char* path, bool as_command, KnobTable& table, std::string& errmsg);
  // Closes the source; the status, or -1 for a command that failed after a
  // successful parse.
  int close_source(KnobTable& table, int status);

 private:
  FILE* file_ = nullptr;
  KnobSource source_;
  KnobTable* table_ = nullptr;
  int read_error_ = 0;
};

// A text buffer: size bytes, or up to the first NUL when size is negative.
class MacroStreamBuffer : public MacroStream {
 public:
  MacroStreamBuffer(const char* text, int64_t size, KnobSource& source)
      : input_(text, size), source_(&source) {}
  char* next_line(int options) override;
  KnobSource& source_record() override { return *source_; }
  int64_t position() const { return input_.position(); }

 private:
  BufferLineInput input_;
  KnobSource* source_;
};

// A whole text split at newlines (runs of newlines are one separator, so
// empty lines are neither returned nor counted). No continuation
// processing: "#opt:lineno:N" sets the line counter to N and gives way to
// the following line.
class MacroStreamText : public MacroStream {
 public:
  char* next_line(int options) override;
  KnobSource& source_record() override { return source_; }

  // Reads every logical line of file (new comment style) into this stream;
  // with keep_line_numbers, pragmas keep the original line numbers. Returns
  // the number of lines stored.
  int read_all(FILE* file, const KnobSource& source, bool keep_line_numbers);
  void attach(const char* text, const KnobSource& source);
  void restart();

 private:
  std::string text_;
  size_t position_ = 0;
  KnobSource source_;
  std::string line_;
};

}  // namespace quarlo
