// Argument and environment texts arrive in job records from other hosts,
// and version stamps from peers. Every reader must cope with any bytes, and
// whatever a reader accepts must come back unchanged through the writers.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "quarlo_utils/process/env.h"
#include "quarlo_utils/process/quarlo_arglist.h"
#include "quarlo_utils/version/version_stamp.h"

namespace {

std::vector<std::string> args_of(const quarlo::ArgList& list) {
  std::vector<std::string> out;
  for (int i = 0; i < list.Count(); ++i) out.push_back(list.ArgAt(i));
  return out;
}

std::vector<std::string> vars_of(const quarlo::Env& env) {
  std::vector<std::string> out;
  char** array = env.ToStringArray();
  for (char** p = array; *p; ++p) out.push_back(*p);
  quarlo::free_string_array(array);
  std::sort(out.begin(), out.end());  // the table's order depends on insertion order
  return out;
}

void check_args(const char* text) {
  quarlo::ArgList v2;
  if (v2.AppendArgsFromV2Raw(text, nullptr)) {
    quarlo::MyString raw, quoted, line;
    v2.ToV2RawString(&raw);
    quarlo::ArgList back;
    if (!back.AppendArgsFromV2Raw(raw.c_str(), nullptr) || args_of(back) != args_of(v2)) abort();
    v2.ToV2QuotedString(&quoted, nullptr);
    quarlo::ArgList from_quoted;
    if (!from_quoted.AppendArgsFromV2Quoted(quoted.c_str(), nullptr) ||
        args_of(from_quoted) != args_of(v2)) {
      abort();
    }
    v2.ToWindowsCommandLine(&line);
    quarlo::ArgList from_line;
    from_line.SetV1Syntax(1);
    if (!from_line.AppendArgsV1Raw(line.c_str(), nullptr) || args_of(from_line) != args_of(v2)) {
      abort();
    }
  }
  quarlo::ArgList windows;
  windows.SetV1Syntax(1);
  quarlo::MyString error;
  windows.AppendArgsV1Raw(text, &error);
  quarlo::ArgList either;
  either.AppendArgsFromV1EscapedOrV2Quoted(text, &error);
  quarlo::MyString log;
  either.ToLogString(&log);
}

// A value spelled exactly like the no-value marker is the marker itself,
// which is written back as the bare name: such a variable (its entry alone
// has no '=') stays out of the round trip. The text need not hold the
// marker's bytes in a row: quotes may stand between them.
bool holds_marker(const quarlo::Env& env) {
  for (const std::string& entry : vars_of(env)) {
    if (entry.find('=') == std::string::npos) return true;
  }
  return false;
}

void check_env(const char* text) {
  quarlo::Env env;
  quarlo::MyString error;
  env.AddFromV1RawOrV2Quoted(text, &error);
  quarlo::Env v2;
  if (v2.AddFromV2(text, &error) && !holds_marker(v2)) {
    quarlo::MyString raw;
    v2.ToV2RawString(&raw);
    quarlo::Env back;
    if (!back.AddFromV2(raw.c_str(), nullptr) || vars_of(back) != vars_of(v2)) abort();
    quarlo::MyString mixed;
    v2.ToV1OrV2RawString(&mixed, nullptr);
    quarlo::Env from_mixed;
    if (!from_mixed.AddFromV1OrV2Raw(mixed.c_str(), nullptr) ||
        vars_of(from_mixed) != vars_of(v2)) {
      abort();
    }
  }
  delete[] env.ToWindowsBlock();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const char* c = text.c_str();
  check_args(c);
  check_env(c);
  quarlo::VersionStamp stamp(c, "FUZZ", c);
  if (stamp.isWellFormed() && !stamp.isWellFormed(stamp.toVersionString().c_str())) abort();
  return 0;
}
