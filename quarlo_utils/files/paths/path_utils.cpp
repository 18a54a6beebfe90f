/*
 * Picks apart, normalises and rewrites path text, and runs descriptor reads and writes to
 * completion. The part finders return pointers into the caller's text, while the directory and URL
 * functions hand out malloc'd copies made by dup_range or strdup. The MyString overloads of the
 * splitters wrap the raw forms, so the parsing rules live in one place. remap_path calls itself,
 * both to follow a matched rule further and to climb to the parent directory, and its level
 * argument is what ends a circular rule set. No state is kept between calls.
 */
#include "quarlo_utils/files/paths/path_utils.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "quarlo_platform/files/directories.h"
#include "quarlo_platform/files/files.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/settings/param_lookup.h"
#include "quarlo_utils/strings/ascii_compare.h"

namespace quarlo {

namespace {

// Walks to the terminating NUL, so path must not be null; the callers test that first. The result
// points into path, or is null when neither separator occurs.
const char* last_separator(const char* path) {
  const char* last = nullptr;
  for (const char* p = path; *p; ++p) {
    if (is_path_separator(*p)) last = p;
  }
  return last;
}

// Copies length bytes that need not end in a NUL and adds one. The result is null when malloc
// fails, otherwise the caller must free it.
char* dup_range(const char* begin, size_t length) {
  char* copy = static_cast<char*>(std::malloc(length + 1));
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, begin, length);
  copy[length] = '\0';
  return copy;
}

// The deepest chain of remapping rules followed, whatever the knob says:
// each level costs stack and working buffers.
constexpr int kRemapDepthCeiling = 1000;

}  // namespace

const char* path_basename(const char* path) {
  if (path == nullptr) return "";
  const char* last = last_separator(path);
  return last ? last + 1 : path;
}

const char* path_extension(const char* path) {
  if (path == nullptr) return nullptr;
  const char* dot = std::strrchr(path, '.');
  // A leading dot alone, as in ".profile", counts as no extension. The result is then the address
  // of the terminating NUL, an empty string, so only a null path yields null.
  if (dot == nullptr || dot == path) return path + std::strlen(path);
  return dot;
}

char* path_dirname(const char* path) {
  if (path == nullptr) return strdup(".");
  const char* last = last_separator(path);
  if (last == nullptr) return strdup(".");
  // For "/x" the separator is itself the directory, so one character is kept; cutting before it
  // would leave an empty string.
  if (last == path) return dup_range(path, 1);
  return dup_range(path, static_cast<size_t>(last - path));
}

bool path_is_absolute(const char* path) {
  if (path == nullptr || path[0] == '\0') return false;
  if (is_path_separator(path[0])) return true;
  // The order of the tests keeps the reads in bounds: path[0] is known not to be the NUL, and
  // path[2] is read only once path[1] is ':'.
  return path[1] == ':' && is_path_separator(path[2]);
}

void canonicalize_path_separators(char* path) {
  if (path == nullptr) return;
  for (char* p = path; *p; ++p) {
    if (*p == '\\') *p = '/';
  }
}

void canonicalize_path_separators(MyString& path) {
  for (int i = 0; i < path.length(); ++i) {
    if (path[i] == '\\') path.setCharAt(i, '/');
  }
}

int split_path(const char* path, char* dir, char* file) {
  // Only '/' splits here, unlike in path_dirname: "a\b" gives "." and "a\b", so call
  // canonicalize_path_separators first if the text may hold backslashes.
  const char* last = std::strrchr(path, '/');
  if (last == nullptr) {
    std::strcpy(dir, ".");
    std::strcpy(file, path);
    return 0;
  }
  std::memcpy(dir, path, static_cast<size_t>(last - path));
  dir[last - path] = '\0';
  std::strcpy(file, last + 1);
  return 1;
}

int split_path(const char* path, std::string& dir, std::string& file) {
  const char* last = std::strrchr(path, '/');
  if (last == nullptr) {
    // The directory is added to what dir already holds, while file is replaced; pass an empty dir
    // to get the directory alone.
    dir += ".";
    file = path;
    return 0;
  }
  dir.append(path, static_cast<size_t>(last - path));
  file = last + 1;
  return 1;
}

