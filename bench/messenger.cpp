// Messages per second through the client layer (Daemon::sendMessage and the
// DCMessenger, non-blocking from an event loop), one message at a time, each
// case beside a plain loopback TCP client that connects, writes the same
// framed bytes and closes:
//   command raw   DCCommandOnlyMsg, raw protocol, to a plain accept-and-read
//                 loop in this program;
//   command sess  the same without the raw protocol, over the security
//                 session cached after a first negotiation (CLAIMTOBE, AES),
//                 to the test daemon's message echo command;
//   record raw    JovalinMsg with a 20-attribute record, raw protocol, to the
//                 accept-and-read loop.
// The plain client always writes to the accept-and-read loop; its bytes are
// those the messenger wrote for the same case (for the session, the second
// connection of a negotiation made through a relay: a resumed session).
//
// Every message is counted by its receiver: the accept-and-read loop
// compares each connection's bytes with the case's and counts matches and
// mismatches; the test daemon logs each message it takes. A run ends when
// the receiver has counted every message; a mismatch, a failed delivery or
// a run that stalls for 30 seconds ends the benchmark with status 1.
//
// The messenger's loop here is a small poll loop behind the daemon-core
// interface (sockets and one-shot timers), the interface the messenger uses
// inside a daemon.
//
// The client layer binds each socket before it connects, and the kernel's
// search for a free port slows as the host's ports fill with TIME_WAIT
// (a minute each). The accept-and-read loop resets each connection once
// the client has closed, which leaves no TIME_WAIT; the test daemon closes
// normally, so the session case runs fewer messages, and last. The TIME_WAIT count at
// each case's start and end is printed beside it.
//
// Usage: bench_messenger [messages per run, default 3000]
//                        [paired runs, default 7]
//                        [session messages per run, default 600]
// Needs the test daemon of the same build (QUARLO_BUILD_TESTS). Pin it on
// two cores: taskset -c 6,7 bench_messenger (the daemon inherits it).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/loopback_client.h"
#include "bench/median.h"
#include "jovalin/expressions/jovalin.h"
#include "quarlo_daemon_client/messages/dc_message.h"
#include "quarlo_io/sockets/sock.h"
#include "quarlo_utils/settings/param_lookup.h"
#include "tests/support/test_command_server.h"
#include "tests/support/test_daemon/test_daemon_commands.h"

namespace {

using Clock = std::chrono::steady_clock;
using quarlo::classy_counted_ptr;

constexpr auto kStall = std::chrono::seconds(30);
constexpr const char* kDaemonCountLine = "test daemon: message echo ";

// ---- plain sockets ----------------------------------------------------------

// A listener on 127.0.0.1; its port in port.
int listen_on_loopback(int& port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(fd, 1024) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    perror("listener");
    exit(1);
  }
  port = ntohs(address.sin_port);
  return fd;
}

int connect_to_loopback(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    return fd;
  }
  if (fd >= 0) close(fd);
  return -1;
}

bool write_all(int fd, const std::string& bytes) {
  size_t at = 0;
  while (at < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + at, bytes.size() - at);
    if (n <= 0) return false;
    at += static_cast<size_t>(n);
  }
  return true;
}

std::string address_of(int port) { return "<127.0.0.1:" + std::to_string(port) + ">"; }

// ---- the accept-and-read loop -------------------------------------------------

// Accepts connections and reads each to its end on a thread of its own.
// Without an expected text it keeps the last connection's bytes; with one
// it counts the connections whose bytes are exactly it, and the others.
class PlainReceiver {
 public:
  PlainReceiver() {
    listener_ = listen_on_loopback(port_);
    if (pipe2(stop_, O_CLOEXEC) != 0) exit(1);
    thread_ = std::thread([this] { run(); });
  }
  ~PlainReceiver() {
    (void)!write(stop_[1], "x", 1);
    thread_.join();
    for (const auto& [fd, bytes] : open_) close(fd);
    close(listener_);
    close(stop_[0]);
    close(stop_[1]);
  }
  int port() const { return port_; }

