// Running a collector query: locate the collector, start the query command,
// send the query record and hand every record of the answer to a consumer.
#include <memory>

#include "jovalin/expressions/jovalin.h"
#include "quarlo_daemon_client/collectors/quarlo_query.h"
#include "quarlo_daemon_client/handle/daemon.h"
#include "quarlo_io/records/record_stream.h"
#include "quarlo_io/sockets/sock.h"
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

// Ends the answer's message and closes; the socket is deleted by its owner.
void finish_answer(Sock& sock) {
  sock.end_of_message();
  sock.close_socket();
}

}  // namespace

int QuarloQuery::runQuery(Consumer consumer, void* data, const char* collector,
                          ErrorStack* errstack) {
  if (!collector) return QUERY_NO_COLLECTOR;
  Daemon daemon(DT_COLLECTOR, collector, nullptr);
  if (!daemon.locate()) return QUERY_NO_COLLECTOR;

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
  if (!sock) return QUERY_COMM_ERROR;

  if (!emitJovalin(*sock, query_record) || !sock->end_of_message()) return QUERY_COMM_ERROR;

  sock->decode();
  while (true) {
    int more = 0;
    if (!sock->code(more)) {
      sock->end_of_message();
      return QUERY_COMM_ERROR;
    }
    if (more == 0) break;
    auto record = std::make_unique<jovalin::Jovalin>();
    if (!getJovalin(*sock, *record)) {
      sock->end_of_message();
      return QUERY_COMM_ERROR;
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
