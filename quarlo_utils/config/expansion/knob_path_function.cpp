// '$F<letters>(X)', '$BASENAME(X)' and '$DIRNAME(X)': parts of a path held
// by a knob (or, in the fatal evaluator, written in place), quoted, made
// absolute or with its separators converted as the letters ask.
#include <cctype>
#include <vector>

#include "quarlo_utils/config/expansion/knob_function_call.h"
#include "quarlo_utils/files/paths/path_utils.h"

namespace quarlo {

namespace {

// Option letters are read in either case, and letters not listed are ignored. Only 'd' counts its
// repeats: "ddnx" means two directory levels plus the name and extension.
struct PathOptions {
  bool single_quote = false;  // a
  // Drops the separator or dot at the edge of the part: "/a/b" instead of "/a/b/", "txt" instead
  // of ".txt".
  bool bare = false;          // b
  int levels = 0;             // d, one per letter
  bool absolute = false;      // f
  bool name = false;          // n
  bool directory = false;     // p
  bool quote = false;         // q
  bool forward = false;       // u
  bool backward = false;      // w
  bool extension = false;     // x

  explicit PathOptions(const std::string& letters) {
    for (char c : letters) {
      switch (tolower(static_cast<unsigned char>(c))) {
        case 'a': single_quote = true; break;
        case 'b': bare = true; break;
        case 'd': ++levels; break;
        case 'f': absolute = true; break;
        case 'n': name = true; break;
        case 'p': directory = true; break;
        case 'q': quote = true; break;
        case 'u': forward = true; break;
        case 'w': backward = true; break;
        case 'x': extension = true; break;
        default: break;
      }
    }
  }
  char quote_char() const { return single_quote ? '\'' : '"'; }
};

// With both 'u' and 'w' the second test undoes the first, so backslashes win.
void convert_separators(std::string& text, const PathOptions& options) {
  for (char& c : text) {
    if (options.forward && c == '\\') c = '/';
    if (options.backward && c == '/') c = '\\';
  }
}

// The text without one pair of enclosing quotes, then without a leading
// double quote (or the chosen quote) and a matching trailing one.
std::string unquoted(std::string text, char quote) {
  if (text.size() >= 2 && (text.front() == '"' || text.front() == '\'') &&
      text.back() == text.front()) {
    text = text.substr(1, text.size() - 2);
  }
  // Catches what the pair test left, such as an opening quote with no partner or a second pair
  // inside the first. A single quote is removed here only when the 'a' letter chose it.
  if (!text.empty() && (text.front() == '"' || text.front() == quote)) {
    const char leading = text.front();
    text.erase(0, 1);
    if (!text.empty() && text.back() == leading) text.pop_back();
  }
  return text;
}

// A relative path joined to the context's current directory.
std::string made_absolute(const std::string& text, const PathOptions& options,
                          const char* directory) {
  std::string rest = text;
  convert_separators(rest, options);
  // A leading separator or a drive such as "C:" means the path already has a root.
  if (is_path_separator(text[0]) || (text.size() > 1 && text[1] == ':')) return rest;
  if (!directory || !*directory) return rest;
  std::string base = directory;
  while (!base.empty() && is_path_separator(base.back())) base.pop_back();
  // Conversion swaps characters one for one, so tests on text hold for rest. With the directory
  // "/home/u/", "./a" becomes "/home/u/a"; the directory's own separators are not converted.
  if (text.size() > 2 && text[0] == '.' && is_path_separator(text[1])) rest.erase(0, 2);
  return base + (options.backward ? '\\' : '/') + rest;
}

// The starts of the directory components before the file name at
// name_start: the positions after each separator, a leading "\\" or "\\.\"
// counting as one.
std::vector<size_t> component_starts(const std::string& text, size_t name_start) {
  size_t from = 0;
  if (text.compare(0, 4, "\\\\.\\") == 0) {
    from = 4;
  } else if (text.compare(0, 2, "\\\\") == 0) {
    from = 2;
  }
  std::vector<size_t> starts;
  if (from) starts.push_back(from);
  // The bound leaves out the separator just before the name. "/a/b/c.txt" has name_start 5, so its
  // starts are 1 and 3.
  for (size_t i = from; i + 1 < name_start; ++i) {
    if (is_path_separator(text[i])) starts.push_back(i + 1);
  }
  return starts;
}

}  // namespace

KnobFunctionResult knob_function_path(const KnobFunctionCall& call, const std::string& letters,
                                      const std::string& body) {
  const PathOptions options(letters);
  std::string value;
  if (call.fatal) {
    value = call.knob_or_text(body);
  } else if (!call.knob_value(body, value)) {
    return KnobFunctionResult::value("");
  }
  std::string text = unquoted(value, options.quote_char());
  if (options.absolute && !text.empty()) {
    text = made_absolute(text, options, call.context.directory);
  } else {
    convert_separators(text, options);
  }

  size_t name_start = text.size();
  while (name_start > 0 && !is_path_separator(text[name_start - 1])) --name_start;
  size_t extension_start = text.find_last_of('.');
  // A dot in a directory or at the start of the name begins no extension, so "a.d/file" and
  // ".profile" have none.
  if (extension_start == std::string::npos || extension_start <= name_start) {
    extension_start = text.size();
  }
  const bool has_directory = name_start > 0;
  // A file name alone has no directory to cut, so 'p' and 'd' are dropped when a name or extension
  // is also asked for: "pn" on "file.txt" gives "file".
  const bool directory_ignored = !has_directory && (options.name || options.extension);
  const int levels = directory_ignored ? 0 : options.levels;
  const bool directory = directory_ignored ? false : options.directory;

  // The range starts as the whole text, which is also the result when no branch below applies, as
  // with "px" or no part letters.
  size_t begin = 0;
  size_t end = text.size();
  if (levels > 0) {
    if (!has_directory) return KnobFunctionResult::value("");
    const std::vector<size_t> starts = component_starts(text, name_start);
    // Levels count back from the name: in "/a/b/c.txt" one gives "b/" and two give "a/b/". Asking
    // for more than there are starts at 0.
    begin = static_cast<size_t>(levels) <= starts.size() ? starts[starts.size() - levels] : 0;
    if (options.extension) {
      end = text.size();
    } else if (options.name) {
      end = extension_start;
    } else {
      end = name_start;
      if (options.bare && end > begin) --end;
    }
  } else if (options.extension && !options.name && !directory) {
    begin = extension_start;
    if (options.bare && begin < text.size()) ++begin;
  } else if (options.name && !options.extension && !directory) {
    begin = name_start;
    end = extension_start;
  } else if (options.name && options.extension && !directory) {
    begin = name_start;
  } else if (directory && !options.extension) {
    end = options.name ? extension_start : name_start;
    if (!options.name && options.bare && end > 0) --end;
  }
  std::string part = text.substr(begin, end - begin);
  if (options.quote) {
    // Adds only the quotes that are missing, so a quoted part is not quoted twice. The size test
    // keeps an empty part's opening quote from being removed as if it were the closing one.
    const char quote = options.quote_char();
    if (part.empty() || part.front() != quote) part.insert(part.begin(), quote);
    if (part.size() > 1 && part.back() == quote) part.pop_back();
    part += quote;
  }
  return KnobFunctionResult::value(part);
}

}  // namespace quarlo