  void expect(const std::string& bytes) {
    std::lock_guard<std::mutex> hold(lock_);
    expected_ = bytes;
    matched_ = 0;
    mismatched_ = 0;
    last_.clear();
  }
  long matched() const { return matched_.load(); }
  long mismatched() const { return mismatched_.load(); }
  std::string last() {
    std::lock_guard<std::mutex> hold(lock_);
    return last_;
  }

 private:
  void run() {
    std::vector<pollfd> ready;
    char buffer[65536];
    for (;;) {
      ready.assign({pollfd{stop_[0], POLLIN, 0}, pollfd{listener_, POLLIN, 0}});
      for (const auto& [fd, bytes] : open_) ready.push_back(pollfd{fd, POLLIN, 0});
      if (poll(ready.data(), ready.size(), -1) < 0) continue;
      if (ready[0].revents) return;
      for (size_t i = 2; i < ready.size(); ++i) {
        if (!ready[i].revents) continue;
        const int fd = ready[i].fd;
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n > 0) {
          open_[fd].append(buffer, static_cast<size_t>(n));
          continue;
        }
        judge(open_[fd]);
        open_.erase(fd);
        abort_connection(fd);
      }
      if (ready[1].revents) {
        for (int fd; (fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
          open_[fd];
        }
      }
    }
  }

  // The client has closed its end; a reset instead of this end's close
  // frees the client's port at once. Otherwise every connection of a run
  // leaves its port in TIME_WAIT for a minute, and the client layer's bind
  // before each connect searches longer and longer for a free port: the
  // later runs would measure the kernel's port search, not the messages.
  static void abort_connection(int fd) {
    const linger reset = {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    close(fd);
  }

  void judge(const std::string& bytes) {
    std::lock_guard<std::mutex> hold(lock_);
    if (expected_.empty()) {
      last_ = bytes;
    } else if (bytes == expected_) {
      ++matched_;
    } else {
      ++mismatched_;
    }
  }

  int listener_ = -1;
  int port_ = 0;
  int stop_[2] = {-1, -1};
  std::map<int, std::string> open_;
  std::mutex lock_;
  std::string expected_;
  std::string last_;
  std::atomic<long> matched_{0};
  std::atomic<long> mismatched_{0};
  std::thread thread_;
};

// Relays connections one at a time to a target port and keeps what each
// client wrote: the bytes of a resumed session's message.
class RecordingRelay {
 public:
  explicit RecordingRelay(int target_port) : target_port_(target_port) {
    listener_ = listen_on_loopback(port_);
    thread_ = std::thread([this] { run(); });
  }
  ~RecordingRelay() {
    stop_ = true;
    thread_.join();
    close(listener_);
  }
  int port() const { return port_; }
  // The client's bytes of each finished connection, in order.
  std::vector<std::string> written() {
    std::lock_guard<std::mutex> hold(lock_);
    return written_;
  }

 private:
  void run() {
    while (!stop_) {
      pollfd item = {listener_, POLLIN, 0};
      if (poll(&item, 1, 50) <= 0) continue;
      const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      const int server = connect_to_loopback(target_port_);
      std::string bytes = server >= 0 ? relay(client, server) : "";
      if (server >= 0) close(server);
      close(client);
      std::lock_guard<std::mutex> hold(lock_);
      written_.push_back(std::move(bytes));
    }
  }

  // Both directions until both ends closed (or 30 seconds of silence).
  static std::string relay(int client, int server) {
    std::string from_client;
    bool client_open = true;
    bool server_open = true;
    char buffer[65536];
    while (client_open || server_open) {
      pollfd items[2] = {{client_open ? client : -1, POLLIN, 0},
                         {server_open ? server : -1, POLLIN, 0}};
      if (poll(items, 2, 30000) <= 0) break;
      for (int side = 0; side < 2; ++side) {
        if (!items[side].revents) continue;
        const int from = side == 0 ? client : server;
        const int to = side == 0 ? server : client;
        const ssize_t n = read(from, buffer, sizeof buffer);
        if (n <= 0) {
          shutdown(to, SHUT_WR);
          (side == 0 ? client_open : server_open) = false;
          continue;
        }
        if (side == 0) from_client.append(buffer, static_cast<size_t>(n));
        (void)write_all(to, std::string(buffer, static_cast<size_t>(n)));
      }
    }
    return from_client;
  }

