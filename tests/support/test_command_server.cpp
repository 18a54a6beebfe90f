#include "tests/support/test_command_server.h"

#include <cstdlib>

#include "tests/support/local_servers.h"

namespace quarlo_test {

std::string ServerReport::operator[](const std::string& key) const {
  auto it = values.find(key);
  return it == values.end() ? "<absent>" : it->second;
}

std::vector<std::string> ServerReport::names(const std::string& prefix) const {
  std::vector<std::string> out;
  const std::string list = (*this)[prefix + "_names"];
  if (list == "<absent>") return out;
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(',', start);
    if (end == std::string::npos) end = list.size();
    if (end > start) out.push_back(list.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

TestCommandServer::TestCommandServer(const std::vector<std::string>& settings, bool quiet) {
  std::vector<std::string> argv = {binary_dir() + "/tests/test_command_server"};
  if (quiet) argv.push_back("--quiet");
  // Name resolution stays on loopback.
  argv.push_back("NETWORK_INTERFACE=127.0.0.1");
  argv.push_back("NETWORK_HOSTNAME=localhost");
  argv.insert(argv.end(), settings.begin(), settings.end());
  if (!process_.start(argv)) return;
  const std::string first = process_.read_line(15000);
  if (first.rfind("PORT ", 0) == 0) port_ = std::atoi(first.c_str() + 5);
}

std::string TestCommandServer::address() const {
  return "<127.0.0.1:" + std::to_string(port_) + ">";
}

ServerReport TestCommandServer::next_report(int timeout_ms) {
  ServerReport report;
  std::string line = process_.read_line(timeout_ms);
  while (!line.empty() && line != "BEGIN") line = process_.read_line(timeout_ms);
  if (line.empty()) return report;
  for (;;) {
    line = process_.read_line(timeout_ms);
    if (line.empty()) return report;
    if (line == "END") {
      report.complete = true;
      return report;
    }
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq);
    // Repeated keys (several errors) keep every value, one per line.
    auto& value = report.values[key];
    value = value.empty() ? line.substr(eq + 1) : value + "\n" + line.substr(eq + 1);
  }
}

}  // namespace quarlo_test
