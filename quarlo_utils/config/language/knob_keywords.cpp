// The keyword statements of a configuration source: include (files, command
// output, cached command output), use (metaknob templates), error and
// warning.
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "quarlo_utils/config/expansion/macro_expansion.h"
#include "quarlo_utils/config/language/knob_errors.h"
#include "quarlo_utils/config/language/knob_parser.h"
#include "quarlo_utils/config/language/knob_sources.h"
#include "quarlo_utils/config/language/knob_statements.h"
#include "quarlo_utils/config/language/macro_stream.h"
#include "quarlo_utils/config/language/metaknob_use.h"
#include "quarlo_utils/config/load/config_local_sources.h"
#include "quarlo_utils/files/opening/safe_open.h"
#include "quarlo_utils/settings/param_lookup.h"
#include "quarlo_utils/strings/ascii_compare.h"

namespace quarlo {

namespace {

// The kinds of keyword statement; none hands the line back to the parser as an ordinary setting.
enum class Keyword { none, include, use, error, warning };

Keyword keyword_of(const char* name) {
  // One leading '@' is allowed, so "@include" and "include" mean the same.
  if (*name == '@') ++name;
  if (stricmp_ascii(name, "include") == 0) return Keyword::include;
  if (stricmp_ascii(name, "use") == 0) return Keyword::use;
  if (stricmp_ascii(name, "error") == 0) return Keyword::error;
  if (stricmp_ascii(name, "warning") == 0) return Keyword::warning;
  return Keyword::none;
}

// Splits at spaces and tabs. Blank text gives an empty list, and the length test below drops the
// empty word that trailing blanks would otherwise produce.
std::vector<std::string> blank_separated_words(const char* text) {
  std::vector<std::string> words;
  const char* p = text;
  while (*p) {
    while (*p == ' ' || *p == '\t') ++p;
    const char* start = p;
    while (*p && *p != ' ' && *p != '\t') ++p;
    if (p > start) words.emplace_back(start, static_cast<size_t>(p - start));
  }
  return words;
}

// One keyword statement of one source.
class KeywordStatement {
 public:
  // Holds references to everything it is given, so an instance must not outlive the call that made
  // it.
  KeywordStatement(MacroStream& stream, const KnobStatement& statement, KnobTable& table,
                   unsigned options, KnobLookupContext& context, std::string& errmsg, int depth,
                   const KnobLineHandler* handler)
      : stream_(stream),
        statement_(statement),
        table_(table),
        options_(options),
        context_(context),
        errmsg_(errmsg),
        depth_(depth),
        handler_(handler) {}

  int include();
  int use();
  int message(bool is_error);

 private:
  const char* source_name() { return stream_.display_name(table_); }
  int line_number() { return stream_.source_record().line; }
  // Opens what the include names (a cache file, a command or a file); NULL
  // with errmsg_ set when nothing could be opened.
  FILE* open_included(KnobSource& source, const std::string& path, unsigned flags,
                      const std::string& destination);
  int parse_included(FILE* file, KnobSource& source, const std::string& path, int new_depth,
                     bool from_cache);