  int listener_ = -1;
  int port_ = 0;
  int target_port_;
  std::atomic<bool> stop_{false};
  std::mutex lock_;
  std::vector<std::string> written_;
  std::thread thread_;
};

// ---- the messenger's loop -----------------------------------------------------

// The daemon-core interface as a poll loop: registered sockets (a pending
// connect waits to be writable and is finished here, as the daemon core
// does) and one-shot timers with their handler data.
class PollLoop : public quarlo::DaemonCoreInterface {
 public:
  PollLoop() { quarlo::daemonCore = this; }
  ~PollLoop() override { quarlo::daemonCore = nullptr; }

  int Register_Socket(quarlo::Stream* stream, const char*, SocketHandler handler, const char*,
                      quarlo::Service* service, int, int, void**) override {
    if (!stream) return -1;
    for (const Row& row : rows_) {
      if (row.stream == stream && !row.canceled) return -2;
    }
    rows_.push_back(Row{stream, handler, service, false});
    return static_cast<int>(rows_.size()) - 1;
  }
  int Cancel_Socket(quarlo::Stream* stream, void*) override {
    for (Row& row : rows_) {
      if (row.stream == stream && !row.canceled) {
        row.canceled = true;
        return 0;
      }
    }
    return -1;
  }
  int Schedule_ServiceTimer(unsigned delay, ServiceTimerHandler handler, const char*,
                            quarlo::Service* service) override {
    timers_.push_back(Timer{next_timer_++, Clock::now() + std::chrono::seconds(delay), handler,
                            service, nullptr});
    return timers_.back().id;
  }
  int Unschedule_Timer(int id) override {
    const auto before = timers_.size();
    std::erase_if(timers_, [id](const Timer& t) { return t.id == id; });
    return before == timers_.size() ? -1 : 0;
  }
  bool Register_HandlerData(void* data) override {
    if (timers_.empty()) return false;
    timers_.back().data = data;
    return true;
  }
  void* Get_HandlerData() override { return current_data_; }
  bool FdSafetyLimitExceeded(int, quarlo::MyString*, int) override { return false; }

  // Runs the loop until done() or until nothing happened for kStall;
  // whether done() came.
  bool run_until(const std::function<bool()>& done) {
    Clock::time_point last_progress = Clock::now();
    while (!done()) {
      if (Clock::now() - last_progress > kStall) return false;
      if (cycle()) last_progress = Clock::now();
    }
    return true;
  }

 private:
  struct Row {
    quarlo::Stream* stream;
    SocketHandler handler;
    quarlo::Service* service;
    bool canceled;
  };
  struct Timer {
    int id;
    Clock::time_point due;
    ServiceTimerHandler handler;
    quarlo::Service* service;
    void* data;
  };

  // One wait and its handlers; whether any handler ran.
  bool cycle() {
    bool ran = run_due_timers();
    std::erase_if(rows_, [](const Row& r) { return r.canceled; });
    if (rows_.empty()) return ran;
    std::vector<pollfd> items;
    for (const Row& row : rows_) {
      auto* sock = dynamic_cast<quarlo::Sock*>(row.stream);
      const short events = sock && sock->is_connect_pending() ? POLLOUT : POLLIN;
      items.push_back(pollfd{sock ? sock->get_file_desc() : -1, events, 0});
    }
    if (poll(items.data(), items.size(), ran ? 0 : 10) <= 0) return ran;
    const std::vector<Row> rows = rows_;  // handlers may register more
    for (size_t i = 0; i < rows.size(); ++i) {
      if (!items[i].revents || still_canceled(rows[i].stream)) continue;
      auto* sock = dynamic_cast<quarlo::Sock*>(rows[i].stream);
      if (sock && sock->is_connect_pending()) {
        sock->finish_connect();
        if (sock->is_connect_pending()) continue;
      }
      (rows[i].service->*rows[i].handler)(rows[i].stream);
      ran = true;
    }
    return ran;
  }

