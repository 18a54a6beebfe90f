// What the test daemon tells about each command exchange it serves, and the
// lies it tells on the wire when a test asks for them.
//
// With a report file, each exchange is written whole when it ends, one
// "key=value" line each between BEGIN and END (exchanges that wait for data
// interleave, their reports never do):
//   transport=<tcp|udp>  tcp_accepts=<connections accepted so far>
//   key_id=<encryption key id>  mac_key_id=<MAC key id>   a datagram's
//   udp_key=<the cipher that read the datagram>
//   command=<the first int read>
//   request_names=<the handshake record's attribute names, in order>
//   request.<Name>=<value>           one per attribute, classic text form
//   resumed=<sid>  or  invalid_session=<sid>
//   new_session=<sid>                and answer.<Name>=... for the policy
//                                    sent back when the client asked
//   authenticated=<1|0|skipped>  method=<...>  user=<...>
//   encryption=<YES|NO>  integrity=<YES|NO>
//   authorized=<1|0>
//   reply.<Name>=<value>             the post-authentication record as
//                                    sent ("ValidCommands" over 200
//                                    characters by its length)
//   payload=<text>                   what a test command's body carried
//   result=<ok, or why the exchange stopped>
// Control characters in values are written as "\xNN", so a hostile payload
// cannot forge a line.
//
// The lies (each a setting of the daemon's configuration):
//   TESTD_ANSWERS  "Name=Value;..."  string attributes put into every
//                                    negotiated policy sent back
//   TESTD_REPLIES  "Name=Value;..."  string attributes put into every
//                                    post-authentication record
//   TESTD_NOT_VALID  "N,..."         commands left out of "ValidCommands"
//   TESTD_VALID_COMMANDS  N          "ValidCommands" lists N made-up numbers
#pragma once

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "quarlo_daemon_core.V6/commands/command_exchange_observer.h"

namespace quarlo {
class Stream;
}

namespace quarlo_test {

class ExchangeReporter : public quarlo::CommandExchangeObserver {
 public:
  // Reads the report file's path and the lies from the configuration.
  ExchangeReporter();
  ~ExchangeReporter() override;
  ExchangeReporter(const ExchangeReporter&) = delete;
  ExchangeReporter& operator=(const ExchangeReporter&) = delete;

  // A line for the exchange running on this stream (a handler's view).
  void note(const quarlo::Stream* stream, const std::string& key, const std::string& value);

  void exchangeStarted(const void* exchange, quarlo::Sock& sock, bool tcp, const char* key_id,
                       const char* mac_key_id) override;
  void datagramKey(const void* exchange, const char* cipher_name) override;
  void commandRead(const void* exchange, int command) override;
  void handshakeRecord(const void* exchange, const jovalin::Jovalin& auth_info) override;
  void sessionLookedUp(const void* exchange, const char* sid, bool found) override;
  void sessionNegotiated(const void* exchange, const char* sid,
                         jovalin::Jovalin* policy_to_send) override;
  void authenticated(const void* exchange, bool skipped, int result, const char* method,
                     const char* user) override;
  void channelProtected(const void* exchange, bool encryption, bool integrity) override;
  void authorized(const void* exchange, bool granted) override;
  void replyRecord(const void* exchange, jovalin::Jovalin& reply) override;
  void exchangeFinished(const void* exchange, const char* outcome) override;

 private:
  struct Report {
    const quarlo::Stream* stream = nullptr;
    std::string text;
  };
  void line(const void* exchange, const std::string& key, const std::string& value);
  void record(const void* exchange, const std::string& prefix, const jovalin::Jovalin& record);
  void lieAboutValidCommands(jovalin::Jovalin& reply) const;

  FILE* file_ = nullptr;
  std::map<const void*, Report> reports_;
  int tcp_accepts_ = 0;
  std::vector<std::pair<std::string, std::string>> answers_;
  std::vector<std::pair<std::string, std::string>> replies_;
  std::vector<std::string> not_valid_;
  int valid_count_ = -1;
};

}  // namespace quarlo_test
