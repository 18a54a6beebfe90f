#include "quarlo_utils/config/language/macro_stream.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "quarlo_utils/config/language/knob_sources.h"
#include "quarlo_utils/config/language/logical_line_reader.h"

namespace quarlo {

namespace {
constexpr const char kLinePragma[] = "#opt:lineno:";
constexpr size_t kLinePragmaLength = sizeof kLinePragma - 1;
}  // namespace

const char* MacroStream::display_name(const KnobTable& table) {
  const size_t index = source_record().source;
  return index < table.source_names.size() ? table.source_names[index] : "";
}

// A failed read ends the stream at once: the line it cut is not whole, and
// a later read that works would join text across the gap.
char* MacroStreamYourFile::next_line(int options) {
  // The error has to be kept in the stream, because each call builds a new FileLineInput whose own
  // error starts at 0.
  if (read_error_) return nullptr;
  FileLineInput input(file_);
  char* line = read_logical_line(input, 4096, options, &source_->line);
  read_error_ = input.error();
  return read_error_ ? nullptr : line;
}

MacroStreamOwnFile::~MacroStreamOwnFile() {
  if (file_ && table_) close_source(*table_, 0);
}

char* MacroStreamOwnFile::next_line(int options) {
  if (!file_ || read_error_) return nullptr;
  FileLineInput input(file_);
  char* line = read_logical_line(input, 4096, options, &source_.line);
  read_error_ = input.error();
  return read_error_ ? nullptr : line;
}

bool MacroStreamOwnFile::open_source(const char* path, bool as_command, KnobTable& table,
                                     std::string& errmsg) {
  if (file_ && table_) close_source(*table_, 0);
  table_ = &table;
  read_error_ = 0;
  file_ = open_knob_source(source_, path, as_command, table, errmsg);
  return file_ != nullptr;
}

int MacroStreamOwnFile::close_source(KnobTable& table, int status) {
  // Clearing file_ before the close keeps the destructor or a later open_source from closing the
  // same file twice.
  FILE* file = file_;
  file_ = nullptr;
  return close_knob_source(file, source_, table, status);
}

char* MacroStreamBuffer::next_line(int options) {
  return read_logical_line(input_, 4096, options, &source_->line);
}

char* MacroStreamText::next_line(int /*options*/) {
  for (;;) {
    while (position_ < text_.size() && text_[position_] == '\n') ++position_;
    if (position_ >= text_.size()) return nullptr;
    size_t end = text_.find('\n', position_);
    if (end == std::string::npos) end = text_.size();
    line_.assign(text_, position_, end - position_);
    position_ = end;
    ++source_.line;
    if (line_.compare(0, kLinePragmaLength, kLinePragma) == 0) {
      source_.line = atoi(line_.c_str() + kLinePragmaLength);
      continue;
    }
    return line_.data();
  }
}

int MacroStreamText::read_all(FILE* file, const KnobSource& source, bool keep_line_numbers) {
  std::vector<std::string> lines;
  int counter = source.line;
  auto line_pragma = [&counter]() { return std::string(kLinePragma) + std::to_string(counter); };
  if (keep_line_numbers && counter != 0) lines.push_back(line_pragma());
  for (;;) {
    const int before = counter;
    // The 0 is even and so selects the new comment style here, although LINE_OLD_COMMENTS is also
    // 0.
    const char* line = config_read_line(file, &counter, 0);
    if (!line) break;
    if (*line) lines.emplace_back(line);
    // An empty line is lost in the joined text, so it needs a pragma too.
    if (keep_line_numbers && (counter - before > 1 || !*line)) lines.push_back(line_pragma());
  }
  std::string joined;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) joined += '\n';
    joined += lines[i];
  }
  attach(joined.c_str(), source);
  restart();
  return static_cast<int>(lines.size());
}

void MacroStreamText::attach(const char* text, const KnobSource& source) {
  text_ = text ? text : "";
  source_ = source;
  position_ = 0;
}

void MacroStreamText::restart() {
  position_ = 0;
  source_.line = 0;
}

}  // namespace quarlo