  bool still_canceled(quarlo::Stream* stream) const {
    for (const Row& row : rows_) {
      if (row.stream == stream) return row.canceled;
    }
    return true;
  }

  bool run_due_timers() {
    bool ran = false;
    for (size_t i = 0; i < timers_.size();) {
      if (timers_[i].due > Clock::now()) {
        ++i;
        continue;
      }
      const Timer timer = timers_[i];
      timers_.erase(timers_.begin() + static_cast<long>(i));
      current_data_ = timer.data;
      (timer.service->*timer.handler)();
      current_data_ = nullptr;
      ran = true;
    }
    return ran;
  }

  std::vector<Row> rows_;
  std::vector<Timer> timers_;
  int next_timer_ = 1;
  void* current_data_ = nullptr;
};

// ---- the cases --------------------------------------------------------------

enum class Case { command_raw, command_session, record_raw };

const char* case_name(Case c) {
  switch (c) {
    case Case::command_raw: return "command raw";
    case Case::command_session: return "command sess";
    case Case::record_raw: return "record raw";
  }
  return "";
}

jovalin::Jovalin twenty_attributes() {
  jovalin::Jovalin record;
  for (int i = 0; i < 10; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "Number%02d", i);
    record.InsertInt(name, 1000 * i + 7);
    std::snprintf(name, sizeof name, "Text%02d", i);
    record.InsertString(name, "value of attribute " + std::to_string(i));
  }
  return record;
}

// Sends messages one at a time from the loop (the next when the last
// completed) and counts the completions and failures.
class Sender : public quarlo::Service {
 public:
  Sender(Case kind, const std::string& address)
      : kind_(kind), handle_(new quarlo::Daemon(quarlo::DT_ANY, address.c_str())) {}

  // Sends count messages; whether every one was delivered, within the loop's
  // stall limit.
  bool send(PollLoop& loop, long count) {
    completed_ = 0;
    failed_ = 0;
    to_send_ = count;
    send_one();
    return loop.run_until([&] { return completed_ + failed_ >= count; }) && failed_ == 0;
  }
  std::string last_error() const { return last_error_; }

 private:
  void send_one() {
    classy_counted_ptr<quarlo::DCMsg> msg;
    if (kind_ == Case::record_raw) {
      msg = new quarlo::JovalinMsg(quarlo_test::TESTD_MSG_ECHO, record_);
    } else {
      msg = new quarlo::DCCommandOnlyMsg(quarlo_test::TESTD_MSG_ECHO);
    }
    msg->setRawProtocol(kind_ != Case::command_session);
    msg->attachCallback(new quarlo::DCMsgCallback(
        static_cast<quarlo::DCMsgCallback::Handler>(&Sender::done), this));
    --to_send_;
    handle_->sendMessage(msg.get());
  }

  void done(quarlo::DCMsgCallback* callback) {
    quarlo::DCMsg* msg = callback->getMessage();
    if (msg->deliveryStatus() == quarlo::DCMsg::MSG_SUCCEEDED) {
      ++completed_;
    } else {
      ++failed_;
      last_error_ = msg->errorText();
    }
    if (to_send_ > 0 && failed_ == 0) send_one();
  }

  Case kind_;
  classy_counted_ptr<quarlo::Daemon> handle_;
  jovalin::Jovalin record_ = twenty_attributes();
  long to_send_ = 0;
  long completed_ = 0;
  long failed_ = 0;
  std::string last_error_;
};

// The plain client: count connections, each the bytes, then closed.
bool send_plain(int port, const std::string& bytes, long count) {
  for (long i = 0; i < count; ++i) {
    const int fd = connect_to_loopback(port);
    if (fd < 0) return false;
    const bool written = write_all(fd, bytes);
    close(fd);
    if (!written) return false;
  }
  return true;
}

// How many messages the test daemon has logged so far.
long daemon_count(quarlo_test::TestDaemon& daemon) {
  const std::string log = daemon.log();
  long count = 0;
  for (size_t at = log.find(kDaemonCountLine); at != std::string::npos;
       at = log.find(kDaemonCountLine, at + 1)) {
    ++count;
  }
  return count;
}