int split_path(const char* path, MyString& dir, MyString& file) {
  // Fresh locals keep the appending std::string form from adding to old contents. They also let
  // path point into dir or file, since both are assigned only after the split is done.
  std::string d, f;
  const int result = split_path(path, d, f);
  dir = d;
  file = f;
  return result;
}

void parse_url_parts(const char* text, char** method, char** host, int* port, char** path) {
  if (method) *method = nullptr;
  if (host) *host = nullptr;
  if (path) *path = nullptr;
  if (port) *port = -1;
  if (text == nullptr) return;

  const char* rest = text;
  if (const char* colon = std::strchr(text, ':')) {
    char* m = dup_range(text, static_cast<size_t>(colon - text));
    if (m == nullptr) return;
    if (method)
      *method = m;
    else
      std::free(m);
    rest = colon + 1;
  }
  if (rest[0] == '/' && rest[1] == '/') {
    const char* start = rest + 2;
    const char* slash = std::strchr(start, '/');
    const char* end = slash ? slash : start + std::strlen(start);
    // A bracketed IPv6 literal holds ':' of its own; the port can only
    // follow the closing bracket.
    const char* port_colon = nullptr;
    if (*start == '[') {
      const char* close = static_cast<const char*>(std::memchr(start, ']', end - start));
      // The first ':' inside the brackets belongs to the address, so only one directly after ']'
      // starts a port.
      if (close && close + 1 < end && close[1] == ':') port_colon = close + 1;
    } else {
      port_colon = static_cast<const char*>(std::memchr(start, ':', end - start));
    }
    const char* host_end = port_colon ? port_colon : end;
    char* h = dup_range(start, static_cast<size_t>(host_end - start));
    if (h == nullptr) return;
    if (host)
      *host = h;
    else
      std::free(h);
    // atoi stops at the first character that is not a digit, so the '/' of the path needs no
    // cutting off.
    if (port_colon && port) *port = std::atoi(port_colon + 1);
    rest = end;
  }
  if (*rest) {
    char* p = strdup(rest);
    if (p == nullptr) return;
    if (path)
      *path = p;
    else
      std::free(p);
  }
}

void parse_url_parts(const char* text, MyString& method, MyString& host, int& port,
                     MyString& path) {
  char *m = nullptr, *h = nullptr, *p = nullptr;
  parse_url_parts(text, &m, &h, &port, &p);
  method = m;
  host = h;
  path = p;
  // The temporaries can go once the assignments are done; free accepts the null left for an absent
  // part.
  std::free(m);
  std::free(h);
  std::free(p);
}

namespace {

// Reads one token of the rules up to an unescaped stop character; the token
// loses surrounding white space and its escaping backslashes. Returns the
// position after the stop character, or NULL when none was found.
const char* next_remap_token(const char* p, char stop, std::string& token) {
  token.clear();
  while (*p && *p != stop) {
    // Skipping the backslash here makes the line below append the '=' or ';' as plain text, so the
    // loop test never sees it as a stop. Before other characters a backslash is kept.
    if (*p == '\\' && (p[1] == '=' || p[1] == ';')) ++p;
    token += *p++;
  }
  trim_buffer(token.data(), static_cast<int>(token.size()));
  // The trimmed text may end before the old size, so the length is taken again from the NUL.
  token.resize(std::strlen(token.c_str()));
  return *p ? p + 1 : nullptr;
}

}  // namespace

