/*
 * Runs the built plugin with proxy variables removed from its environment, and splits the text it
 * prints into name and value pairs that tests look up. Values stay as printed, quotes included,
 * until text() strips them.
 */
#include "tests/support/pellimar_run.h"

#include <sstream>

#include "tests/support/local_servers.h"

namespace quarlo_test {

std::string pellimar_binary() { return binary_dir() + "/quarlo_filetransfer_plugins/pellimar"; }

RunResult run_pellimar(const std::vector<std::string>& args, RunOptions options) {
  std::vector<std::string> argv = {pellimar_binary()};
  argv.insert(argv.end(), args.begin(), args.end());
  // A proxy in the test's environment must not steer the plugin.
  for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "ftp_proxy", "FTP_PROXY",
                           "all_proxy", "ALL_PROXY"}) {
    options.unset_env.push_back(name);
  }
  return run_program(argv, options);
}

bool PrintedRecord::has(const std::string& name) const {
  for (const auto& line : lines)
    if (line.first == name) return true;
  return false;
}

// The first line wins when a name is repeated; has() tells an absent name from an empty value.
std::string PrintedRecord::value(const std::string& name) const {
  for (const auto& line : lines)
    if (line.first == name) return line.second;
  return "";
}

std::string PrintedRecord::text(const std::string& name) const {
  std::string v = value(name);
  // The size check rejects a lone quote, which would otherwise count as both the opening and the
  // closing one.
  if (v.size() < 2 || v.front() != '"' || v.back() != '"') return "";
  return v.substr(1, v.size() - 2);
}

std::vector<std::string> PrintedRecord::names() const {
  std::vector<std::string> out;
  for (const auto& line : lines) out.push_back(line.first);
  return out;
}

PrintedRecord parse_printed_record(const std::string& text) {
  PrintedRecord record;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    size_t eq = line.find(" = ");
    // Splits at the first separator, so A = "b = c" gives the name A and the value "b = c" with
    // its quotes; a line with no name before the separator is malformed.
    if (eq == std::string::npos || eq == 0) {
      record.malformed.push_back(line);
      continue;
    }
    record.lines.emplace_back(line.substr(0, eq), line.substr(eq + 3));
  }
  return record;
}

}  // namespace quarlo_test