// Waits until count() reaches target, without a change for kStall at most.
bool await_count(const std::function<long()>& count, long target) {
  long last = -1;
  Clock::time_point last_change = Clock::now();
  for (;;) {
    const long now = count();
    if (now >= target) return now == target;
    if (now != last) {
      last = now;
      last_change = Clock::now();
    } else if (Clock::now() - last_change > kStall) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(now + 50 < target ? 5 : 1));
  }
}

struct Series {
  std::vector<double> rates;
  double median() const { return bench_support::median(rates); }
  double low() const { return *std::min_element(rates.begin(), rates.end()); }
  double high() const { return *std::max_element(rates.begin(), rates.end()); }
};

std::string load_average() {
  char text[128] = {};
  if (FILE* file = std::fopen("/proc/loadavg", "r")) {
    if (!std::fgets(text, sizeof text, file)) text[0] = 0;
    std::fclose(file);
  }
  std::string line = text;
  if (!line.empty() && line.back() == '\n') line.pop_back();
  return line;
}

// Sockets of the host in TIME_WAIT (IPv4): the client layer binds before
// each connect, and its port search slows as they fill the port range.
long time_wait_sockets() {
  long count = 0;
  if (FILE* file = std::fopen("/proc/net/tcp", "r")) {
    char line[512];
    while (std::fgets(line, sizeof line, file)) {
      char state[8] = {};
      if (std::sscanf(line, "%*s %*s %*s %7s", state) == 1 && std::strcmp(state, "06") == 0) {
        ++count;
      }
    }
    std::fclose(file);
  }
  return count;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

int fail(const char* what, Case c, const std::string& detail = "") {
  std::fprintf(stderr, "%s, %s %s\n", case_name(c), what, detail.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const long messages = argc > 1 ? std::atol(argv[1]) : 3000;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 7;
  const long session_messages = argc > 3 ? std::atol(argv[3]) : 600;
  if (messages <= 0 || runs <= 0 || session_messages <= 0) {
    std::fprintf(stderr, "usage: %s [messages per run] [paired runs] [session messages per run]\n",
                 argv[0]);
    return 2;
  }
  quarlo_test::TestCommandServer daemon(
      {"SEC_DEFAULT_AUTHENTICATION_METHODS=CLAIMTOBE", "SEC_DEFAULT_CRYPTO_METHODS=AES,BLOWFISH",
       "SEC_DEFAULT_ENCRYPTION=REQUIRED", "SEC_DEFAULT_INTEGRITY=REQUIRED", "ALLOW_WRITE=*",
       "TESTD_DEBUG="},
      /*quiet=*/true);
  if (!daemon.ok()) {
    std::fprintf(stderr, "the test daemon did not start\n");
    return 1;
  }
  bench_support::configure_loopback_client();
  quarlo::insert_config_knob("SEC_CLIENT_AUTHENTICATION_METHODS", "CLAIMTOBE");
  PollLoop loop;
  PlainReceiver receiver;
  const std::string load_before = load_average();

  // Each case's bytes, as the messenger writes them; the session's from the
  // second connection through the relay (the first negotiated it).
  std::map<Case, std::string> bytes;
  for (const Case c : {Case::command_raw, Case::record_raw}) {
    receiver.expect("");
    Sender sender(c, address_of(receiver.port()));
    if (!sender.send(loop, 1)) return fail("the first message failed:", c, sender.last_error());
    for (int i = 0; i < 3000 && receiver.last().empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    bytes[c] = receiver.last();
  }
  size_t negotiation_bytes = 0;
  {
    RecordingRelay relay(daemon.port());
    Sender sender(Case::command_session, address_of(relay.port()));
    if (!sender.send(loop, 2)) {
      return fail("the relayed messages failed:", Case::command_session, sender.last_error());
    }
    for (int i = 0; i < 3000 && relay.written().size() < 2; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (relay.written().size() == 2) {
      negotiation_bytes = relay.written()[0].size();
      bytes[Case::command_session] = relay.written()[1];
    }
  }
  for (const auto& [c, b] : bytes) {
    if (b.empty()) return fail("no bytes recorded", c);
  }
  Sender raw_command(Case::command_raw, address_of(receiver.port()));
  Sender session_command(Case::command_session, daemon.address());
  Sender raw_record(Case::record_raw, address_of(receiver.port()));
  // The session's negotiation, before any run.
  if (!session_command.send(loop, 1)) {
    return fail("the negotiation failed:", Case::command_session, session_command.last_error());
  }

  std::printf(
      "messages per second, %ld per run (the session %ld), %d paired runs: median [lowest, "
      "highest]\n",
      messages, session_messages, runs);
  std::printf("the session's negotiation wrote %zu bytes; each resumed message %zu\n",
              negotiation_bytes, bytes[Case::command_session].size());
  std::printf("%-13s %6s %12s %22s %12s %22s %8s %18s %14s\n", "case", "bytes", "messenger",
              "spread", "plain", "spread", "ratio", "pair ratios", "TIME_WAIT");
  // The session last: the daemon's connections leave TIME_WAIT behind.
  for (const Case c : {Case::command_raw, Case::record_raw, Case::command_session}) {
    Series messenger_rates;
    Series plain_rates;
    Series ratios;
    Sender& sender = c == Case::command_raw       ? raw_command
                     : c == Case::command_session ? session_command
                                                  : raw_record;
    const long count = c == Case::command_session ? session_messages : messages;
    const long time_wait_before = time_wait_sockets();
    for (int run = 0; run < runs; ++run) {
      // The messenger, counted by its receiver.
      Clock::time_point start = Clock::now();
      if (c == Case::command_session) {
        const long before = daemon_count(daemon.daemon());
        if (!sender.send(loop, count)) return fail("a delivery failed:", c, sender.last_error());
        if (!await_count([&] { return daemon_count(daemon.daemon()); }, before + count)) {
          return fail("the daemon did not count every message", c);
        }
      } else {
        receiver.expect(bytes[c]);
        if (!sender.send(loop, count)) return fail("a delivery failed:", c, sender.last_error());
        if (!await_count([&] { return receiver.matched() + receiver.mismatched(); }, count) ||
            receiver.mismatched() != 0) {
          return fail("the receiver did not count every message right", c);
        }
      }
      const double messenger_rate = static_cast<double>(count) / seconds_since(start);
      // The plain client with the same bytes.
      receiver.expect(bytes[c]);
      start = Clock::now();
      if (!send_plain(receiver.port(), bytes[c], count)) return fail("a plain write failed", c);
      if (!await_count([&] { return receiver.matched() + receiver.mismatched(); }, count) ||
          receiver.mismatched() != 0) {
        return fail("the receiver did not count every plain message right", c);
      }
      const double plain_rate = static_cast<double>(count) / seconds_since(start);
      messenger_rates.rates.push_back(messenger_rate);
      plain_rates.rates.push_back(plain_rate);
      ratios.rates.push_back(messenger_rate / plain_rate);
    }
    char spread[2][64];
    char pair_ratios[64];
    std::snprintf(spread[0], sizeof spread[0], "[%.0f, %.0f]", messenger_rates.low(),
                  messenger_rates.high());
    std::snprintf(spread[1], sizeof spread[1], "[%.0f, %.0f]", plain_rates.low(),
                  plain_rates.high());
    std::snprintf(pair_ratios, sizeof pair_ratios, "%.3f [%.3f, %.3f]", ratios.median(),
                  ratios.low(), ratios.high());
    char time_wait[32];
    std::snprintf(time_wait, sizeof time_wait, "%ld-%ld", time_wait_before, time_wait_sockets());
    std::printf("%-13s %6zu %12.0f %22s %12.0f %22s %8.3f %18s %14s\n", case_name(c),
                bytes[c].size(), messenger_rates.median(), spread[0], plain_rates.median(),
                spread[1], messenger_rates.median() / plain_rates.median(), pair_ratios, time_wait);
    std::fflush(stdout);
  }
  std::printf("load average before: %s\nload average after:  %s\n", load_before.c_str(),
              load_average().c_str());
  return 0;
}
