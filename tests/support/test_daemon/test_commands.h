// The commands the test daemon answers: echoes at every permission level
// (the no-op commands and STORE_CRED, as the handshake tests and the
// benchmark send them), and the test commands of test_daemon_commands.h,
// with an optional fallback for unregistered commands and an optional
// cycle counter. Each handler tells the exchange's report what its body
// carried.
#pragma once

#include <cstdint>
#include <deque>
#include <string>

#include "quarlo_utils/daemon_core/daemon_core_interface.h"

namespace quarlo {
class DaemonCore;
class Stream;
}  // namespace quarlo

namespace quarlo_test {

class ExchangeReporter;

class TestCommands : public quarlo::Service {
 public:
  TestCommands(quarlo::DaemonCore& core, ExchangeReporter& reporter)
      : core_(core), reporter_(reporter) {}
  ~TestCommands() override;

  // Registers every command, and from the configuration:
  //   TESTD_FALLBACK (bool)               a fallback handler for unregistered
  //                                       commands, answering "fallback:<n>:"
  //                                       and the string it read
  //   TESTD_FALLBACK_INCLUDES_AUTHENTICATE (bool) its flag
  //   TESTD_KEEP_DELAY (seconds, default 1)  when a kept stream is answered
  //   TESTD_PAYLOAD_WAIT (seconds, default 5) the payload wait's row value
  //   TESTD_COUNT_CYCLES (bool)           the zero-delay timer that counts
  //                                       loop cycles (it keeps the loop
  //                                       busy, so only on request)
  void registerAll();

  int echo(int command, quarlo::Stream* stream);
  int twice(int command, quarlo::Stream* stream);
  int secondMessage(quarlo::Stream* stream);
  int keep(int command, quarlo::Stream* stream);
  int slow(int command, quarlo::Stream* stream);
  int state(int command, quarlo::Stream* stream);
  int exitNow(int command, quarlo::Stream* stream);
  int reconfig(int command, quarlo::Stream* stream);
  int exitWith(int command, quarlo::Stream* stream);
  int fallback(int command, quarlo::Stream* stream);
  void answerOldestKept();
  void countCycle();

 private:
  // Reads the one string a test command carries; false (noted) when none.
  bool readText(quarlo::Stream* stream, std::string& text);
  bool answer(quarlo::Stream* stream, const std::string& text);

  quarlo::DaemonCore& core_;
  ExchangeReporter& reporter_;
  // A stream a handler kept, and what it will be answered.
  struct Kept {
    quarlo::Stream* stream;
    std::string text;
  };
  std::deque<Kept> kept_;
  unsigned keep_delay_ = 1;
  int64_t handler_runs_ = 0;
  int64_t cycles_ = 0;
};

}  // namespace quarlo_test
