// The test command server (tests/support/test_command_server/) run as its
// own process on 127.0.0.1 with a port the kernel chose, and the reports it
// writes for each connection it served. Stopped when the object goes.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "tests/support/child_process.h"

namespace quarlo_test {

// What the server received and decided on one connection: "key" -> value
// as the server's report lines give them (see command_server.h).
struct ServerReport {
  std::map<std::string, std::string> values;
  bool complete = false;  // the END line came
  // The value, or "<absent>".
  std::string operator[](const std::string& key) const;
  bool has(const std::string& key) const { return values.count(key) != 0; }
  // The names listed under "<prefix>_names".
  std::vector<std::string> names(const std::string& prefix) const;
};

class TestCommandServer {
 public:
  // settings: configuration NAME=VALUE for the server; quiet: no reports.
  explicit TestCommandServer(const std::vector<std::string>& settings = {}, bool quiet = false);
  bool ok() const { return port_ > 0; }
  int port() const { return port_; }
  // "<127.0.0.1:port>"
  std::string address() const;
  // The report of the next connection the server finishes, waiting at most
  // timeout_ms.
  ServerReport next_report(int timeout_ms = 15000);

 private:
  BackgroundProcess process_;
  int port_ = 0;
};

}  // namespace quarlo_test
