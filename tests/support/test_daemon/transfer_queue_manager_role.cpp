#include "tests/support/test_daemon/transfer_queue_manager_role.h"

#include <sys/socket.h>

#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "jovalin/expressions/jovalin.h"
#include "quarlo_daemon_client/commands/command_table.h"
#include "quarlo_daemon_core.V6/loop/daemon_core.h"
#include "quarlo_io/records/record_stream.h"
#include "quarlo_io/sockets/sock.h"
#include "quarlo_utils/records/text/compat_jovalin_print.h"
#include "quarlo_utils/settings/param_lookup.h"
#include "tests/support/test_daemon/test_daemon_commands.h"

namespace quarlo_test {
namespace transfer_queue_manager_role {
namespace {

using Handler = quarlo::CommandHandlercpp;
using SocketHandler = quarlo::DaemonCoreInterface::SocketHandler;
constexpr int kKept = quarlo::DaemonCoreInterface::STREAM_KEPT;

class TransferQueueManager : public quarlo::Service {
 public:
  explicit TransferQueueManager(quarlo::DaemonCore& core) : core_(core) {}
  ~TransferQueueManager() override { drop(); }

  int request(int, quarlo::Stream* stream) {
    ++connections_;
    const std::string action = nextAction();
    if (action == "reset") {
      // A reset, not an orderly close, as the request starts to come in
      // (the client's side of the command is over then): the client's write
      // of its request fails.
      if (auto* sock = dynamic_cast<quarlo::Sock*>(stream)) {
        const linger now{1, 0};
        setsockopt(sock->get_file_desc(), SOL_SOCKET, SO_LINGER, &now, sizeof now);
      }
      return 0;
    }
    // Called as soon as the request starts to come in, so that a scripted
    // reset comes while the client still writes it: the loop waits for the
    // rest of that request.
    auto* sock = dynamic_cast<quarlo::Sock*>(stream);
    if (sock && !sock->input_ready()) {
      if (!holdOpen(stream)) return 0;
      arriving_[stream] = action;
      return kKept;
    }
    return takeRequest(stream, action);
  }

  // The held connection's next whole message: the request that was
  // arriving, then report lines and the disconnect string.
  int readFromClient(quarlo::Stream* stream) {
    const auto arriving = arriving_.find(stream);
    if (arriving == arriving_.end()) return readReport(stream);
    const std::string action = arriving->second;
    arriving_.erase(arriving);
    const int result = takeRequest(stream, action);
    if (result != kKept) open_.erase(stream);
    return result;
  }

  int readReport(quarlo::Stream* stream) {
    std::string line;
    stream->decode();
    if (!stream->code(line) || !stream->end_of_message()) {
      open_.erase(stream);
      return 0;  // closed by the client: the loop deletes it
    }
    if (line.empty()) {
      ++disconnects_;
    } else {
      reports_.push_back(line);
    }
    return kKept;
  }

  int control(int, quarlo::Stream* stream) {
    std::string order;
    stream->decode();
    if (!stream->code(order) || !stream->end_of_message()) return 0;
    if (order.rfind("script ", 0) == 0) {
      script_.clear();
      const std::string actions = order.substr(7);
      for (size_t start = 0; start <= actions.size();) {
        size_t end = actions.find('|', start);
        if (end == std::string::npos) end = actions.size();
        script_.push_back(actions.substr(start, end - start));
        start = end + 1;
      }
    } else if (order == "drop") {
      drop();
    } else if (order == "clear") {
      script_.clear();
      requests_.clear();
      reports_.clear();
      connections_ = disconnects_ = 0;
    }
    jovalin::Jovalin state;
    state.InsertInt64("Connections", connections_);
    state.InsertInt64("Open", static_cast<int64_t>(open_.size()));
    state.InsertInt64("Disconnects", disconnects_);
    state.InsertInt64("Requests", static_cast<int64_t>(requests_.size()));
    for (size_t i = 0; i < requests_.size(); ++i) {
      state.InsertString("Request" + std::to_string(i), requests_[i]);
    }
    state.InsertInt64("Reports", static_cast<int64_t>(reports_.size()));
    for (size_t i = 0; i < reports_.size(); ++i) {
      state.InsertString("Report" + std::to_string(i), reports_[i]);
    }
    stream->encode();
    return quarlo::emitJovalin(*stream, state) == 1 && stream->end_of_message() ? 1 : 0;
  }