  MacroStream& stream_;
  const KnobStatement& statement_;
  KnobTable& table_;
  unsigned options_;
  KnobLookupContext& context_;
  // Carries the reason from the opening or parsing step to the report, and is cleared once
  // reported.
  std::string& errmsg_;
  int depth_;
  // When set, it is passed on to included sources, selects the "Submit file" wording and keeps
  // them out of the local source list.
  const KnobLineHandler* handler_;
};

// Reports the expanded text. An error returns a negative code, which ends the parse, while a
// warning returns 0 and parsing goes on.
int KeywordStatement::message(bool is_error) {
  OwnedCString text(expand_knob_text(statement_.value, table_, context_));
  int code = 0;
  if (is_error) {
    // The text between the keyword and ':' is the code, forced to be negative: "5" and "-5" both
    // give -5, and no number or 0 gives -1.
    code = atoi(statement_.keyword_text);
    if (code > 0) code = -code;
    if (code == 0) code = -1;
  }
  report_knob_error(table_, stderr, code, handler_ ? "Submit file" : "Config source",
                    "%s \"%s\", Line %d: %s\n", is_error ? "Error" : "Warning", source_name(),
                    line_number(), text.get());
  return code;
}

// Expands the category here but passes the value on as written. A negative result is reported with
// the line of the 'use' statement and then returned, which stops the parse.
int KeywordStatement::use() {
  OwnedCString category(expand_knob_text(statement_.keyword_text, table_, context_));
  KnobSource& source = stream_.source_record();
  const int result =
      apply_use_statement(source, 1, category.get(), statement_.value, table_, context_);
  if (result < 0) {
    report_knob_error(table_, stderr, result, nullptr, "Error \"%s\", Line %d: at use %s:%s\n",
                      source_name(), line_number(), category.get(), statement_.value);
  }
  return result;
}

// Chooses among three ways to get a readable FILE: the source directly, an existing cache file, or
// a new copy of the source written to the cache destination.
FILE* KeywordStatement::open_included(KnobSource& source, const std::string& path, unsigned flags,
                                      const std::string& destination) {
  const bool as_command = (flags & INCLUDE_COMMAND) != 0;
  if (!(flags & INCLUDE_INTO)) {
    return open_knob_source(source, path.c_str(), as_command, table_, errmsg_);
  }
  // A cache file that exists (a regular file of the reader's or root's,
  // not reached through a link) is read without running the command.
  if (FILE* cached = open_source_cache(destination.c_str())) {
    // The cache file's own name is recorded, so messages about its lines point at the file that
    // was read.
    add_knob_source(destination.c_str(), table_, source);
    source.command = false;
    return cached;
  }
  int exit_code = 0;
  // Reached only when no usable cache file was opened; this is the one path here that creates the
  // destination.
  return copy_source_into_file(source, path.c_str(), as_command, destination.c_str(), table_,
                               exit_code, errmsg_);
}

// Takes charge of the open file and closes it on every way out: too much nesting, an exception or
// a finished parse.
int KeywordStatement::parse_included(FILE* file, KnobSource& source, const std::string& path,
                                     int new_depth, bool from_cache) {
  int result = 0;
  // The source is already open at this point, so the limit sets a status and falls through to the
  // common close instead of returning.
  if (new_depth >= KNOB_INCLUDE_DEPTH_LIMIT) {
    errmsg_ = "includes nested too deep";
    result = -2;
  } else {
    if (!handler_) {
      // Added before parsing, so a source comes ahead of those it includes itself.
      config_local_sources().append(table_.source_names[source.source]);
    }
    MacroStreamYourFile included(file, source);
    try {
      result =
          parse_knob_stream(included, table_, options_, context_, errmsg_, new_depth, handler_);
    } catch (...) {
      // A reload's failure inside the included source: it is closed first.
      close_knob_source(file, source, table_, -1);
      // The close above is given -1, so a command's exit code is not reported on top of the
      // failure being rethrown.
      throw;
    }
  }
  // A cache file stands for its command but is a plain file: the command
  // was waited for when it was copied.
  KnobSource closing = source;
  // Changed in a copy because only the closing step should treat the source as a plain file.
  closing.command = source.command && !from_cache;
  result = close_knob_source(file, closing, table_, result);
  if (result < 0) {
    report_knob_error(table_, stderr, result, nullptr,
                      "Error \"%s\", Line %d, Include Depth %d: %s\n", path.c_str(), source.line,
                      new_depth, errmsg_.c_str());
    // Cleared so that the including levels, which also report the negative result, do not repeat
    // this reason.
    errmsg_.clear();
  }
  return result;
}

// Carries out one include in order: check permission, read the keywords, settle path and
// destination, open, parse. Each check returns before anything is opened or run.
int KeywordStatement::include() {
  if (options_ & KNOB_PARSE_NO_INCLUDE) {
    report_knob_error(table_, stderr, -1, nullptr,
                      "Error \"%s\", Line %d, include statement is not allowed in this context\n",
                      source_name(), line_number());
    return -1;
  }
  unsigned flags = 0;
  std::string destination;
  std::string reason;
  if (!parse_include_keywords(statement_.keyword_text, flags, destination, reason)) {
    report_knob_error(table_, stderr, -1, nullptr,
                      "Error \"%s\", Line %d: unexpected keyword(s) '%s' after include %s\n",
                      source_name(), line_number(), statement_.keyword_text, reason.c_str());
    return -1;
  }
  OwnedCString path(expand_knob_text(statement_.value, table_, context_));
  if (flags & INCLUDE_INTO) {
    // Tested on the destination as written, before expansion.
    if (!destination.empty() && destination.back() == '|') {
      report_knob_error(
          table_, stderr, -1, nullptr,
          "Error \"%s\", Line %d, destination for 'include into' may not be a script\n",
          source_name(), line_number());
      return -1;
    }
    OwnedCString expanded(expand_knob_text(destination.c_str(), table_, context_));
    // Copied into the string, since the expanded buffer is freed at the end of this block.
    destination = expanded.get();
    if (destination.empty()) {
      report_knob_error(table_, stderr, -1, nullptr,
                        "Error \"%s\", Line %d, destination for 'include into' expanded to ''\n",
                        source_name(), line_number());
      return -1;
    }
  }

  KnobSource source;
  FILE* file = open_included(source, path.get(), flags, destination);
  const int new_depth = depth_ + 1;
  if (!file) {
    // With ifexist, a source that cannot be opened counts as success, and its message is dropped
    // so that it does not show up in a later report.
    if (flags & INCLUDE_IF_EXISTS) {
      errmsg_.clear();
      return 0;
    }
    report_knob_error(table_, stderr, -1, nullptr, "Error \"%s\", Line %d, Include Depth %d: %s\n",
                      path.get(), source.line, new_depth, errmsg_.c_str());
    errmsg_.clear();
    return -1;
  }
  // The last argument is true for a cache just written as well as for one found, since in both
  // cases the FILE is a plain file.
  return parse_included(file, source, path.get(), new_depth, (flags & INCLUDE_INTO) != 0);
}

}  // namespace

// Reads an optional ifexist, then optionally output or command, then optionally 'into FILE'.
// "ifexist command into c.txt" sets the three matching flags and makes c.txt the target. The
// outputs are reset first, so they hold nothing from an earlier call.
bool parse_include_keywords(const char* text, unsigned& flags, std::string& into_target,
                            std::string& errtext) {
  flags = INCLUDE_SOURCE;
  into_target.clear();
  errtext.clear();
  const std::vector<std::string> words = blank_separated_words(text ? text : "");
  size_t i = 0;
  if (i < words.size() && (stricmp_ascii(words[i].c_str(), "ifexist") == 0 ||
                           stricmp_ascii(words[i].c_str(), "ifexists") == 0)) {
    flags |= INCLUDE_IF_EXISTS;
    ++i;
  }
  // No further words means an ordinary file include.
  if (i >= words.size()) return true;
  if (stricmp_ascii(words[i].c_str(), "output") != 0 &&
      stricmp_ascii(words[i].c_str(), "command") != 0) {
    // errtext stays empty here; the caller's message already quotes the keywords.
    return false;
  }
  flags |= INCLUDE_COMMAND;
  for (++i; i < words.size(); ++i) {
    // Words between the command keyword and 'into' are skipped, and words after the target are not
    // looked at.
    if (stricmp_ascii(words[i].c_str(), "into") != 0) continue;
    if (i + 1 >= words.size()) {
      errtext = "expected filename after keyword 'into'";
      return false;
    }
    flags |= INCLUDE_INTO;
    into_target = words[i + 1];
    break;
  }
  return true;
}

// Returns whether the line was a keyword statement, not whether it succeeded; success or failure
// is in *result. On false, the parser goes on to treat the line as a setting.
bool run_keyword_statement(MacroStream& stream, const KnobStatement& statement, KnobTable& table,
                           unsigned options, KnobLookupContext& context, std::string& errmsg,
                           int depth, const KnobLineHandler* handler, int* result) {
  *result = 0;
  // Only ':' makes a keyword: "include = x" assigns to a knob named include.
  if (strcmp(statement.op, ":") != 0) return false;
  const Keyword keyword = keyword_of(statement.name);
  if (keyword == Keyword::none) return false;
  KeywordStatement run(stream, statement, table, options, context, errmsg, depth, handler);
  switch (keyword) {
    case Keyword::include: *result = run.include(); break;
    case Keyword::use: *result = run.use(); break;
    case Keyword::error: *result = run.message(true); break;
    case Keyword::warning: *result = run.message(false); break;
    case Keyword::none: break;
  }
  return true;
}

}  // namespace quarlo
