#include "quarlo_utils/records/text/compat_jovalin_file_reader.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "jovalin/text_forms/json_parse.h"
#include "jovalin/text_forms/lexer.h"
#include "jovalin/text_forms/parser.h"
#include "jovalin/text_forms/xml_parse.h"
#include "jovalin/values/value.h"
#include "quarlo_utils/errors/except.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/strings/shown_text.h"
#include "quarlo_utils/strings/stl_string_utils.h"

namespace quarlo {

using jovalin::Jovalin;

namespace {

constexpr const char kXmlDeclarationLine[] = "<?xml version=\"1.0\"?>\n";

bool is_blank_or_tab(char c) { return c == ' ' || c == '\t'; }

// The first character that is not a blank or tab is '#' or a line end.
bool is_comment_or_blank_line(const std::string& line) {
  for (char c : line) {
    if (is_blank_or_tab(c)) continue;
    return c == '#' || c == '\n';
  }
  return false;
}

// A failed read is never reported as 0: an errno of 0 becomes EIO.
int read_failure_errno() { return errno != 0 ? errno : EIO; }

// A last line without its newline: the writer has not finished it yet.
bool line_is_cut(const std::string& line) { return !line.empty() && line.back() != '\n'; }

// A record cut off by the end of the file is no record yet: the file goes
// back to where the record began, so a reader that follows a file being
// appended to reads it whole on a later try. A stream that cannot seek just
// drops it.
void rewind_cut_record(FILE* file, long start) {
  std::clearerr(file);
  if (start >= 0) std::fseek(file, start, SEEK_SET);
}

// read_line_into, counting the line for the policy's messages.
bool read_counted_line(std::string& line, FILE* file, JovalinFileParseHelper* policy) {
  if (!read_line_into(line, file, false)) return false;
  if (policy != nullptr) policy->setLineNumber(policy->lineNumber() + 1);
  return true;
}

// Why a long-form line is refused before it is parsed; empty when it is
// not. The writer writes a name bare, so a name that is not an attribute
// name ('#B' after a leading carriage return, a name with a blank or a
// byte above ASCII) would not read back as itself; a NUL byte would cut the
// line short where it is parsed.
std::string long_form_refusal(const std::string& line) {
  if (line.find('\0') != std::string::npos) return "the line holds a NUL byte";
  std::string name;
  const char* value = nullptr;
  if (!split_attr_assignment(line.c_str(), name, &value)) return "";
  if (check_attr_name_chars(name.c_str())) return "";
  // Appended piece by piece: g++ 12 at -O3 takes `"'" + temporary` for
  // an overlapping copy (-Wrestrict).
  std::string why = "'";
  why += shown_text(name, 64);
  why += "' is not an attribute name";
  return why;
}

// Says which file and line were refused, and why. Without a policy the
// line is counted from where this read began.
void log_refused_line(const JovalinFileParseHelper* policy, int line_in_read,
                      const std::string& why) {
  const bool named = policy != nullptr && !policy->sourceName().empty();
  const std::string file = named ? shown_text(policy->sourceName(), 256) : "record file";
  const int number = policy != nullptr ? policy->lineNumber() : line_in_read;
  dprintf(D_ALWAYS, "%s, line %d: %s\n", file.c_str(), number, why.c_str());
}

}  // namespace

// ---- the policy ------------------------------------------------------------

QuarloJovalinFileParseHelper::QuarloJovalinFileParseHelper(std::string delimiter, int parse_type)
    : delimiter_(std::move(delimiter)),
      parse_type_(parse_type),
      blank_line_delimiter_(delimiter_.size() == 1 && delimiter_[0] == '\n') {}

QuarloJovalinFileParseHelper::~QuarloJovalinFileParseHelper() {
  delete xml_parser_;
  delete json_parser_;
  delete new_parser_;
}

bool QuarloJovalinFileParseHelper::lineIsDelimiter(const std::string& line) const {
  if (blank_line_delimiter_) {
    for (char c : line) {
      if (!std::isspace(static_cast<unsigned char>(c))) return false;
    }
    return true;
  }
  if (delimiter_.empty()) return false;
  return line.compare(0, delimiter_.size(), delimiter_) == 0;
}

int QuarloJovalinFileParseHelper::classifyLine(const std::string& line, Jovalin&, FILE*) {
  if (lineIsDelimiter(line)) return 2;
  if (line.empty()) return 1;
  return is_comment_or_blank_line(line) ? 0 : 1;
}

int QuarloJovalinFileParseHelper::onParseError(std::string& line, Jovalin&, FILE* file) {
  if (parse_type_ >= JOVALIN_FILE_XML && parse_type_ <= JOVALIN_FILE_NEW) return -1;
  dprintf(D_ALWAYS, "failed to create jovalin; bad expr = '%s'\n", line.c_str());
  // Skip the rest of the bad record, so the next read starts after its
  // delimiter.
  line = "NotADelim=1";
  while (!lineIsDelimiter(line)) {
    if (std::feof(file)) break;
    if (!read_counted_line(line, file, this)) break;
  }
  return -1;
}

int QuarloJovalinFileParseHelper::countOf(const Jovalin& record) {
  const int n = static_cast<int>(record.size());
  return n > 0 ? n : kPreParseEmptyRecord;
}

int QuarloJovalinFileParseHelper::parseXmlRecord(Jovalin& record, FILE* file) {
  if (xml_parser_ == nullptr) xml_parser_ = new jovalin::JovalinXMLParser();
  const long start = std::ftell(file);
  const bool parsed = xml_parser_->ParseRecordFileInto(file, record);
  // The parser ends a record at the end of the input too; only one that
  // reached its closing tag (read no further than its '>') is whole. The
  // next try starts afresh, where the record began.
  if (std::feof(file)) {
    record.RemoveAll();
    rewind_cut_record(file, start);
    delete xml_parser_;
    xml_parser_ = nullptr;
    return kPreParseEndOfFile;
  }
  return parsed ? countOf(record) : -1;
}

int QuarloJovalinFileParseHelper::parseOneListedRecord(Jovalin& record, FILE* file) {
  if (parse_type_ == JOVALIN_FILE_JSON) {
    if (json_parser_ == nullptr) json_parser_ = new jovalin::JovalinJsonParser();
    return json_parser_->ParseRecordFileInto(file, record) ? 1 : 0;
  }
  if (new_parser_ == nullptr) new_parser_ = new jovalin::JovalinParser();
  return new_parser_->ParseRecordFileInto(file, record) ? 1 : 0;
}

int QuarloJovalinFileParseHelper::lastListToken() const {
  if (parse_type_ == JOVALIN_FILE_JSON) return json_parser_->LastTokenKind();
  return new_parser_->LastTokenKind();
}

int QuarloJovalinFileParseHelper::parseListedRecord(Jovalin& record, FILE* file) {
  const bool json = parse_type_ == JOVALIN_FILE_JSON;
  const int opener = json ? jovalin::LEX_OPEN_BOX : jovalin::LEX_OPEN_BRACE;
  const int closer = json ? jovalin::LEX_CLOSE_BOX : jovalin::LEX_CLOSE_BRACE;

  if (parseOneListedRecord(record, file)) return countOf(record);
  // The failed parse stopped at a token of the list around the records:
  // step over it and read the record again.
  const int token = lastListToken();
  if (!in_list_ && token == opener) {
    in_list_ = true;
  } else if (in_list_ && token == jovalin::LEX_COMMA) {
    // between two records
  } else if (in_list_ && token == closer) {
    in_list_ = false;
  } else {
    return std::feof(file) ? kPreParseEndOfFile : -1;
  }
  if (parseOneListedRecord(record, file)) return countOf(record);
  return std::feof(file) ? kPreParseEndOfFile : -1;
}

int QuarloJovalinFileParseHelper::detectForm(Jovalin& record, FILE* file, bool& line_cached,
                                             std::string& line) {
  for (;;) {
    if (!read_counted_line(line, file, this)) {
      return std::feof(file) ? kPreParseEndOfFile : -1;
    }
    if (classifyLine(line, record, file) == 1) break;
  }
  if (line == kXmlDeclarationLine) {
    parse_type_ = JOVALIN_FILE_XML;
    return parseXmlRecord(record, file);
  }
  if (line == "{\n" || line == "[\n") {
    // A list opener alone on its line: a list of records when the next
    // character opens a record. Otherwise the character goes back and the
    // line is read as a (bad) long-form line.
    const int record_opener = line == "{\n" ? '[' : '{';
    const int c = std::fgetc(file);
    if (c != EOF) std::ungetc(c, file);
    if (c == record_opener) {
      in_list_ = true;
      parse_type_ = line == "{\n" ? JOVALIN_FILE_NEW : JOVALIN_FILE_JSON;
      return parseListedRecord(record, file);
    }
  }
  parse_type_ = JOVALIN_FILE_LONG;
  line_cached = true;
  return 0;
}

int QuarloJovalinFileParseHelper::preParse(Jovalin& record, FILE* file, bool& line_cached,
                                           std::string& line) {
  line_cached = false;
  switch (parse_type_) {
    case JOVALIN_FILE_XML: return parseXmlRecord(record, file);
    case JOVALIN_FILE_JSON:
    case JOVALIN_FILE_NEW: return parseListedRecord(record, file);
    case JOVALIN_FILE_AUTO: return detectForm(record, file, line_cached, line);
    default: return 0;
  }
}

// ---- the line loop -----------------------------------------------------------

int read_jovalin_from_file(FILE* file, Jovalin& record, bool& is_eof, int& error,
                           JovalinFileParseHelper* policy) {
  int count = 0;
  std::string line;
  bool have_line = false;
  const long start = std::ftell(file);
  const int start_line = policy != nullptr ? policy->lineNumber() : 0;
  int lines_in_read = 0;
  std::vector<std::string> inserted;  // taken out again when the record is cut
  auto cut_record = [&] {
    for (const std::string& name : inserted) record.DeleteAttr(name);
    rewind_cut_record(file, start);
    if (policy != nullptr) policy->setLineNumber(start_line);
    error = 0;
    is_eof = true;
    return 0;
  };

  if (policy != nullptr) {
    bool line_cached = false;
    const int pre = policy->preParse(record, file, line_cached, line);
    if (pre > 0) {
      error = 0;
      is_eof = false;
      return pre;
    }
    if (pre == JovalinFileParseHelper::kPreParseEndOfFile) {
      error = 0;
      is_eof = true;
      return 0;
    }
    if (pre == JovalinFileParseHelper::kPreParseEmptyRecord) {
      error = 0;
      is_eof = std::feof(file) != 0;
      return 0;
    }
    if (pre < 0) {
      is_eof = std::feof(file) != 0;
      error = pre;
      return policy->onParseError(line, record, file);
    }
    have_line = line_cached && !line.empty();
  }

  for (;;) {
    if (!have_line) {
      errno = 0;
      if (!read_counted_line(line, file, policy)) {
        is_eof = std::feof(file) != 0;
        error = is_eof ? 0 : read_failure_errno();
        return count;
      }
      ++lines_in_read;
      if (policy != nullptr) {
        const int kind = policy->classifyLine(line, record, file);
        if (kind == 0) continue;
        if (kind != 1) {
          error = kind < 0 ? kind : 0;
          is_eof = std::feof(file) != 0;
          return count;
        }
      } else if (is_comment_or_blank_line(line)) {
        continue;
      }
    }
    have_line = false;
    if (line_is_cut(line)) return cut_record();

    const std::string refusal = long_form_refusal(line);
    if (!refusal.empty()) log_refused_line(policy, lines_in_read, refusal);
    if (refusal.empty() && insert_attr_line(record, line.c_str(), true)) {
      ++count;
      std::string name;
      const char* value = nullptr;
      if (split_attr_assignment(line.c_str(), name, &value)) inserted.push_back(name);
      continue;
    }
    if (policy == nullptr) {
      error = -1;
      is_eof = std::feof(file) != 0;
      return count;
    }
    int verdict = policy->onParseError(line, record, file);
    if (verdict == 1) {
      if (insert_attr_line(record, line.c_str(), true)) {
        ++count;
        continue;
      }
      verdict = policy->onParseError(line, record, file);
      if (verdict == 1) verdict = -1;  // a second rewrite is not tried
    }
    if (verdict == 0) continue;
    error = verdict < 0 ? verdict : 0;
    is_eof = std::feof(file) != 0;
    return count;
  }
}

int read_jovalin_delimited(FILE* file, Jovalin& record, std::string delimiter, int& is_eof,
                           int& error, int& empty, const char* source_name) {
  QuarloJovalinFileParseHelper policy(std::move(delimiter), JOVALIN_FILE_LONG);
  if (source_name != nullptr) policy.setSourceName(source_name);
  bool at_end = false;
  const int result = read_jovalin_from_file(file, record, at_end, error, &policy);
  is_eof = at_end ? 1 : 0;
  empty = result <= 0 ? 1 : 0;
  return result;
}

// ---- the iterator ------------------------------------------------------------

JovalinFileIterator::~JovalinFileIterator() { dropPolicy(); }

void JovalinFileIterator::dropPolicy() {
  if (owns_policy_) delete policy_;
  policy_ = nullptr;
  owns_policy_ = false;
}

bool JovalinFileIterator::begin(FILE* file, bool close_at_eof, JovalinFileParseHelper& policy) {
  dropPolicy();
  policy_ = &policy;
  file_ = file;
  close_at_eof_ = close_at_eof;
  error_ = 0;
  at_eof_ = false;
  return true;
}

bool JovalinFileIterator::begin(FILE* file, bool close_at_eof, int parse_type) {
  dropPolicy();
  policy_ = new QuarloJovalinFileParseHelper("\n", parse_type);
  owns_policy_ = true;
  file_ = file;
  close_at_eof_ = close_at_eof;
  error_ = 0;
  at_eof_ = false;
  return true;
}

int JovalinFileIterator::getParseType() const {
  return policy_ != nullptr ? policy_->getParseType() : -1;
}

int JovalinFileIterator::next(Jovalin& record, bool merge) {
  if (!merge) record.RemoveAll();
  if (at_eof_) return 0;
  if (file_ == nullptr) {
    error_ = -1;
    return -1;
  }
  const int count = read_jovalin_from_file(file_, record, at_eof_, error_, policy_);
  // The file is closed as soon as its end is reached, also when the last
  // record ends there: no later call would come back to close it.
  if (at_eof_ && close_at_eof_ && file_ != nullptr) {
    std::fclose(file_);
    file_ = nullptr;
  }
  if (count > 0) return count;
  if (at_eof_) return 0;
  // A failed read leaves errno in error; the caller sees it as a failure.
  if (error_ > 0) error_ = -error_;
  return error_ < 0 ? error_ : 0;
}

Jovalin* JovalinFileIterator::nextMatching(jovalin::ExprTree* constraint) {
  if (at_eof_) return nullptr;
  do {
    std::unique_ptr<Jovalin> record(new Jovalin());
    const int count = next(*record, true);
    bool matches = false;
    if (count >= 1 && error_ >= 0) {
      matches = true;
      if (constraint != nullptr) {
        jovalin::Value value;
        if (record->ComputeExpr(constraint, value)) {
          bool truth = false;
          matches = value.TruthOf(truth) && truth;
        }
      }
    }
    if (matches) return record.release();
  } while (!at_eof_ && error_ >= 0);
  return nullptr;
}

// ---- attribute lines ---------------------------------------------------------

bool split_attr_assignment(const char* text, std::string& name, const char** value) {
  if (text == nullptr) return false;
  while (*text && std::isspace(static_cast<unsigned char>(*text))) ++text;
  const char* equals = std::strchr(text, '=');
  if (equals == nullptr) return false;
  const char* name_end = equals;
  while (name_end > text && name_end[-1] == ' ') --name_end;
  name.assign(text, static_cast<size_t>(name_end - text));
  const char* rest = equals + 1;
  while (*rest == ' ') ++rest;
  if (value != nullptr) *value = rest;
  return !name.empty();
}

bool insert_attr_line(Jovalin& record, const char* line, bool use_cache) {
  std::string name;
  const char* rest = nullptr;
  if (!split_attr_assignment(line, name, &rest)) return false;
  if (use_cache) return record.InsertExprText(name, std::string(rest), false);
  jovalin::ExprTree* tree = jovalin::ParseOldSyntaxValue(rest, false);
  if (tree == nullptr) return false;
  if (record.InsertExpr(name, tree)) return true;
  delete tree;
  return false;
}

bool parse_jovalin_text_lines(const char* text, Jovalin& record) {
  record.RemoveAll();
  if (text == nullptr) return true;
  std::string line;
  line.reserve(std::strlen(text) + 1);
  const char* p = text;
  for (;;) {
    while (*p && std::isspace(static_cast<unsigned char>(*p))) ++p;
    if (*p == '\0') return true;
    const char* end = std::strchr(p, '\n');
    if (end == nullptr) end = p + std::strlen(p);
    line.assign(p, static_cast<size_t>(end - p));
    p = *end ? end + 1 : end;
    if (!insert_attr_line(record, line.c_str(), true)) {
      dprintf(D_ALWAYS, "Failed to parse Jovalin expression: '%s'\n", line.c_str());
      return false;
    }
  }
}

bool check_attr_name_chars(const char* name) {
  if (name == nullptr) return false;
  const unsigned char first = static_cast<unsigned char>(*name);
  if (!std::isalpha(first) && first != '_') return false;
  for (const char* p = name + 1; *p; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (!std::isalnum(c) && c != '_') return false;
  }
  return true;
}

bool text_has_no_line_breaks(const char* text) {
  if (text == nullptr) return true;
  return std::strpbrk(text, "\r\n") == nullptr;
}

int parse_jovalin_format_keyword(const char* text, int dflt) {
  if (text == nullptr) return dflt;
  if (std::strcmp(text, "long") == 0) return JOVALIN_FILE_LONG;
  if (std::strcmp(text, "json") == 0) return JOVALIN_FILE_JSON;
  if (std::strcmp(text, "xml") == 0) return JOVALIN_FILE_XML;
  if (std::strcmp(text, "new") == 0) return JOVALIN_FILE_NEW;
  if (std::strcmp(text, "auto") == 0) return JOVALIN_FILE_AUTO;
  return dflt;
}

}  // namespace quarlo
