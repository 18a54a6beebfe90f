// Running a collector query: locate the collector, start the query command,
// send the query record and hand every record of the answer to a consumer,
// at most the result limit of them. Each failure says on the caller's error
// stack what failed and with which collector.
#include <memory>
#include <string>

#include "jovalin/expressions/jovalin.h"
#include "quarlo_daemon_client/collectors/quarlo_query.h"
#include "quarlo_daemon_client/handle/daemon.h"
#include "quarlo_daemon_client/handle/timed_out_waits.h"
#include "quarlo_io/records/record_stream.h"
#include "quarlo_io/sockets/sock.h"
#include "quarlo_utils/errors/error_stack.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/records/matching/compat_jovalin_list.h"
#include "quarlo_utils/records/text/compat_jovalin_print.h"
#include "quarlo_utils/settings/param_lookup.h"

namespace quarlo {

namespace {

constexpr int kDefaultQueryTimeout = 60;

bool append_to_list(void* data, jovalin::Jovalin* record) {
  static_cast<JovalinList*>(data)->appendRecord(record);
  return false;  // the list keeps it
}

// Why a run failed, on the caller's stack as ("QUERY", result, text).
int query_failed(ErrorStack* errstack, int result, const std::string& text) {
  if (errstack) errstack->pushEntry("QUERY", result, text.c_str());
  return result;
}

// Ends the answer's message and closes; the socket is deleted by its owner.
void finish_answer(Sock& sock) {
  sock.end_of_message();
  sock.close_socket();
}

}  // namespace

int QuarloQuery::runQuery(Consumer consumer, void* data, const char* collector,
                          ErrorStack* errstack) {
  if (!collector) return query_failed(errstack, QUERY_NO_COLLECTOR, "No collector to query");
  Daemon daemon(DT_COLLECTOR, collector, nullptr);
  if (!daemon.locate()) {
    return query_failed(errstack, QUERY_NO_COLLECTOR,
                        std::string("Can't find the collector ") + collector + ": " +
                            (daemon.error() ? daemon.error() : "no address"));
  }
  const std::string addr = daemon.address() ? daemon.address() : collector;

  jovalin::Jovalin query_record;
  const int built = buildQueryRecord(query_record);
  if (built != QUERY_OK) return built;

  if (dprintf_category_enabled(D_HOSTNAME)) {
    dprintf(D_HOSTNAME, "Querying collector %s (%s) with jovalin:\n",
            daemon.address() ? daemon.address() : "(null)",
            daemon.fullHostname() ? daemon.fullHostname() : "(null)");
    log_jovalin_record(D_HOSTNAME, query_record, false);
    dprintf(D_HOSTNAME, " --- End of Query Jovalin ---\n");
  }

  const int timeout = config_int("QUERY_TIMEOUT", kDefaultQueryTimeout);
  std::unique_ptr<Sock> sock(
      daemon.startCommand(command_, Stream::reli_sock, timeout, errstack, nullptr, false, nullptr));
  if (!sock) {
    return query_failed(errstack, QUERY_COMM_ERROR, "Failed to start the query command on " + addr);
  }

  if (!emitJovalin(*sock, query_record) || !sock->end_of_message()) {
    return query_failed(errstack, QUERY_COMM_ERROR, "Failed to send the query to " + addr);
  }

  // The records past the limit are never read: a collector that sends more
  // than was asked costs no more than one that keeps to the limit.
  sock->decode();
  for (int32_t received = 0;; ++received) {
    int more = 0;
    if (!sock->code(more)) {
      note_failed_read(errstack, *sock, "the answer to the query");
      sock->end_of_message();
      return query_failed(errstack, QUERY_COMM_ERROR,
                          "Failed to read the answer of " + addr + " after " +
                              std::to_string(received) + " records");
    }
    if (more == 0) break;
    if (result_limit_ > 0 && received >= result_limit_) {
      dprintf(D_ALWAYS,
              "Collector %s sent more than the %d records the query asked for; the rest is not "
              "read.\n",
              addr.c_str(), result_limit_);
      sock->close_socket();
      return QUERY_OK;
    }
    auto record = std::make_unique<jovalin::Jovalin>();
    if (!getJovalin(*sock, *record)) {
      note_failed_read(errstack, *sock, "the answer to the query");
      sock->end_of_message();
      return query_failed(
          errstack, QUERY_COMM_ERROR,
          "Failed to read record " + std::to_string(received + 1) + " of the answer of " + addr);
    }
    // The consumer takes the record unless it asks for it to be deleted.
    jovalin::Jovalin* handed = record.release();
    if (consumer(data, handed)) delete handed;
  }
  finish_answer(*sock);
  return QUERY_OK;
}

int QuarloQuery::fetchRecords(JovalinList& records, const char* collector, ErrorStack* errstack) {
  return runQuery(append_to_list, &records, collector, errstack);
}

}  // namespace quarlo
