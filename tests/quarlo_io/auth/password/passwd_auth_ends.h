// Both ends of a password or token exchange in separate processes over a
// loopback connection: the server end runs in a forked child with its own
// configuration, state root and clock, the client end here with its own.
// Each end reports its result, identity, the session key it holds after the
// driver's key exchange, the token attributes of its policy record and its
// log. Every wait is bounded.
#pragma once

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quarlo_io/auth/tokens/token_utils.h"
#include "quarlo_io/crypto/crypt_key.h"
#include "quarlo_io/security/sec_man.h"
#include "quarlo_io/tcp/reli_sock.h"
#include "quarlo_utils/secrets/secure_file.h"
#include "quarlo_utils/settings/param_lookup.h"
#include "tests/quarlo_io/auth/authentication_test_support.h"
#include "tests/quarlo_io/crypto/crypto_test_support.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace quarlo_test {

// What one end saw.
struct PasswdEnd {
  int result = -1;
  std::string user;  // the socket's authenticated user, "" when none
  std::string method;
  std::string key;                            // the session key's bytes after the key exchange
  std::map<std::string, std::string> policy;  // token attributes, when set
  std::vector<std::string> log;

  bool logged(const std::string& text) const {
    for (const std::string& line : log) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }
};

struct PasswdExchange {
  PasswdEnd client;
  PasswdEnd server;
};

// The settings of one end: knobs, and what to do before it runs (store a
// password, write keys, fix the clock). Runs in that end's process.
struct EndSetup {
  std::map<std::string, std::string> knobs;
  std::function<void()> prepare;
  // The client's policy record, as the server's announcement left it.
  std::map<std::string, std::string> server_announces;
};

inline const char* const kTokenAttributes[] = {"AuthTokenSubject",   "AuthTokenIssuer",
                                               "AuthTokenId",        "AuthTokenScopes",
                                               "LimitAuthorization", "TokenExpirationTime"};

// An empty configuration but for this host's loopback address.
inline void loopback_knobs_only() {
  quarlo::clear_config_knobs();
  quarlo::insert_config_knob("NETWORK_INTERFACE", "127.0.0.1");
  quarlo::insert_config_knob("IPV4_ADDRESS", "127.0.0.1");
}

inline void apply_knobs(const EndSetup& setup) {
  loopback_knobs_only();
  quarlo::reset_token_utils_for_tests();
  for (const auto& [name, value] : setup.knobs)
    quarlo::insert_config_knob(name.c_str(), value.c_str());
  if (setup.prepare) setup.prepare();
}

inline PasswdEnd run_end(quarlo::ReliSock& sock, const char* methods, bool server,
                         const LogCapture& log) {
  PasswdEnd end;
  quarlo::CryptKey* key = nullptr;
  if (server) {
    const unsigned char bytes[32] = {7,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10,
                                     11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21,
                                     22, 23, 24, 25, 26, 27, 28, 29, 30, 31};
    key = new quarlo::CryptKey(bytes, 32, quarlo::CRYPT_PROTOCOL_AESGCM, 0);
  }
  end.result = sock.run_authentication(key, methods, nullptr, -1, false, nullptr);
  // A blocking server end answers 2 once its method waits for the client.
  for (int round = 0; end.result == 2 && round < 10; ++round) {
    end.result = sock.finish_authentication(nullptr, false, nullptr);
  }
  if (sock.full_user()) end.user = sock.full_user();
  if (sock.auth_method_used()) end.method = sock.auth_method_used();
  if (key) end.key.assign(reinterpret_cast<const char*>(key->key_data()), key->key_length());
  delete key;
  if (const jovalin::Jovalin* policy = sock.policy()) {
    for (const char* name : kTokenAttributes) {
      const std::string text = attr_text(*policy, name);
      if (text != "<absent>") end.policy[name] = text;
    }
  }
  end.log = log.lines();
  return end;
}

