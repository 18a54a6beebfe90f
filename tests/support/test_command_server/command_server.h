// The server end of the command handshake, for tests: a stand-in for the
// daemon core's command protocol until that protocol is built, made of this
// runtime's own security units (policy records and their reconciliation,
// the authentication driver, the session cache, IpVerify).
//
// It serves one connection at a time, blocking, and writes a report of what
// it received and decided to a stream (standard output in the program), so
// that tests can check the wire:
//   BEGIN
//   command=<the first int read>
//   request_names=<the handshake record's attribute names, in order>
//   request.<Name>=<value>         one per attribute, classic text form
//   resumed=<session id>           when the client resumed a session
//   new_session=<session id>       when one was made
//   authenticated=<1|0|skipped>  method=<...>  user=<...>
//   encryption=<YES|NO>  integrity=<YES|NO>
//   reply.<Name>=<value>           the post-authentication record (a
//                                  "ValidCommands" longer than 200
//                                  characters is reported by its length)
//   payload=<text>                 what the command's body carried
//   result=<ok or why it stopped>
//   END
// Every report also says transport=<tcp|udp> and tcp_accepts=<connections
// accepted so far>. A datagram's report adds key_id=<the encryption key id
// it carried>, mac_key_id=<the MAC key id> and udp_key=<the session key's
// cipher used to read it>; a datagram has no answer.
#pragma once

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "jovalin/jovalin.h"

namespace quarlo {
class ReliSock;
class SafeSock;
}

namespace quarlo_test {

class CommandServer {
 public:
  explicit CommandServer(FILE* report) : report_(report) {}

  // A lie the server tells: the attribute's string value in every
  // negotiated policy it sends, whatever it agreed.
  void overrideAnswer(const std::string& name, const std::string& value) {
    answer_overrides_.emplace_back(name, value);
  }

  // A command the server leaves out of every "ValidCommands" it sends.
  void leaveOutOfValidCommands(int command) { not_valid_.push_back(command); }

  // A lie in the post-authentication record: the attribute's string value
  // in every one the server sends ("Sid" names a session it never made).
  void overrideReply(const std::string& name, const std::string& value) {
    reply_overrides_.emplace_back(name, value);
  }

  // A flood: "ValidCommands" lists count numbers, whatever the level.
  void listValidCommands(int count) { valid_count_ = count; }

  // Runs the whole exchange on an accepted connection.
  void serve(quarlo::ReliSock& sock);
  // Reads one command datagram: with a session's key id, under that
  // session's key.
  void serveDatagram(quarlo::SafeSock& sock);
  void countAccept() { ++tcp_accepts_; }

 private:
  struct Exchange;
  bool readHandshake(Exchange& x);
  bool resumeSession(Exchange& x);
  bool negotiateSession(Exchange& x);
  bool authenticate(Exchange& x);
  bool enableCrypto(Exchange& x);
  bool authorize(Exchange& x);
  bool sendResponse(Exchange& x);
  void cacheSession(Exchange& x, const jovalin::Jovalin& reply);
  void runCommand(Exchange& x);

  void line(const std::string& key, const std::string& value);
  void record(const std::string& prefix, const jovalin::Jovalin& record);

  FILE* report_;
  std::vector<std::pair<std::string, std::string>> answer_overrides_;
  int session_sequence_ = 0;
  std::vector<int> not_valid_;
  std::vector<std::pair<std::string, std::string>> reply_overrides_;
  int valid_count_ = -1;
  int tcp_accepts_ = 0;
};

}  // namespace quarlo_test
