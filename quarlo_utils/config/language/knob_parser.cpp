/*
 * Parses a configuration source or submit file into the knob table. StreamParser::run fetches
 * lines until one ends the parse; handle_line deals with comments, here-documents and
 * conditionals, and handle_statement splits what remains into name, operator and value, tries it
 * as a keyword statement and otherwise stores it. An include comes back through parse_knob_stream
 * with a greater depth. A step that returns false has set result_ first. A non-null handler
 * selects submit rules, where lines that are no plain assignment go to the handler.
 */
#include "quarlo_utils/config/language/knob_parser.h"
#include "quarlo_utils/strings/shown_text.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "quarlo_utils/config/expansion/knob_references.h"
#include "quarlo_utils/config/expansion/macro_expansion.h"
#include "quarlo_utils/config/language/knob_errors.h"
#include "quarlo_utils/config/language/logical_line_reader.h"
#include "quarlo_utils/config/language/macro_stream.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/strings/ascii_compare.h"
#include "quarlo_utils/strings/stl_string_utils.h"

namespace quarlo {

namespace {

constexpr uint32_t kConfigVerbose = D_CONFIG | 0x100;

// Only the very first character is checked for '#'; a blank line may hold any white space.
bool is_comment_or_blank(const char* line) {
  if (line[0] == '#') return true;
  for (const char* p = line; *p; ++p) {
    if (!is_blank(*p)) return false;
  }
  return true;
}

// A line of a source is shown in a message up to a line's worth.
constexpr size_t kShownLine = 80;

// The first reference ('$(' or '$NAME(') whose parentheses the text never
// closes, or null. Such text is no reference and is kept as it stands, which
// is seldom what its writer meant. A "$$(" reference is left to its later
// expansion.
const char* unclosed_reference(const char* text) {
  // In "$(A) $(B" the first reference closes, so the result points at "$(B".
  for (const char* dollar = std::strchr(text, '$'); dollar; dollar = std::strchr(dollar + 1, '$')) {
    // Skips both characters of a "$$" pair, whichever of them the search stands on.
    if (dollar[1] == '$' || (dollar > text && dollar[-1] == '$')) continue;
    const char* open = dollar + 1;
    while (std::isalnum(static_cast<unsigned char>(*open)) || *open == '_') ++open;
    if (*open != '(') continue;
    // Nested parentheses are counted, so in "$(A:$(B)" the inner ')' only brings the depth back to
    // 1 and the outer reference is found unclosed.
    int depth = 0;
    const char* c = open;
    for (; *c; ++c) {
      if (*c == '(') ++depth;
      if (*c == ')' && --depth == 0) break;
    }
    if (!*c) return dollar;
  }
  return nullptr;
}

// The expansion functions' results are released with free, so the default delete of unique_ptr
// must not be used on them.
struct MallocText {
  void operator()(char* p) const { free(p); }
};
using OwnedText = std::unique_ptr<char, MallocText>;

// One parse of one source.
class StreamParser {
 public:
  StreamParser(MacroStream& stream, KnobTable& table, unsigned options, KnobLookupContext& context,
               std::string& errmsg, int depth, const KnobLineHandler* handler)
      : stream_(stream),
        table_(table),
        options_(options),
        context_(context),
        errmsg_(errmsg),
        depth_(depth),
        handler_(handler) {
    reader_options_ =
        (table.option_bits & KNOB_TABLE_OLD_COMMENTS) ? LINE_OLD_COMMENTS : LINE_NEW_COMMENTS;
    strictness_ = (table.option_bits & KNOB_TABLE_WARN_COLON) ? 1 : 0;
  }

  int run();

 private:
  // Each returns true to go on with the next line, false to end the parse
  // with result_.
  bool handle_line(std::string line);
  bool handle_pragma(const std::string& line);
  bool handle_statement(const std::string& line);
  bool pass_to_handler(const std::string& line);
  bool store(const std::string& raw_name, const std::string& op, const std::string& value);
  bool colon_assignment(const std::string& name, const std::string& value);
  bool no_operator(const std::string& line);
  void warn_unclosed_reference(const std::string& value);
  void close_here_document();

  const char* source_name() { return stream_.display_name(table_); }
  int line_number() { return stream_.source_record().line; }
  const char* source_kind() const { return handler_ ? "Submit file" : "Config source"; }

  MacroStream& stream_;
  KnobTable& table_;
  unsigned options_;
  KnobLookupContext& context_;
  std::string& errmsg_;
  int depth_;
  const KnobLineHandler* handler_;