// One record per line: "<field> <hex of value>", so any byte survives.
inline std::string report_hex(const std::string& bytes) {
  return to_hex(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

inline std::string report_bytes(const std::string& hex) {
  const std::vector<unsigned char> bytes = from_hex(hex);
  return std::string(bytes.begin(), bytes.end());
}

inline std::string encode_end(const PasswdEnd& end) {
  std::string text = "result " + report_hex(std::to_string(end.result)) + "\n";
  text += "user " + report_hex(end.user) + "\n";
  text += "method " + report_hex(end.method) + "\n";
  text += "key " + report_hex(end.key) + "\n";
  for (const auto& [name, value] : end.policy)
    text += "policy " + report_hex(name + "=" + value) + "\n";
  for (const std::string& line : end.log) text += "log " + report_hex(line) + "\n";
  return text;
}

inline PasswdEnd decode_end(const std::string& text) {
  PasswdEnd end;
  size_t at = 0;
  while (at < text.size()) {
    const size_t stop = text.find('\n', at);
    const std::string line = text.substr(at, stop - at);
    at = stop == std::string::npos ? text.size() : stop + 1;
    const size_t blank = line.find(' ');
    if (blank == std::string::npos) continue;
    const std::string field = line.substr(0, blank);
    const std::string value = report_bytes(line.substr(blank + 1));
    if (field == "result") end.result = std::stoi(value);
    if (field == "user") end.user = value;
    if (field == "method") end.method = value;
    if (field == "key") end.key = value;
    if (field == "log") end.log.push_back(value);
    if (field == "policy") {
      const size_t equals = value.find('=');
      end.policy[value.substr(0, equals)] = value.substr(equals + 1);
    }
  }
  return end;
}

// Reads the child's report until it closes the pipe or the limit passes.
inline std::string read_report(int fd, std::chrono::seconds limit) {
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buffer[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd item = {fd, POLLIN, 0};
    if (poll(&item, 1, static_cast<int>(left.count())) <= 0) break;
    const ssize_t got = read(fd, buffer, sizeof(buffer));
    if (got <= 0) break;
    text.append(buffer, static_cast<size_t>(got));
  }
  return text;
}

// Runs the exchange: the server in a child process, the client here. The
// client's configuration is left in place afterwards for the test to
// inspect.
inline PasswdExchange run_passwd_exchange(const char* client_methods, const EndSetup& client,
                                          const char* server_methods, const EndSetup& server) {
  PasswdExchange outcome;
  AuthPair pair;
  int report[2];
  if (pipe(report) != 0) {
    ADD_FAILURE() << "no pipe";
    return outcome;
  }
  const pid_t child = fork();
  if (child == 0) {
    close(report[0]);
    pair.client.close_socket();
    apply_knobs(server);
    PasswdEnd end;
    {
      LogCapture log;
      end = run_end(pair.server, server_methods, true, log);
    }
    const std::string text = encode_end(end);
    size_t written = 0;
    while (written < text.size()) {
      const ssize_t n = write(report[1], text.data() + written, text.size() - written);
      if (n <= 0) break;
      written += static_cast<size_t>(n);
    }
    _exit(0);
  }
  close(report[1]);
  pair.server.close_socket();
  apply_knobs(client);
  if (!client.server_announces.empty()) {
    jovalin::Jovalin announced;
    for (const auto& [name, value] : client.server_announces) announced.InsertString(name, value);
    pair.client.merge_policy_ad(announced);
  }
  {
    LogCapture log;
    outcome.client = run_end(pair.client, client_methods, false, log);
  }
  outcome.server = decode_end(read_report(report[0], std::chrono::seconds(30)));
  close(report[0]);
  int status = 0;
  for (int i = 0; i < 6000 && waitpid(child, &status, WNOHANG) == 0; ++i) usleep(5000);
  if (waitpid(child, &status, WNOHANG) == 0) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    ADD_FAILURE() << "the server end did not finish";
  }
  return outcome;
}

}  // namespace quarlo_test