int remap_path(const char* rules, const char* path, MyString& out, int level) {
  if (rules == nullptr || path == nullptr) return 0;
  if (level == 0) dprintf(D_FULLDEBUG, "REMAP: begin with rules: %s\n", rules);
  dprintf(D_FULLDEBUG, "REMAP: %i: %s\n", level, path);

  // Each followed rule and each step up to a parent directory uses one level. With a limit of 128,
  // levels 0 to 128 run and level 129 aborts.
  const int limit = std::clamp(config_int("MAX_REMAP_RECURSIONS", 128), 0, kRemapDepthCeiling);
  if (level > limit) {
    dprintf(D_FULLDEBUG, "REMAP: aborting after %i iterations\n", level);
    out = "<abort>";
    return -1;
  }

  // Tabs and newlines are dropped wherever they stand, so rules may be spread over several lines.
  // Spaces inside a token stay.
  std::string cleaned;
  for (const char* p = rules; *p; ++p) {
    if (*p != '\t' && *p != '\n') cleaned += *p;
  }

  std::string name, value;
  const char* p = cleaned.c_str();
  while (*p) {
    const char* after_name = next_remap_token(p, '=', name);
    if (after_name == nullptr) break;
    const char* after_value = next_remap_token(after_name, ';', value);
    // The first rule with an equal name wins. The comparison comes before the test for a missing
    // ';', so the last rule needs no closing one.
    if (name == path) {
      out = value;
      MyString inner;
      const int result = remap_path(rules, value.c_str(), inner, level + 1);
      if (result == -1) {
        // Each level puts its own path in front while unwinding. With rules "a=b;b=a", path "a"
        // and a limit of 1, out becomes "<0: a><1: b><abort>".
        out.assignFormatted("<%i: %s>%s", level, path, inner.c_str());
        return -1;
      }
      // A result of 0 means the value has no rule of its own, and out keeps the value set above.
      if (result == 1) out = inner;
      return 1;
    }
    if (after_value == nullptr) break;
    p = after_value;
  }

  // No rule names the whole path, so its directory is tried and the file name put back afterwards.
  // With "/a=/x", "/a/b/c" climbs to "/a", which becomes "/x", then "/x/b", then "/x/b/c". The
  // rejoined path is not looked up again.
  const char* slash = std::strrchr(path, '/');
  if (slash == nullptr) return 0;
  const std::string dir(path, static_cast<size_t>(slash - path));
  MyString inner;
  const int result = remap_path(rules, dir.c_str(), inner, level + 1);
  if (result == -1) {
    out.assignFormatted("<%i: %s>%s", level, path, inner.c_str());
    return -1;
  }
  if (result == 1) {
    out.assignFormatted("%s%c%s", inner.c_str(), '/', slash + 1);
    return 1;
  }
  return 0;
}

bool is_null_device(const char* path) {
  if (path == nullptr) return false;
  return stricmp_ascii(path, "NUL") == 0 || std::strcmp(path, "/dev/null") == 0;
}

bool quarlo_getcwd(MyString& out) {
  constexpr size_t kGiveUpAbove = 20971520;
  // Tries buffers of 256, 512, 768 bytes and so on. Only ERANGE, meaning the buffer was too small,
  // leads to another try; other errors return false at once.
  for (size_t size = 256;; size += 256) {
    std::vector<char> buffer;
    try {
      buffer.resize(size);
    } catch (const std::bad_alloc&) {
      return false;
    }
    if (quarlo_platform::current_directory(buffer.data(), size) != nullptr) {
      out = buffer.data();
      return true;
    }
    if (errno != ERANGE) return false;
    if (size > kGiveUpAbove) {
      dprintf(D_ALWAYS,
              "quarlo_getcwd(): Unable to determine cwd. Avoiding a probable OS bug. "
              "Assuming getcwd() failed.\n");
      return false;
    }
  }
}

// One read may return fewer bytes than asked for, so the loop goes on from where it stopped. A
// result below length means end of file came first; after an error only -1 is returned, not the
// count so far.
ptrdiff_t read_fully(int fd, void* buffer, size_t length) {
  char* p = static_cast<char*>(buffer);
  size_t done = 0;
  while (done < length) {
    const int64_t n = quarlo_platform::read_descriptor(fd, p + done, length - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<ptrdiff_t>(done);
}

ptrdiff_t write_fully(int fd, const void* data, size_t length) {
  const char* p = static_cast<const char*>(data);
  size_t done = 0;
  while (done < length) {
    const int64_t n = quarlo_platform::write_descriptor(fd, p + done, length - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    // Without this case a descriptor that keeps accepting nothing would hold the loop forever.
    if (n == 0) {
      errno = EIO;
      return -1;
    }
    done += static_cast<size_t>(n);
  }
  return static_cast<ptrdiff_t>(done);
}

ptrdiff_t read_fully_fd(int fd, void* buffer, size_t length) {
  return read_fully(fd, buffer, length);
}
ptrdiff_t write_fully_fd(int fd, const void* data, size_t length) {
  return write_fully(fd, data, length);
}

}  // namespace quarlo
