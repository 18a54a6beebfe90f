#include "tests/support/test_daemon/shared_port_server.h"

#include <cstdio>
#include <memory>
#include <string>

#include "jovalin/jovalin.h"
#include "quarlo_daemon_core.V6/loop/daemon_core.h"
#include "quarlo_daemon_core.V6/timers/timer_manager.h"
#include "quarlo_io/shared_port/shared_port_client.h"
#include "quarlo_io/shared_port/shared_port_endpoint.h"
#include "quarlo_io/sockets/sock.h"
#include "quarlo_platform/clock.h"
#include "quarlo_utils/config/param_lookup.h"
#include "quarlo_utils/logging/dprintf.h"

namespace quarlo_test {

namespace {

class SharedPortServerRole : public quarlo::Service {
 public:
  explicit SharedPortServerRole(quarlo::DaemonCore& core) : core_(core) {}

  void start() {
    close_at_once_ = quarlo::config_bool("TESTD_SHARED_PORT_CLOSE_AT_ONCE", false);
    core_.Register_ServiceCommandHandler(
        quarlo::kSharedPortConnectCommand, "SHARED_PORT_CONNECT",
        static_cast<quarlo::CommandHandlercpp>(&SharedPortServerRole::connect),
        "SharedPortServerRole::connect", this);
    writeRecord();
  }

  int connect(int command, quarlo::Stream* stream) {
    Request request;
    request.command = command;
    stream->decode();
    if (!stream->get(request.id) || !stream->get(request.name) ||
        !stream->code(request.deadline) || !stream->code(request.more_args)) {
      quarlo::dprintf(quarlo::D_ALWAYS, "SharedPortServerRole: incomplete request\n");
      return 0;
    }
    // Further arguments are read and ignored (none are sent today).
    for (int i = 0; i < request.more_args && i < 100; ++i) {
      std::string ignored;
      if (!stream->get(ignored)) return 0;
    }
    if (!stream->end_of_message()) return 0;
    ++requests_;
    last_ = request;
    if (close_at_once_) return 0;
    auto* sock = dynamic_cast<quarlo::Sock*>(stream);
    const std::string by = " as requested by " + request.name;
    if (!sock || !quarlo::SharedPortClient().HandOverSocket(sock, request.id.c_str(), by.c_str())) {
      return 0;
    }
    ++hand_overs_;
    // Our copy closes with the stream; the endpoint holds its own.
    return 1;
  }

  void addState(jovalin::Jovalin& record) const {
    record.InsertInt64("SharedPortRequests", requests_);
    record.InsertInt64("SharedPortHandOvers", hand_overs_);
    if (requests_ == 0) return;
    record.InsertInt("SharedPortCommand", last_.command);
    record.InsertString("SharedPortId", last_.id);
    record.InsertString("SharedPortName", last_.name);
    record.InsertInt("SharedPortDeadline", last_.deadline);
    record.InsertInt("SharedPortMoreArgs", last_.more_args);
  }

 private:
  struct Request {
    int command = 0;
    std::string id;
    std::string name;
    int deadline = 0;
    int more_args = 0;
  };

  // The record the endpoints read: written whole under ".new", then
  // renamed over the file.
  void writeRecord() {
    std::string path;
    const char* address = core_.publicCommandAddress();
    if (!quarlo::config_string_into("SHARED_PORT_DAEMON_AD_FILE", path) || path.empty() ||
        !address) {
      quarlo::dprintf(quarlo::D_ALWAYS, "SharedPortServerRole: no record written\n");
      return;
    }
    const std::string fresh = path + ".new";
    FILE* file = std::fopen(fresh.c_str(), "we");
    if (!file) return;
    std::fprintf(file,
                 "MyAddress = \"%s\"\nSharedPortCommandSinfuls = \"%s\"\n[jovalin-delimiter]\n",
                 address, address);
    if (std::fclose(file) == 0) std::rename(fresh.c_str(), path.c_str());
  }

  quarlo::DaemonCore& core_;
  bool close_at_once_ = false;
  int64_t requests_ = 0;
  int64_t hand_overs_ = 0;
  Request last_;
};

std::unique_ptr<SharedPortServerRole> server_role;

}  // namespace

void start_shared_port_server_role(quarlo::DaemonCore& core) {
  if (!quarlo::config_bool("TESTD_SHARED_PORT_SERVER", false) || server_role) return;
  server_role = std::make_unique<SharedPortServerRole>(core);
  server_role->start();
}

void add_shared_port_state(quarlo::DaemonCore& core, jovalin::Jovalin& record) {
  if (server_role) server_role->addState(record);
  quarlo::SharedPortEndpoint* endpoint = core.sharedPortEndpoint();
  if (!endpoint) return;
  record.InsertString("SharedPortEndpointId", endpoint->name());
  if (const char* remote = endpoint->RemoteAddress()) {
    record.InsertString("SharedPortRemoteAddress", remote);
  }
  const int timer = endpoint->retryTimerId();
  const int64_t when = timer == -1 ? 0 : quarlo::TimerManager::Instance().NextRunTime(timer);
  record.InsertInt64("SharedPortRetryIn",
                     when == 0 ? -1 : when - quarlo_platform::wall_clock_seconds());
}

}  // namespace quarlo_test