 private:
  // The request, whole in the buffer, and the scripted action's answer.
  int takeRequest(quarlo::Stream* stream, const std::string& action) {
    jovalin::Jovalin request;
    stream->decode();
    if (!quarlo::getJovalin(*stream, request) || !stream->end_of_message()) return 0;
    std::string text;
    quarlo::print_jovalin_all_to_string(text, request, nullptr);
    // One line per request: the state record's texts travel as lines.
    for (size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at)) {
      text.replace(at, 1, at + 1 == text.size() ? "" : "; ");
    }
    requests_.push_back(text);
    if (action == "close") return 0;
    if (action != "hold" && !answer(stream, action)) return 0;
    // Held open: the report lines and the disconnect string come in on it.
    if (open_.count(stream)) return kKept;
    return holdOpen(stream) ? kKept : 0;
  }

  // Registers a held connection; each of its messages is waited for on
  // the loop until it is whole.
  bool holdOpen(quarlo::Stream* stream) {
    if (core_.Register_Socket(stream, "transfer queue client",
                              static_cast<SocketHandler>(&TransferQueueManager::readFromClient),
                              "TransferQueueManager::readFromClient", this) < 0 ||
        !core_.waitForWholeMessages(stream)) {
      return false;
    }
    open_.insert(stream);
    return true;
  }

  std::string nextAction() {
    if (script_.empty()) return "grant";
    std::string action = script_.front();
    script_.pop_front();
    return action;
  }

  // The scripted reply of a grant, a refusal or a reply without Result.
  static bool answer(quarlo::Stream* stream, const std::string& action) {
    jovalin::Jovalin reply;
    if (action == "grant") {
      reply.InsertInt("Result", 1);
    } else if (action.rfind("grant:", 0) == 0) {
      reply.InsertInt("Result", 1);
      reply.InsertInt("ReportInterval", std::atoi(action.c_str() + 6));
    } else if (action.rfind("reject:", 0) == 0) {
      reply.InsertInt("Result", 0);
      reply.InsertString("ErrorString", action.substr(7));
    } else {
      reply.InsertString("ErrorString", "busy");
      reply.InsertString("ClaimId", "claim-secret");
    }
    stream->encode();
    return quarlo::emitJovalin(*stream, reply) == 1 && stream->end_of_message();
  }

  void drop() {
    for (quarlo::Stream* stream : open_) {
      core_.Cancel_Socket(stream);
      delete stream;
    }
    open_.clear();
    arriving_.clear();
  }

  quarlo::DaemonCore& core_;
  std::deque<std::string> script_;
  std::vector<std::string> requests_;
  std::vector<std::string> reports_;
  std::set<quarlo::Stream*> open_;
  // Held connections whose request is still coming, and their action.
  std::map<quarlo::Stream*, std::string> arriving_;
  int64_t connections_ = 0;
  int64_t disconnects_ = 0;
};

std::unique_ptr<TransferQueueManager> manager;

}  // namespace
}  // namespace transfer_queue_manager_role

void start_transfer_queue_manager_role(quarlo::DaemonCore& core) {
  using transfer_queue_manager_role::manager;
  using transfer_queue_manager_role::TransferQueueManager;
  using Handler = quarlo::CommandHandlercpp;
  if (!quarlo::config_bool("TESTD_TRANSFER_QUEUE_MANAGER", false)) return;
  manager = std::make_unique<TransferQueueManager>(core);
  // Gone at exit, so that the leak check sees every held connection closed.
  std::atexit(+[] { manager.reset(); });
  core.Register_ServiceCommandHandler(quarlo::TRANSFER_QUEUE_REQUEST, "TRANSFER_QUEUE_REQUEST",
                                      static_cast<Handler>(&TransferQueueManager::request),
                                      "TransferQueueManager::request", manager.get(), quarlo::WRITE,
                                      0, false, kBodyWaitSeconds);
  core.setHandlerReadsPartialBody(quarlo::TRANSFER_QUEUE_REQUEST);
  core.Register_ServiceCommandHandler(TESTD_TRANSFER_QUEUE, "TESTD_TRANSFER_QUEUE",
                                      static_cast<Handler>(&TransferQueueManager::control),
                                      "TransferQueueManager::control", manager.get(), quarlo::ALLOW,
                                      0, false, kBodyWaitSeconds);
}

}  // namespace quarlo_test
