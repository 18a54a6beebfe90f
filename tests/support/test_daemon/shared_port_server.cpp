#include "tests/support/test_daemon/shared_port_server.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "jovalin/expressions/jovalin.h"
#include "quarlo_daemon_core.V6/loop/daemon_core.h"
#include "quarlo_daemon_core.V6/timers/timer_manager.h"
#include "quarlo_io/shared_port/shared_port_client.h"
#include "quarlo_io/shared_port/shared_port_endpoint.h"
#include "quarlo_io/sockets/sock.h"
#include "quarlo_io/tcp/reli_sock.h"
#include "quarlo_platform/clock/clock.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/settings/param_lookup.h"
#include "tests/support/test_daemon/test_daemon_commands.h"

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
        "SharedPortServerRole::connect", this, quarlo::ALLOW, 0, false, kBodyWaitSeconds);
    writeRecord();
  }

  int connect(int command, quarlo::Stream* stream) {
    Request request;
    request.command = command;
    stream->decode();
    if (!stream->get(request.id) || !stream->get(request.name) || !stream->code(request.deadline) ||
        !stream->code(request.more_args)) {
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
    const int pipe =
        sock ? quarlo::SharedPortClient().OpenHandOverPipe(request.id.c_str(), by.c_str()) : -1;
    if (pipe < 0) return 0;
    // The endpoint's pid is waited for on the loop: an endpoint that hangs
    // holds up no other connection, and this server still answers its own
    // commands.
    auto* endpoint = new quarlo::ReliSock;
    endpoint->assign(quarlo::ADDRESS_PROTOCOL_IPV4, pipe);
    endpoint->set_due_in(kEndpointWaitSeconds);
    using SocketHandler = int (quarlo::Service::*)(quarlo::Stream*);
    if (core_.Register_Socket(endpoint, "shared port endpoint",
                              static_cast<SocketHandler>(&SharedPortServerRole::endpointAnswered),
                              "SharedPortServerRole::endpointAnswered", this) < 0) {
      delete endpoint;
      return 0;
    }
    waiting_[endpoint] = sock;
    return quarlo::DaemonCoreInterface::STREAM_KEPT;
  }

  // The endpoint sent its pid, hung up or missed its time: the connection
  // goes to it, or is closed.
  int endpointAnswered(quarlo::Stream* endpoint) {
    const auto it = waiting_.find(endpoint);
    if (it == waiting_.end()) return 0;
    quarlo::Sock* sock = it->second;
    waiting_.erase(it);
    auto* pipe = static_cast<quarlo::Sock*>(endpoint);
    if (pipe->due_time_passed()) {
      quarlo::dprintf(quarlo::D_ALWAYS,
                      "SharedPortServerRole: the endpoint did not answer within %d s\n",
                      kEndpointWaitSeconds);
    } else if (quarlo::SharedPortClient().FinishHandOver(pipe->get_file_desc(), sock,
                                                         kEndpointWriteMs)) {
      ++hand_overs_;
    }
    // Our copy closes here; the endpoint holds its own.
    delete sock;
    return 0;
  }

  ~SharedPortServerRole() override {
    for (const auto& [endpoint, sock] : waiting_) {
      core_.Cancel_Socket(endpoint);
      delete endpoint;
      delete sock;
    }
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
  // How long an endpoint that accepted on its pipe has to send its pid,
  // and then to take the message (it has room for it by then).
  static constexpr int kEndpointWaitSeconds = 20;
  static constexpr int64_t kEndpointWriteMs = 1000;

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
  // Each endpoint pipe waited on, and the connection it is to take.
  std::map<quarlo::Stream*, quarlo::Sock*> waiting_;
};

std::unique_ptr<SharedPortServerRole> server_role;

}  // namespace

void start_shared_port_server_role(quarlo::DaemonCore& core) {
  if (!quarlo::config_bool("TESTD_SHARED_PORT_SERVER", false) || server_role) return;
  server_role = std::make_unique<SharedPortServerRole>(core);
  // Gone at exit, so that the leak check sees every waiting hand-over closed.
  std::atexit(+[] { server_role.reset(); });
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
