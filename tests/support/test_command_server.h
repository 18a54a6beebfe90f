// The test daemon (tests/support/test_daemon/) started through its fixture
// for the command-handshake tests, and the reports it writes for each
// command exchange it served. Stopped when the object goes.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/test_daemon_fixture.h"

namespace quarlo_test {

// What the daemon received and decided in one exchange: "key" -> value
// as its report lines give them (see test_daemon/exchange_reporter.h).
struct ServerReport {
  std::map<std::string, std::string> values;
  bool complete = false;  // the END line came
  // The value, or "<absent>".
  std::string operator[](const std::string& key) const;
  bool has(const std::string& key) const { return values.count(key) != 0; }
  // The names listed under "<prefix>_names".
  std::vector<std::string> names(const std::string& prefix) const;
};

// The report of the next exchange a test daemon finishes, waiting at most
// timeout_ms for each line.
ServerReport next_report_of(TestDaemon& daemon, int timeout_ms = 15000);

class TestCommandServer {
 public:
  // settings: configuration NAME=VALUE for the daemon, and the lies
  // "--answer=NAME=VALUE", "--reply=NAME=VALUE", "--not-valid=N" and
  // "--valid-commands=N" (see exchange_reporter.h); quiet: no reports.
  explicit TestCommandServer(const std::vector<std::string>& settings = {}, bool quiet = false);
  bool ok() const { return daemon_->ok(); }
  int port() const { return daemon_->port(); }
  // "<127.0.0.1:port>"
  std::string address() const;
  // The report of the next exchange the daemon finishes, waiting at most
  // timeout_ms.
  ServerReport next_report(int timeout_ms = 15000);
  TestDaemon& daemon() { return *daemon_; }

 private:
  std::unique_ptr<TestDaemon> daemon_;
};

}  // namespace quarlo_test