  int reader_options_;
  // How ':' used as an assignment is treated: 0 accepts it silently, 1 warns, 2 makes it an error.
  int strictness_;
  // Meaningful only after a step has returned false; run returns 0 by itself when the lines simply
  // end.
  int result_ = 0;
  // Belongs to one source, so an 'if' must be closed in the source that opened it.
  ConditionalState conditions_;
  bool in_here_document_ = false;
  std::string here_name_;
  std::string here_tag_;
  std::string here_text_;
  // Puts the newline between lines and not after the last one: lines a and b are stored as "a\nb".
  bool here_has_lines_ = false;
};

// Returns 0 when every line was handled, or the status of the line that ended the parse. After the
// last line it checks for a read error, an open here-document and an open 'if', in that order.
// Settings stored before a failure are not taken back.
int StreamParser::run() {
  bool any_line = false;
  while (const char* line = stream_.next_line(reader_options_)) {
    any_line = true;
    if (!handle_line(line)) return result_;
  }
  // A failed read is no end of the file: what was read is not the whole
  // configuration (its ALLOW or DENY lines may be in the part not read).
  if (const int error = stream_.read_error()) {
    report_knob_error(table_, stderr, -1, nullptr, "Error \"%s\", Line %d: \n", source_name(),
                      line_number());
    // The report above gives only the place; the reason goes to the caller in errmsg_.
    errmsg_ = std::string("cannot read the rest of ") + source_name() + ": " + strerror(error);
    return -1;
  }
  if (in_here_document_) {
    report_knob_error(table_, stderr, -1, nullptr,
                      "Found end-of-file while scanning for '@%s' in %s\n", here_tag_.c_str(),
                      source_name());
    return -1;
  }
  if (conditions_.inside_if()) {
    report_knob_error(table_, stderr, -1, nullptr, "Error \"%s\", Line %d: \n", source_name(),
                      line_number());
    errmsg_ = "endif(s) not found before end-of-file";
    return -1;
  }
  if (!any_line) {
    // An empty source is only worth a warning; the parse still succeeds.
    dprintf(D_ALWAYS | D_VERBOSE, "WARNING: %s is empty: %s\n", source_kind(), source_name());
  }
  return 0;
}

bool StreamParser::handle_pragma(const std::string& line) {
  if (!(table_.option_bits & KNOB_TABLE_PRAGMAS)) return true;
  if (stricmp_ascii(line.c_str(), "#opt:oldcomment") == 0) {
    reader_options_ = LINE_OLD_COMMENTS;
  } else if (stricmp_ascii(line.c_str(), "#opt:newcomment") == 0) {
    reader_options_ = LINE_NEW_COMMENTS;
  } else if (stricmp_ascii(line.c_str(), "#opt:strict") == 0) {
    strictness_ = 2;
  }
  return true;
}

// Stores the collected text under the name saved when the here-document was opened, with
// references to that knob itself expanded first.
void StreamParser::close_here_document() {
  in_here_document_ = false;
  OwnedText value(expand_self_references(here_text_.c_str(), here_name_.c_str(), table_, context_));
  insert_knob(here_name_.c_str(), value.get(), table_, stream_.source_record(), context_, true);
}

// Sorts one line by a fixed order of tests, so each test can rely on the earlier ones having
// failed.
bool StreamParser::handle_line(std::string line) {
  // Runs before the here-document test, so blank lines and lines starting with '#' do not become
  // part of a here-document's text.
  if (is_comment_or_blank(line.c_str())) return handle_pragma(line);

  if (in_here_document_) {
    // The closing line must be '@' and the tag, with nothing after it.
    if (line[0] == '@' && line.compare(1, std::string::npos, here_tag_) == 0) {
      close_here_document();
    } else {
      if (here_has_lines_) here_text_ += '\n';
      here_text_ += line;
      here_has_lines_ = true;
    }
    return true;
  }

  if (line[0] == ':') {
    // In ":if x" the 'f' is at index 2, so index 3 must be a blank or the end; this keeps a name
    // such as ":iffy" from being taken for an 'if'. The index is read only after "if" has matched.
    const bool before_if =
        strnicmp_ascii(line.c_str() + 1, "if", 2) == 0 && (line[3] == '\0' || is_blank(line[3]));
    if (conditions_.inside_if() || before_if) line.erase(0, 1);
  }

  std::string condition_error;
  // Asked before the active test, because elif, else, endif and nested ifs have to be followed
  // inside a skipped branch too. A true return means the line was a conditional, even an invalid
  // one.
  if (conditions_.process(line.c_str(), condition_error, table_, context_)) {
    if (!condition_error.empty()) {
      dprintf(D_CONFIG | D_FAILURE, "Parse_config if error: '%s' line: %s\n",
              condition_error.c_str(), line.c_str());
      errmsg_ = condition_error;
      result_ = -1;
      return false;
    }
    dprintf(kConfigVerbose, "config %s:%lld,%lld,%lld line: %s\n", line.c_str(),
            static_cast<long long>(conditions_.level_bit),
            static_cast<long long>(conditions_.taken),
            static_cast<long long>(conditions_.ever_taken), line.c_str());
    return true;
  }
  if (!conditions_.is_active()) {
    dprintf(kConfigVerbose, "config if(%lld,%lld,%lld) ignoring: %s\n",
            static_cast<long long>(conditions_.level_bit),
            static_cast<long long>(conditions_.taken),
            static_cast<long long>(conditions_.ever_taken), line.c_str());
    return true;
  }
  return handle_statement(line);
}

// Lets the handler judge the whole line: 0 goes on, -1 is reported here with a default reason if
// none was given, and any other status ends the parse without a report and is returned as it is.
bool StreamParser::pass_to_handler(const std::string& line) {
  const int status =
      handler_->handle(handler_->user, stream_.source_record(), table_, line.c_str(), errmsg_);
  if (status == 0) return true;
  if (status == -1) {
    if (errmsg_.empty()) errmsg_ = "invalid queue statement.";
    report_knob_error(table_, stderr, -1, nullptr, "Error \"%s\", Line %d: cannot parse: %s\n",
                      source_name(), line_number(), line.c_str());
  }
  result_ = status;
  return false;
}

bool StreamParser::handle_statement(const std::string& line) {
  const char* text = line.c_str();
  size_t name_end = 0;
  while (text[name_end] && !is_blank(text[name_end]) && text[name_end] != '=' &&
         text[name_end] != ':') {
    ++name_end;
  }
  // The line is a single word with no operator. Submit files pass it to the handler; a
  // configuration skips it when it starts with '[' and otherwise rejects it.
  if (!text[name_end]) {
    if (handler_) return pass_to_handler(line);
    if (text[0] == '[') return true;
    return no_operator(line);
  }
  std::string name(text, name_end);
  std::string op;
  std::string keyword_text;
  size_t at = name_end;
  if (text[at] == '=' || text[at] == ':') {
    op.assign(1, text[at]);
    ++at;
  } else {
    // Looks for the first operator after the name and keeps what lies between as keyword text.
    // "include command into f : cmd" gives the name include, the keyword text "command into f" and
    // the value "cmd".
    size_t k = at;
    for (; text[k]; ++k) {
      if (text[k] == ':' || text[k] == '=') {
        op.assign(1, text[k]);
        break;
      }
      // The '@' comes before its '=', so "@=" is recognised before the '=' could match on its own.
      if (text[k] == '@' && text[k + 1] == '=') {
        op = "@=";
        break;
      }
    }
    if (op.empty()) {
      if (handler_) return pass_to_handler(line);
      return no_operator(line);
    }
    keyword_text = trimmed_whitespace(std::string(text + at, k - at));
    at = k + op.size();
  }
  while (text[at] && is_blank(text[at])) ++at;
  std::string value(text + at);

  // Points into the local strings above and is valid only while they are alive and unchanged.
  const KnobStatement statement{name.c_str(), keyword_text.c_str(), op.c_str(), value.c_str()};
  int keyword_result = 0;
  if (run_keyword_statement(stream_, statement, table_, options_, context_, errmsg_, depth_,
                            handler_, &keyword_result)) {
    result_ = keyword_result;
    // A keyword result of 0 or more continues with the next line; a negative one ends the parse
    // with that status.
    return keyword_result >= 0;
  }

  if (handler_) {
    // Extra words before the operator, a ':' operator or the name queue mean this is no plain
    // submit assignment, so the handler gets the line as it was.
    if (!keyword_text.empty() || (op != "=" && op != "@=") ||
        stricmp_ascii(name.c_str(), "queue") == 0) {
      return pass_to_handler(line);
    }
    // "+Foo = 1" is stored as MY.Foo with the value 1, and "-Foo = 1" as MY.Foo with an empty
    // value.
    if (op == "=" && (name[0] == '+' || name[0] == '-')) {
      if (name[0] == '-') value.clear();
      name = "MY." + name.substr(1);
    }
  } else if (op == ":") {
    if (!colon_assignment(name, value)) return false;
    // Once accepted, ':' is stored exactly as '=' would be.
    op.assign(1, '=');
  }
  return store(name, op, value);
}

// The parse ends here; the caller's report of the line gets the text and
// what is wrong with it, on a line of its own.
bool StreamParser::no_operator(const std::string& line) {
  // Built apart and then moved in: the line may be the caller's message
  // itself, and g++ 12's optimiser takes a copy into it for an overlap.
  std::string message = "\"";
  message += shown_text(line.c_str(), kShownLine);
  message += "\" has no '=' or ':'; a setting is written NAME = VALUE";
  errmsg_ = std::move(message);
  result_ = -1;
  return false;
}

// Only warns; the value is stored with the unclosed text in it.
void StreamParser::warn_unclosed_reference(const std::string& value) {
  const char* unclosed = unclosed_reference(value.c_str());
  if (!unclosed) return;
  dprintf(D_ALWAYS,
          "WARNING: %s \"%s\", Line %d: the reference \"%s\" has no closing ')'; it is kept "
          "as text\n",
          source_kind(), source_name(), line_number(), shown_text(unclosed, kShownLine).c_str());
}

// Applies the strictness to a ':' assignment. False means it was refused and the parse ends.
bool StreamParser::colon_assignment(const std::string& name, const std::string& value) {
  static const char kObsolete[] =
      "%s \"%s\", Line %d: obsolete use of ':' for parameter assignment at %s : %s\n";
  if (stricmp_ascii(name.c_str(), "RunBenchmarks") == 0) {
    if (strictness_ < 2) {
      // Below strict mode, a RunBenchmarks line with ':' also turns off the warnings for later ':'
      // lines of this source. In strict mode the line is only warned about, where other names are
      // refused.
      strictness_ = 0;
    } else {
      report_knob_error(table_, stderr, 0, nullptr, kObsolete, "Warning", source_name(),
                        line_number(), name.c_str(), value.c_str());
    }
    return true;
  }
  if (strictness_ == 1) {
    report_knob_error(table_, stderr, 0, nullptr, kObsolete, "Warning", source_name(),
                      line_number(), name.c_str(), value.c_str());
  } else if (strictness_ >= 2) {
    report_knob_error(table_, stderr, -1, nullptr, kObsolete, "Error", source_name(), line_number(),
                      name.c_str(), value.c_str());
    result_ = -1;
    return false;
  }
  return true;
}

bool StreamParser::store(const std::string& raw_name, const std::string& op,
                         const std::string& value) {
  // The name may itself hold references, so it is checked only after expansion.
  OwnedText name(expand_knob_text(raw_name.c_str(), table_, context_));
  if (!is_knob_name(name.get())) {
    report_knob_error(table_, stderr, -1, nullptr,
                      "Error \"%s\", Line %d: Illegal Identifier: <%s>\n", source_name(),
                      line_number(), name ? name.get() : "(null)");
    result_ = -1;
    return false;
  }
  if (op == "@=") {
    // A here-document stores nothing yet: the value is the closing tag, and handle_line collects
    // the text until that tag appears.
    in_here_document_ = true;
    here_name_ = name.get();
    here_tag_ = value;
    here_text_.clear();
    here_has_lines_ = false;
    return true;
  }
  if (op != ":" && op != "=") {
    report_knob_error(table_, stderr, -1, nullptr,
                      "Error \"%s\", Line %d: Syntax Error, missing : or =\n", source_name(),
                      line_number());
    result_ = -1;
    return false;
  }
  if (!handler_) warn_unclosed_reference(value);
  // Unless full expansion is asked for, only references to the knob itself are replaced. With A
  // set to 1, "A = $(A) x" stores "1 x" instead of a value that refers to itself; other references
  // stay in the text.
  OwnedText expanded((options_ & KNOB_PARSE_EXPAND_FULLY)
                         ? expand_knob_text(value.c_str(), table_, context_)
                         : expand_self_references(value.c_str(), name.get(), table_, context_));
  insert_knob(name.get(), expanded.get(), table_, stream_.source_record(), context_, false);
  return true;
}

}  // namespace

int parse_knob_stream(MacroStream& stream, KnobTable& table, unsigned options,
                      KnobLookupContext& context, std::string& errmsg, int depth,
                      const KnobLineHandler* handler) {
  StreamParser parser(stream, table, options, context, errmsg, depth, handler);
  return parser.run();
}

}  // namespace quarlo
