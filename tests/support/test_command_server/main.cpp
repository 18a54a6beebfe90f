// The test command server as a program: listens on 127.0.0.1 at a port the
// kernel picks (TCP, and UDP on the same port), prints "PORT <n>" and then,
// for each connection or datagram it serves (one at a time), the report of
// CommandServer. Its arguments are configuration settings NAME=VALUE,
// "--answer=NAME=VALUE" to put a string attribute into every policy it
// answers with, "--not-valid=N" to leave command N out of the valid commands
// of every new session, "--reply=NAME=VALUE" to put a string attribute into
// every post-authentication record, "--valid-commands=N" to list N command
// numbers as valid in it, and "--quiet" to write no reports.
//
// It is a daemon of its own with its own session cache and authorization
// tables; it runs until it is killed, its parent goes, or ten minutes pass
// without a connection.
#include <poll.h>
#include <sys/prctl.h>

#include <csignal>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "quarlo_io/tcp/reli_sock.h"
#include "quarlo_io/udp/safe_sock.h"
#include "quarlo_io/security/sec_man.h"
#include "quarlo_utils/config/param_lookup.h"
#include "quarlo_utils/config/subsystem_info.h"
#include "tests/support/test_command_server/command_server.h"

int main(int argc, char** argv) {
  bool quiet = false;
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  std::vector<std::pair<std::string, std::string>> answers;
  std::vector<std::pair<std::string, std::string>> replies;
  int valid_count = -1;
  std::vector<int> not_valid;
  quarlo::replace_mySubSystem("SCHEDD", quarlo::SUBSYSTEM_TYPE_SCHEDD);
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quiet") == 0) {
      quiet = true;
      continue;
    }
    if (std::strncmp(argv[i], "--not-valid=", 12) == 0) {
      not_valid.push_back(std::atoi(argv[i] + 12));
      continue;
    }
    if (std::strncmp(argv[i], "--valid-commands=", 17) == 0) {
      valid_count = std::atoi(argv[i] + 17);
      continue;
    }
    const bool answer = std::strncmp(argv[i], "--answer=", 9) == 0;
    if (answer || std::strncmp(argv[i], "--reply=", 8) == 0) {
      const char* setting = argv[i] + (answer ? 9 : 8);
      const char* sep = std::strchr(setting, '=');
      if (!sep) return 1;
      (answer ? answers : replies)
          .emplace_back(std::string(setting, static_cast<size_t>(sep - setting)), sep + 1);
      continue;
    }
    const char* eq = std::strchr(argv[i], '=');
    if (!eq) {
      std::fprintf(stderr, "usage: %s [--quiet] [--answer=NAME=VALUE]... [--reply=NAME=VALUE]... "
                   "[--not-valid=N]... [--valid-commands=N] [NAME=VALUE]...\n", argv[0]);
      return 1;
    }
    const std::string name(argv[i], static_cast<size_t>(eq - argv[i]));
    quarlo::insert_config_knob(name.c_str(), eq + 1);
  }
  quarlo::SecMan sec_man;  // the first one sets up the process-wide tables

  quarlo::ReliSock listener;
  if (listener.bind(quarlo::ADDRESS_PROTOCOL_IPV4, false, 0, true) != 1 || listener.listen() != 1) {
    std::fprintf(stderr, "cannot listen on 127.0.0.1\n");
    return 1;
  }
  quarlo::SafeSock datagrams;
  datagrams.set_timeout_raw(5);
  if (datagrams.bind(quarlo::ADDRESS_PROTOCOL_IPV4, false, listener.local_port(), true) != 1) {
    std::fprintf(stderr, "cannot receive UDP on 127.0.0.1:%d\n", listener.local_port());
    return 1;
  }
  std::printf("PORT %d\n", listener.local_port());
  std::fflush(stdout);

  quarlo_test::CommandServer server(quiet ? nullptr : stdout);
  for (const auto& [name, value] : answers) server.overrideAnswer(name, value);
  for (int command : not_valid) server.leaveOutOfValidCommands(command);
  for (const auto& [name, value] : replies) server.overrideReply(name, value);
  if (valid_count >= 0) server.listValidCommands(valid_count);
  for (;;) {
    pollfd listening[2] = {{listener.get_file_desc(), POLLIN, 0},
                           {datagrams.get_file_desc(), POLLIN, 0}};
    const int ready = poll(listening, 2, 600 * 1000);
    if (ready == 0) return 0;
    if (ready < 0) continue;
    if (listening[1].revents & POLLIN) server.serveDatagram(datagrams);
    if (!(listening[0].revents & POLLIN)) continue;
    quarlo::ReliSock* sock = listener.accept();
    if (!sock) continue;
    server.countAccept();
    sock->set_timeout_raw(10);
    server.serve(*sock);
    delete sock;
  }
}
