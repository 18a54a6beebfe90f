/*
 * Turns a test's command-line style settings into test daemon options, and parses the key=value
 * reports the daemon writes back. A server object owns its daemon, and next_report() reads one
 * BEGIN to END block from it. Reports come out in the order written, so a test reads one for each
 * exchange it wants to look at.
 */
#include "tests/support/test_command_server.h"

namespace quarlo_test {

namespace {

// The daemon's settings for the command-line forms of its lies.
TestDaemonOptions daemon_options(const std::vector<std::string>& settings, bool quiet) {
  TestDaemonOptions options;
  options.report = !quiet;
  std::string answers, replies, not_valid;
  auto add = [](std::string& list, const std::string& entry, char separator) {
    list += (list.empty() ? "" : std::string(1, separator)) + entry;
  };
  // Repeated lies of one kind are joined into one setting: "--answer=A=1" and "--answer=B=2"
  // become TESTD_ANSWERS=A=1;B=2. The substr offsets are the prefix lengths.
  for (const std::string& setting : settings) {
    if (setting.rfind("--answer=", 0) == 0) {
      add(answers, setting.substr(9), ';');
    } else if (setting.rfind("--reply=", 0) == 0) {
      add(replies, setting.substr(8), ';');
    } else if (setting.rfind("--not-valid=", 0) == 0) {
      add(not_valid, setting.substr(12), ',');
    } else if (setting.rfind("--valid-commands=", 0) == 0) {
      options.settings.push_back("TESTD_VALID_COMMANDS=" + setting.substr(17));
    } else {
      options.settings.push_back(setting);
    }
  }
  if (!answers.empty()) options.settings.push_back("TESTD_ANSWERS=" + answers);
  if (!replies.empty()) options.settings.push_back("TESTD_REPLIES=" + replies);
  if (!not_valid.empty()) options.settings.push_back("TESTD_NOT_VALID=" + not_valid);
  return options;
}

}  // namespace

std::string ServerReport::operator[](const std::string& key) const {
  auto it = values.find(key);
  return it == values.end() ? "<absent>" : it->second;
}

std::vector<std::string> ServerReport::names(const std::string& prefix) const {
  std::vector<std::string> out;
  const std::string list = (*this)[prefix + "_names"];
  if (list == "<absent>") return out;
  size_t start = 0;
  // "A,B" gives A and B; empty pieces are dropped, so an empty list gives no names.
  while (start <= list.size()) {
    size_t end = list.find(',', start);
    if (end == std::string::npos) end = list.size();
    if (end > start) out.push_back(list.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

TestCommandServer::TestCommandServer(const std::vector<std::string>& settings, bool quiet)
    : daemon_(std::make_unique<TestDaemon>(daemon_options(settings, quiet))) {}

std::string TestCommandServer::address() const { return daemon_->loopback_address(); }

ServerReport TestCommandServer::next_report(int timeout_ms) {
  return next_report_of(*daemon_, timeout_ms);
}

ServerReport next_report_of(TestDaemon& daemon, int timeout_ms) {
  ServerReport report;
  // Skips what is left of an earlier report. The timeout applies to each line, so the whole call
  // can take longer than timeout_ms.
  std::string line = daemon.read_report_line(timeout_ms);
  while (!line.empty() && line != "BEGIN") line = daemon.read_report_line(timeout_ms);
  if (line.empty()) return report;
  for (;;) {
    line = daemon.read_report_line(timeout_ms);
    // An empty line counts as the end of input: the values read so far are returned with complete
    // still false.
    if (line.empty()) return report;
    if (line == "END") {
      report.complete = true;
      return report;
    }
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq);
    // Repeated keys keep every value, one per line.
    auto& value = report.values[key];
    // Two "error" lines with values a and b are kept as "a\nb"; an empty earlier value is simply
    // replaced.
    value = value.empty() ? line.substr(eq + 1) : value + "\n" + line.substr(eq + 1);
  }
}

}  // namespace quarlo_test
