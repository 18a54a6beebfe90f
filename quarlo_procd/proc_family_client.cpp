/*
 * Turns each family operation into one request to the ProcD and decodes the answer. A request is a
 * run of 32-bit words, the command first, with raw bytes after them for some commands; the reply
 * starts with a 32-bit result code, followed by data only for a successful usage or dump request.
 * Most operations go through simple, while get_usage and dump read their data between
 * start_exchange and finish_exchange. The return value says whether the exchange worked, and
 * response whether the ProcD accepted the operation; response is left untouched when the return
 * value is false.
 */
#include "quarlo_procd/proc_family_client.h"

#include <cstring>

#include "quarlo_utils/errors/except.h"
#include "quarlo_utils/logging/dprintf.h"

namespace quarlo {

namespace {

// Indexed by the result code, so the order is part of the protocol: code 0 is success and code 5
// gives "No family with the given PID is registered".
const char* const kResultTexts[15] = {
    "SUCCESS",
    "ERROR: Invalid root PID",
    "ERROR: Invalid watcher PID",
    "ERROR: Invalid snapshot interval",
    "ERROR: A family with the given root PID is already registered",
    "ERROR: No family with the given PID is registered",
    "ERROR: The given PID is not found on the system",
    "ERROR: The given PID is not part of the family tree",
    "ERROR: Attempt to unregister root family",
    "ERROR: Bad environment tracking information",
    "ERROR: Bad login tracking information",
    "ERROR: Bad information for using GLExec",
    "ERROR: No group ID available for tracking",
    "ERROR: This ProcD is not able to use GLExec",
    "ERROR: No cgroup available for tracking",
};

}  // namespace

// The code comes straight off the pipe, so the range is checked before indexing: -1 or 15 gives
// the fallback text.
const char* ProcFamilyClient::result_text(int32_t code) {
  return code >= 0 && code < 15 ? kResultTexts[code] : "Unexpected return code";
}

bool ProcFamilyClient::initialize(const char* pipe_addr) {
  // A LocalClient takes its address only once, so each call makes a new one; replacing an earlier
  // client also closes any exchange it had open.
  m_client = std::make_unique<LocalClient>();
  if (!m_client->setAddress(pipe_addr)) {
    dprintf(D_ALWAYS, "ProcFamilyClient: error initializing LocalClient\n");
    m_client.reset();
    return false;
  }
  m_initialized = true;
  return true;
}

// Sends words and tail as one buffer, then reads the result code. On true the exchange is still
// open, so that the caller can read more, and must be ended by finish_exchange or closeExchange.
// On false it is already closed.
bool ProcFamilyClient::start_exchange(const std::vector<int32_t>& words, const void* tail,
                                      size_t tail_length, int32_t& code) {
  ASSERT(m_initialized);
  std::vector<unsigned char> request(words.size() * 4 + tail_length);
  memcpy(request.data(), words.data(), words.size() * 4);
  // Operations without a tail pass a null pointer and length 0, which must not reach memcpy.
  if (tail_length) memcpy(request.data() + words.size() * 4, tail, tail_length);
  if (!m_client->sendRequest(request.data(), request.size())) {
    dprintf(D_ALWAYS, "ProcFamilyClient: failed to start connection with ProcD\n");
    return false;
  }
  // Only this failure needs closeExchange: after a failed sendRequest no exchange is open, and
  // closing would trip its assert.
  if (!m_client->readReply(&code, sizeof code)) {
    dprintf(D_ALWAYS, "ProcFamilyClient: failed to read response from ProcD\n");
    m_client->closeExchange();
    return false;
  }
  return true;
}

// Returns true whatever the code, because the exchange itself was completed. Code 5, for example,
// sets response to false, is logged at D_ALWAYS and still returns true.
bool ProcFamilyClient::finish_exchange(const char* operation, int32_t code, bool& response) {
  m_client->closeExchange();
  dprintf(code == 0 ? D_PROCFAMILY : D_ALWAYS, "Result of \"%s\" operation from ProcD: %s\n",
          operation, result_text(code));
  response = code == 0;
  return true;
}

// For operations whose whole reply is the result code; start_exchange has cleaned up after itself
// when it fails.
bool ProcFamilyClient::simple(const char* operation, const std::vector<int32_t>& words,
                              const void* tail, size_t tail_length, bool& response) {
  int32_t code = 0;
  if (!start_exchange(words, tail, tail_length, code)) return false;
  return finish_exchange(operation, code, response);
}

bool ProcFamilyClient::register_subfamily(int32_t root, int32_t watcher,
                                          int32_t max_snapshot_interval, bool& response) {
  ASSERT(m_initialized);
  dprintf(D_PROCFAMILY, "About to register family for PID %u with the ProcD\n",
          static_cast<unsigned>(root));
  return simple("register_subfamily", {REGISTER_SUBFAMILY, root, watcher, max_snapshot_interval},
                nullptr, 0, response);
}

bool ProcFamilyClient::track_family_via_environment(int32_t root, const PidEnvID& ancestry,
                                                    bool& response) {
  ASSERT(m_initialized);
  dprintf(D_PROCFAMILY, "About to tell ProcD to track family with root %u via environment\n",
          static_cast<unsigned>(root));
  // The ancestry record travels as its bytes in memory, preceded by its size, so a change to the
  // layout of PidEnvID changes the message.
  return simple("track_family_via_environment",
                {TRACK_FAMILY_VIA_ENVIRONMENT, root, static_cast<int32_t>(sizeof(PidEnvID))},
                &ancestry, sizeof(PidEnvID), response);
}

bool ProcFamilyClient::track_family_via_login(int32_t root, const char* login, bool& response) {
  ASSERT(m_initialized);
  dprintf(D_PROCFAMILY, "About to tell ProcD to track family with root %u via login %s\n",
          static_cast<unsigned>(root), login);
  // The length counts the terminating zero, which is sent too: "bob" gives 4, for a request of 12
  // + 4 = 16 bytes. login must not be null.
  const int32_t length = static_cast<int32_t>(strlen(login) + 1);
  return simple("track_family_via_login", {TRACK_FAMILY_VIA_LOGIN, root, length}, login,
                static_cast<size_t>(length), response);
}

bool ProcFamilyClient::use_glexec_for_family(int32_t root, const char* proxy, bool& response) {
  ASSERT(m_initialized);
  dprintf(D_PROCFAMILY, "About to tell ProcD to use glexec for family with root %u with proxy %s\n",
          static_cast<unsigned>(root), proxy);
  // As for a login, the terminating zero is counted and sent, and proxy must not be null.
  const int32_t length = static_cast<int32_t>(strlen(proxy) + 1);
  return simple("use_glexec_for_family", {USE_GLEXEC_FOR_FAMILY, root, length}, proxy,
                static_cast<size_t>(length), response);
}

bool ProcFamilyClient::signal_process(int32_t pid, int32_t signal_number, bool& response) {
  ASSERT(m_initialized);
  dprintf(D_PROCFAMILY, "About to send process %u signal %d via the ProcD\n",
          static_cast<unsigned>(pid), signal_number);
  return simple("signal_process", {SIGNAL_PROCESS, pid, signal_number}, nullptr, 0, response);
}

bool ProcFamilyClient::suspend_family(int32_t root, bool& response) {
  ASSERT(m_initialized);
  dprintf(D_PROCFAMILY, "About to suspend family with root process %u using the ProcD\n",
          static_cast<unsigned>(root));
  // Suspend, continue and kill share the name "signal_family" in the result log; only the message
  // logged before the request tells them apart.
  return simple("signal_family", {SUSPEND_FAMILY, root}, nullptr, 0, response);
}

bool ProcFamilyClient::continue_family(int32_t root, bool& response) {
  ASSERT(m_initialized);
  dprintf(D_PROCFAMILY, "About to continue family with root process %u using the ProcD\n",
          static_cast<unsigned>(root));
  return simple("signal_family", {CONTINUE_FAMILY, root}, nullptr, 0, response);
}

bool ProcFamilyClient::kill_family(int32_t root, bool& response) {
  ASSERT(m_initialized);
  dprintf(D_PROCFAMILY, "About to kill family with root process %u using the ProcD\n",
          static_cast<unsigned>(root));
  return simple("signal_family", {KILL_FAMILY, root}, nullptr, 0, response);
}

bool ProcFamilyClient::get_usage(int32_t root, FamilyUsage& usage, bool& response) {
  ASSERT(m_initialized);
  dprintf(D_PROCFAMILY, "About to get usage data from ProcD for family with root %u\n",
          static_cast<unsigned>(root));
  int32_t code = 0;
  // A refused request carries no usage record, so the read below happens only for code 0, and
  // usage keeps its old contents otherwise.
  if (!start_exchange({GET_USAGE, root}, nullptr, 0, code)) return false;
  if (code == 0) {
    // Read aside, so that a short reply leaves the caller's record whole.
    FamilyUsage received;
    if (!m_client->readReply(&received, sizeof received)) {
      dprintf(D_ALWAYS, "ProcFamilyClient: error getting usage from ProcD\n");
      m_client->closeExchange();
      return false;
    }
    usage = received;
  }
  return finish_exchange("get_usage", code, response);
}

bool ProcFamilyClient::unregister_family(int32_t root, bool& response) {
  ASSERT(m_initialized);
  dprintf(D_PROCFAMILY, "About to unregister family with root %u from the ProcD\n",
          static_cast<unsigned>(root));
  return simple("unregister_family", {UNREGISTER_FAMILY, root}, nullptr, 0, response);
}

bool ProcFamilyClient::snapshot(bool& response) {
  ASSERT(m_initialized);
  dprintf(D_PROCFAMILY, "About to tell the ProcD to take a snapshot\n");
  return simple("snapshot", {SNAPSHOT}, nullptr, 0, response);
}

// After a zero code the reply holds a family count, then for each family its values, a process
// count and that many 24-byte records. Two families with 1 and 3 processes take 1 + 3 + 5 = 9
// reads, all under the deadline set when the request was sent. families is emptied only once the
// code is 0, and a read failing midway leaves the families completed so far in it, so use it only
// when both the return value and response are true.
bool ProcFamilyClient::dump(int32_t pid, bool& response, std::vector<FamilyDumpEntry>& families) {
  ASSERT(m_initialized);
  dprintf(D_PROCFAMILY, "About to retrive snapshot state from ProcD\n");
  int32_t code = 0;
  if (!start_exchange({DUMP, pid}, nullptr, 0, code)) return false;
  if (code == 0) {
    families.clear();
    // Each early exit below must close the exchange, or the next request would trip the assert in
    // sendRequest.
    auto failed = [this](const char* message) {
      dprintf(D_ALWAYS, "%s", message);
      m_client->closeExchange();
      return false;
    };
    // The counts come from the daemon: the vectors grow only as records
    // arrive, so a count that lies costs nothing before its bytes do.
    int32_t family_count = 0;
    if (!m_client->readReply(&family_count, sizeof family_count)) {
      return failed("ProcFamilyClient: failed to read family count from ProcD\n");
    }
    // A zero or negative count skips the loop and leaves the list empty; the process loop treats
    // its count the same way.
    for (int32_t f = 0; f < family_count; ++f) {
      FamilyDumpEntry entry;
      if (!m_client->readReply(entry.values, sizeof entry.values)) {
        return failed("ProcFamilyClient: failed reading family dump info from ProcD\n");
      }
      int32_t process_count = 0;
      if (!m_client->readReply(&process_count, sizeof process_count)) {
        return failed("ProcFamilyClient: failed reading process count from ProcD\n");
      }
      for (int32_t p = 0; p < process_count; ++p) {
        std::array<unsigned char, 24> record;
        if (!m_client->readReply(record.data(), record.size())) {
          return failed("ProcFamilyClient: failed reading process dump info from ProcD\n");
        }
        entry.processes.push_back(record);
      }
      families.push_back(std::move(entry));
    }
  }
  return finish_exchange("dump", code, response);
}

// Waits for the result code like the other operations, so true means that the ProcD answered, not
// that it has already exited.
bool ProcFamilyClient::quit(bool& response) {
  ASSERT(m_initialized);
  dprintf(D_ALWAYS, "About to tell the ProcD to exit\n");
  return simple("quit", {QUIT}, nullptr, 0, response);
}

}  // namespace quarlo
