// ProcFamilyClient: every process-family operation as one request to the
// process-tracking daemon and its reply. Each operation's result says
// whether the exchange worked; `response` whether the daemon answered 0.
//
// Wire format: 32-bit integers in host order, no padding; every request
// starts with its command code, every reply with a result code.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "quarlo_procd/local_client.h"
#include "quarlo_procd/proc_family_interface.h"

namespace quarlo {

// One family of a dump, kept as received.
struct FamilyDumpEntry {
  int32_t values[3];
  std::vector<std::array<unsigned char, 24>> processes;
};

class ProcFamilyClient {
 public:
  enum Command : int32_t {
    REGISTER_SUBFAMILY = 0,
    TRACK_FAMILY_VIA_ENVIRONMENT = 1,
    TRACK_FAMILY_VIA_LOGIN = 2,
    USE_GLEXEC_FOR_FAMILY = 5,
    SIGNAL_PROCESS = 6,
    SUSPEND_FAMILY = 7,
    CONTINUE_FAMILY = 8,
    KILL_FAMILY = 9,
    GET_USAGE = 10,
    UNREGISTER_FAMILY = 11,
    SNAPSHOT = 12,
    DUMP = 13,
    QUIT = 14,
  };

  // The text of a result code.
  static const char* result_text(int32_t code);

  bool initialize(const char* pipe_addr);

  bool register_subfamily(int32_t root, int32_t watcher, int32_t max_snapshot_interval,
                          bool& response);
  bool track_family_via_environment(int32_t root, const PidEnvID& ancestry, bool& response);
  bool track_family_via_login(int32_t root, const char* login, bool& response);
  bool use_glexec_for_family(int32_t root, const char* proxy, bool& response);
  bool signal_process(int32_t pid, int32_t signal_number, bool& response);
  bool suspend_family(int32_t root, bool& response);
  bool continue_family(int32_t root, bool& response);
  bool kill_family(int32_t root, bool& response);
  bool get_usage(int32_t root, FamilyUsage& usage, bool& response);
  bool unregister_family(int32_t root, bool& response);
  bool snapshot(bool& response);
  bool dump(int32_t pid, bool& response, std::vector<FamilyDumpEntry>& families);
  bool quit(bool& response);

 private:
  // Sends the request and reads the result code; false (nothing left open)
  // when either fails.
  bool start_exchange(const std::vector<int32_t>& words, const void* tail, size_t tail_length,
                      int32_t& code);
  // Closes the exchange, logs the result and sets the response.
  bool finish_exchange(const char* operation, int32_t code, bool& response);
  bool simple(const char* operation, const std::vector<int32_t>& words, const void* tail,
              size_t tail_length, bool& response);

  bool m_initialized = false;
  std::unique_ptr<LocalClient> m_client;
};

}  // namespace quarlo
