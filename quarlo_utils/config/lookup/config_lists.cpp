// Knobs read into caller storage: strings, evaluated strings, token lists
// and name sets, the required form, and system program paths.
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "quarlo_utils/config/lookup/config_scratch_record.h"
#include "quarlo_utils/errors/except.h"
#include "quarlo_utils/files/paths/path_utils.h"
#include "quarlo_utils/process/program_lookup.h"
#include "quarlo_utils/records/edits/attr_name_sets.h"
#include "quarlo_utils/records/matching/compat_jovalin_eval.h"
#include "quarlo_utils/settings/param_lookup.h"
#include "quarlo_utils/strings/MyString.h"
#include "quarlo_utils/strings/string_list.h"

namespace quarlo {

namespace {

// Each character here separates tokens on its own, so any run of commas and white space counts as
// one break and an empty token cannot arise.
constexpr const char* kListDelimiters = ", \t\r\n";

// The absolute form of path with "." and ".." segments and repeated '/'
// folded away, as the text reads (links are not followed: a program's own
// name can matter to it); "" when the working directory is unknown.
std::string absolute_path(const std::string& path) {
  // A relative path is joined to the working directory first, so the folding below works on text
  // that starts at the root.
  std::string whole = path;
  if (whole.empty() || whole[0] != '/') {
    std::error_code error;
    const std::filesystem::path cwd = std::filesystem::current_path(error);
    if (error) return "";
    whole = cwd.string() + "/" + whole;
  }
  // Segments are kept as a stack: "/usr/lib/../bin//ls" pushes usr and lib, pops lib at "..",
  // pushes bin, skips the empty segment and pushes ls, giving "/usr/bin/ls". A ".." with nothing
  // left to pop stays at the root.
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= whole.size()) {
    size_t slash = whole.find('/', start);
    if (slash == std::string::npos) slash = whole.size();
    const std::string part = whole.substr(start, slash - start);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = slash + 1;
  }
  std::string result;
  for (const std::string& part : parts) result += "/" + part;
  return result.empty() ? "/" : result;
}

// The directories a system program may come from.
bool in_system_program_directory(const std::string& path) {
  // The closing slash of each entry keeps "/usr/binary/x" from matching "/usr/bin". The test is a
  // plain prefix comparison, so path must already be folded: "/usr/bin/../../tmp/x" would match as
  // text.
  for (const char* directory : {"/usr/bin/", "/usr/sbin/", "/bin/", "/sbin/"}) {
    const size_t length = strlen(directory);
    if (path.size() > length && path.compare(0, length, directory) == 0) {
      return true;
    }
  }
  return false;
}

// The value into either kind of string the callers keep.
template <typename Text>
bool string_into(const char* name, Text& out, const char* default_value,
                 const std::source_location& caller) {
  // config_string gives null for an empty expansion as well as for an unset knob, so both take the
  // default and return false.
  OwnedCString value(config_string(name, caller));
  if (value) {
    out = value.get();
    return true;
  }
  out = default_value ? default_value : "";
  return false;
}

}  // namespace

bool config_string_into(const char* name, std::string& out, const char* default_value,
                        const std::source_location& caller) {
  return string_into(name, out, default_value, caller);
}

bool config_string_into(const char* name, MyString& out, const char* default_value,
                        const std::source_location& caller) {
  return string_into(name, out, default_value, caller);
}

// Only text that came from the configuration is evaluated; a default is stored as it stands and
// the result is false. When parsing or evaluation fails, out still holds the unevaluated text, so
// callers must check the result before using it.
bool config_string_evaluated_into(std::string& out, const char* name, const char* default_value,
                                  jovalin::Jovalin* me, jovalin::Jovalin* target,
                                  const std::source_location& caller) {
  if (!config_string_into(name, out, default_value, caller)) return false;
  static const char* const kAttr = "_quarlo_bool";
  ConfigScratchRecord scratch(me);
  if (!scratch.bind(kAttr, out.c_str())) return false;
  std::string result;
  if (!evaluate_attr_as_string(kAttr, scratch.record(), target, result)) return false;
  out = result;
  return true;
}

// The caller owns the returned text and frees it. A knob that expands to nothing is refused just
// like a missing one.
char* config_string_required(const char* name, const std::source_location& caller) {
  char* value = config_string(name, caller);
  if (!value) EXCEPT("Please define config file entry to non-null value: %s", name);
  return value;
}

// Adds to what the list already holds. The result tells whether something was appended, so it is
// false for an unset knob and also when every token was there before.
bool config_list_into(const char* name, StringList& list, bool case_sensitive,
                      const std::source_location& caller) {
  OwnedCString value(config_string(name, caller));
  if (!value) return false;
  bool appended = false;
  const std::string text = value.get();
  size_t start = text.find_first_not_of(kListDelimiters);
  while (start != std::string::npos) {
    const size_t end = text.find_first_of(kListDelimiters, start);
    const std::string token =
        text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // The check runs against the growing list, so repeats within one value are dropped too: "a,
    // b,a" appends a and b to an empty list, and the last a is found held.
    const bool held =
        case_sensitive ? list.hasString(token.c_str()) : list.hasStringNoCase(token.c_str());
    if (!held) {
      list.append(token.c_str());
      appended = true;
    }
    start = end == std::string::npos ? end : text.find_first_not_of(kListDelimiters, end);
  }
  return appended;
}

// Unlike config_list_into, true here means that the knob had a value, even if the set gained no
// name from it.
bool config_into_name_set(const char* name, jovalin::NameSet& names,
                          const std::source_location& caller) {
  OwnedCString value(config_string(name, caller));
  if (!value) return false;
  insert_tokens_into_name_set(names, value.get());
  return true;
}

char* config_system_program_path(const char* name, const std::source_location& caller) {
  if (!name || !*name) return nullptr;
  char* value = config_string(name, caller);
  // An unset knob falls back to its own name as the program to search for.
  if (!value) value = strdup(name);
  if (path_is_absolute(value)) return value;

  const MyString found = find_in_path(value, nullptr);
  free(value);
  if (found.length() == 0) return nullptr;
  // Folding comes before the directory test, which compares text only.
  const std::string full = absolute_path(found.c_str());
  if (!in_system_program_directory(full)) return nullptr;
  // The path found is stored as the knob's value, so a later call reads an absolute path and
  // returns before the search.
  insert_config_knob(name, full.c_str());
  return strdup(full.c_str());
}

}  // namespace quarlo
