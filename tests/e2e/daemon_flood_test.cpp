// Floods against the test daemon as a hostile network sends them, one row
// each, with the daemon's own limits set low so that each flood reaches
// them in a few seconds. Meanwhile an honest client makes a new session for
// a command every 200 ms. For every row: each honest command is answered,
// right, during the flood and after it: within 2 s where the same command
// takes 200 ms from a second daemon nobody floods, and proportionally
// longer on a busier machine, where it takes longer there, each less the
// longer of what its daemon and the client waited meanwhile for a
// processor; the daemon's resident memory grows by no more than the row's
// bound; no line comes into its log more than a few times in one second;
// and the daemon is still running.
// The flood lasts 3 s, and longer (up to a minute) until it has achieved
// what the row checks for: a busy machine floods slowly too.
//
// A row is a name, the daemon's settings, and the flood: an object the test
// drives in slices between the honest commands, so that rows of other
// floods (idle or half-sent connections filling the waiting table, say)
// are one more entry of the table.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "quarlo_daemon_client/commands/command_table.h"
#include "quarlo_io/security/sec_man.h"
#include "tests/e2e/command_handshake_support.h"
#include "tests/e2e/test_daemon_clients.h"
#include "tests/support/machine_speed.h"
#include "tests/support/process_measures.h"
#include "tests/support/test_daemon_fixture.h"

namespace daemon_flood_test {
namespace {

using quarlo_test::ms_since;
using quarlo_test::resident_kib;

using quarlo_test::TestDaemon;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr int kProbeEveryMs = 200;
// The bound on an honest command, on a machine where the same command
// takes kQuietMachineMs from the unflooded daemon (the sanitizer build takes
// 50-200 ms on a quiet one). When the unflooded command, just before or
// after, takes longer, the machine is that much slower, and so is the
// flooded daemon's work ahead of the honest command (up to 500 connections
// in its listening queue, each to be taken and closed): the bound grows in
// proportion. That work keeps the flooded daemon ready to run, and a loaded
// machine makes it wait its turn for a processor far more than the
// unflooded daemon's few wake-ups: both commands are timed less the longer
// of what the daemon and the client waited for a processor meanwhile
// (quarlo_test::WorkTimer). A loop held behind the flood, asleep or
// working, costs a stall's deadline, tens of seconds, and still fails.
constexpr int kAnsweredWithinMs = 2000;
constexpr int kQuietMachineMs = 200;
// The honest client's sockets wait this long for anything, so that the
// bounds above, not the socket, judge a slow answer: on a loaded machine an
// honest connection may wait half a minute in the listening queue behind
// the flood's, each to be taken and closed by a daemon that gets a share
// of a processor.
constexpr int kHonestSocketTimeoutS = 60;
constexpr int kFloodMs = 3000;
constexpr int kFloodAtMostMs = 60000;
constexpr int kAfterFloodMs = 1000;
// "A few times a second": the most times one log line may come in one
// second.
constexpr int kMostRepeatsPerSecond = 5;
// The daemon's bound on invalidations under way in all (its default).
constexpr int kInvalidationsInFlight = 16;

// The log lines that came more than kMostRepeatsPerSecond times in one
// second, each with its count. A line is its text after the time stamp
// ("MM/DD/YY HH:MM:SS "), so the same text in the same second counts as
// one line repeated.
std::vector<std::string> lines_repeated_too_often(const std::string& log) {
  std::map<std::string, int> counts;
  std::istringstream lines(log);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.size() < 18) continue;
    ++counts[line];  // the stamp's second and the text together
  }
  std::vector<std::string> found;
  for (const auto& [line, count] : counts) {
    if (count > kMostRepeatsPerSecond) found.push_back(std::to_string(count) + "x " + line);
  }
  return found;
}

// ---- the honest client ---------------------------------------------------------------

// A client that makes a new session for each command (DC_NOP_WRITE, an echo
// on the test daemon) over CLAIMTOBE with AES, as claim_server_settings
// configures the daemon.
class HonestClient {
 public:
  explicit HonestClient(const TestDaemon& daemon)
      : address_(daemon.loopback_address()), daemon_pid_(daemon.pid()) {}

  std::unique_ptr<quarlo::ReliSock> connect() {
    auto sock = std::make_unique<quarlo::ReliSock>();
    sock->set_timeout_raw(kHonestSocketTimeoutS);
    if (sock->connect(address_.c_str(), 0, false, nullptr) != 1) return nullptr;
    return sock;
  }

  // One command on sock, or on a new connection when none is given: its
  // times until its right answer came, or none (with why) when the answer
  // was wrong or none came. Its payload is past the bound before
  // authorization (the ordinary bound holds once authorized), unless small.
  std::optional<quarlo_test::WorkTimes> command(std::unique_ptr<quarlo::ReliSock> sock,
                                                std::string& why, bool small = false) {
    const quarlo_test::WorkTimer timer(daemon_pid_);
    if (!sock) sock = connect();
    if (!sock) {
      why = "no connection";
      return std::nullopt;
    }
    quarlo::SecMan::forgetAllSessions();  // a new session every time
    client_.errors.removeAll();
    if (client_.start(sock.get(), quarlo::DC_NOP_WRITE) != quarlo::StartCommandSucceeded) {
      why = "handshake failed: " + client_.errors.fullText();
      return std::nullopt;
    }
    const std::string text =
        "honest " + std::to_string(++commands_) + std::string(small ? 0 : 100000, '.');
    const std::string answer = quarlo_test::HandshakeClient::round_trip(*sock, text);
    if (answer != "echo:" + text) {
      why = "answered " + answer.substr(0, 60);
      return std::nullopt;
    }
    return timer.finish();
  }

  quarlo_test::HandshakeClient& handshake() { return client_; }

 private:
  std::string address_;
  pid_t daemon_pid_;
  quarlo_test::HandshakeClient client_;
  int commands_ = 0;
};

// ---- floods ----------------------------------------------------------------------------

class Flood {
 public:
  virtual ~Flood() = default;
  // Some of the flood's work, never much longer than slice_ms.
  virtual void step(int slice_ms) = 0;
  // The attacker lets go of everything.
  virtual void stop() = 0;
  // What the flood achieved, for the row's own check (connections made,
  // sessions made...).
  int64_t done() const { return done_; }

 protected:
  int64_t done_ = 0;
};

// A non-blocking TCP connection to the daemon, from the given loopback
// address (the host's choice when 0), or -1.
int connect_without_waiting(int port, uint32_t source = 0) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (source != 0) {
    // The port is chosen at connect, for the whole address pair: thousands
    // of connections do not run out of ports.
    const int one = 1;
    sockaddr_in own{};
    own.sin_family = AF_INET;
    own.sin_addr.s_addr = htonl(source);
    if (::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one) != 0 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&own), sizeof own) != 0) {
      ::close(fd);
      return -1;
    }
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 &&
      errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Closes the connections of a flood's slots (each with its fd, -1 when
// none).
template <typename Slots>
void close_connections(Slots& slots) {
  for (auto& slot : slots) {
    if (slot.fd >= 0) ::close(slot.fd);
    slot.fd = -1;
  }
}

// Connections that never send a byte, more than the daemon has
// descriptors for; held until the flood ends.
class IdleConnections : public Flood {
 public:
  IdleConnections(int port, int count) : port_(port), count_(count) {}
  ~IdleConnections() override { stop(); }

  void step(int slice_ms) override {
    if (static_cast<int>(fds_.size()) < count_) {
      while (static_cast<int>(fds_.size()) < count_) {
        const int fd = connect_without_waiting(port_);
        if (fd < 0) break;
        fds_.push_back(fd);
        ++done_;
      }
    } else {
      ::poll(nullptr, 0, slice_ms);
    }
  }

  void stop() override {
    for (int fd : fds_) ::close(fd);
    fds_.clear();
  }

 private:
  int port_;
  int count_;
  std::vector<int> fds_;
};

// Connections that each send one packet of body_bytes before any command,
// as fast as the daemon takes it; a connection the daemon closes is made
// again. With stall_after set, each connection sends only that many bytes
// (none: an idle connection, 3: part of a packet's header) and then waits.
class UnauthenticatedMessages : public Flood {
 public:
  UnauthenticatedMessages(int port, int connections, int body_bytes, int64_t stall_after = -1,
                          uint32_t source = 0)
      : port_(port),
        connections_(connections),
        source_(source),
        wire_(quarlo_test::packet(1, std::string(body_bytes, 'x'))) {
    if (stall_after >= 0) wire_.resize(static_cast<size_t>(stall_after));
    slots_.resize(static_cast<size_t>(connections));
  }
  ~UnauthenticatedMessages() override { stop(); }

  // At least one pass over the connections, however short the slice: on a
  // loaded machine one pass over thousands of them outlasts a slice, and a
  // flood that passed no more would never see the daemon's hang-ups.
  void step(int slice_ms) override {
    const auto start = steady_clock::now();
    do {
      connect_free_slots();
      std::vector<pollfd> ready;
      for (Slot& slot : slots_) {
        // Whether the daemon hung up, and room to send what is left.
        const short events = POLLRDHUP | (slot.sent < wire_.size() ? POLLOUT : 0);
        if (slot.fd >= 0) ready.push_back({slot.fd, events, 0});
      }
      if (ready.empty() || ::poll(ready.data(), ready.size(), 20) <= 0) {
        ::poll(nullptr, 0, 5);
        continue;
      }
      size_t at = 0;
      for (Slot& slot : slots_) {
        if (slot.fd < 0) continue;
        const short happened = ready[at++].revents;
        if (happened & (POLLRDHUP | POLLHUP | POLLERR)) {
          ::close(slot.fd);  // the daemon hung up: come again
          slot.fd = -1;
          continue;
        }
        if (slot.sent >= wire_.size() || !(happened & POLLOUT)) continue;
        const ssize_t n = ::send(slot.fd, wire_.data() + slot.sent, wire_.size() - slot.sent,
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
          slot.sent += static_cast<size_t>(n);
        } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
          ::close(slot.fd);  // the daemon hung up: come again
          slot.fd = -1;
        }
      }
      // In this pass, which may be the slice's only one.
      connect_free_slots();
    } while (ms_since(start) < slice_ms);
  }

  void stop() override { close_connections(slots_); }

 private:
  struct Slot {
    int fd = -1;
    size_t sent = 0;
  };

  void connect_free_slots() {
    for (Slot& slot : slots_) {
      if (slot.fd >= 0) continue;
      slot.fd = connect_without_waiting(port_, source_);
      slot.sent = 0;
      if (slot.fd >= 0) ++done_;
    }
  }

  int port_;
  int connections_;
  uint32_t source_;
  std::string wire_;
  std::vector<Slot> slots_;
};

// Connections that each send one message without end before any command,
// in non-final packets of body_bytes, for as long as the daemon keeps the
// connection: at every slice as many packets as bound_bytes holds, so that
// the messages are at their bound, whole, through the honest command
// after the first slice, and past it in the second. done() counts the
// connections the daemon hung up on, each once: none is made again, so
// the flood has done its work when the daemon has cut every message off.
// One cut before the message was past bound_bytes fails the test. The
// messages wait on the daemon between slices: a daemon that waited on its
// loop for the rest of one would keep the honest client waiting.
class EndlessMessages : public Flood {
 public:
  EndlessMessages(int port, int connections, int body_bytes, int64_t bound_bytes)
      : port_(port),
        packet_(quarlo_test::packet(0, std::string(body_bytes, 'x'))),
        packets_within_bound_(bound_bytes / body_bytes),
        slots_(static_cast<size_t>(connections)) {}
  ~EndlessMessages() override { stop(); }

  void step(int slice_ms) override {
    const auto start = steady_clock::now();
    for (Slot& slot : slots_) {
      if (slot.cut) continue;
      if (slot.fd < 0) slot.fd = connect_without_waiting(port_);
      if (slot.fd >= 0) slot.owed += packets_within_bound_ * packet_.size();
    }
    // What each connection owes, and the daemon's hang-ups, for the rest of
    // the slice.
    std::vector<pollfd> ready;
    std::vector<Slot*> of;
    do {
      ready.clear();
      of.clear();
      for (Slot& slot : slots_) {
        if (slot.fd < 0) continue;
        const short events = POLLRDHUP | (slot.owed > 0 ? POLLOUT : 0);
        ready.push_back({slot.fd, events, 0});
        of.push_back(&slot);
      }
      const int left = static_cast<int>(std::max<int64_t>(0, slice_ms - ms_since(start)));
      if (::poll(ready.empty() ? nullptr : ready.data(), ready.size(), left) <= 0) continue;
      for (size_t i = 0; i < ready.size(); ++i) {
        Slot& slot = *of[i];
        if (ready[i].revents & (POLLRDHUP | POLLHUP | POLLERR)) {
          cut(slot);
          continue;
        }
        if (slot.owed == 0 || !(ready[i].revents & POLLOUT)) continue;
        const size_t at = slot.sent % packet_.size();
        const ssize_t n =
            ::send(slot.fd, packet_.data() + at, std::min(slot.owed, packet_.size() - at),
                   MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
          slot.sent += static_cast<size_t>(n);
          slot.owed -= static_cast<size_t>(n);
        } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
          cut(slot);
        }
      }
    } while (ms_since(start) < slice_ms);
  }

  void stop() override { close_connections(slots_); }

 private:
  struct Slot {
    int fd = -1;
    size_t sent = 0;  // bytes of the message sent
    size_t owed = 0;  // bytes of this and earlier slices' packets not yet sent
    bool cut = false;
  };

  void cut(Slot& slot) {
    ::close(slot.fd);
    slot.fd = -1;
    slot.cut = true;
    ++done_;
    EXPECT_GT(slot.sent, packets_within_bound_ * packet_.size())
        << "the daemon hung up on a message of " << slot.sent << " bytes, within its bound";
  }

  int port_;
  std::string packet_;
  size_t packets_within_bound_;
  std::vector<Slot> slots_;
};

// The daemon's TCP sockets still connecting (SYN sent), from its
// descriptors and the kernel's table of this namespace.
int connecting_sockets(pid_t pid) {
  std::set<std::string> inodes;
  const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR* dir = ::opendir(fd_dir.c_str())) {
    while (dirent* entry = ::readdir(dir)) {
      char target[64] = {};
      const std::string link = fd_dir + "/" + entry->d_name;
      const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
      const std::string text(target, n > 0 ? static_cast<size_t>(n) : 0);
      if (text.rfind("socket:[", 0) == 0) inodes.insert(text.substr(8, text.size() - 9));
    }
    ::closedir(dir);
  }
  int count = 0;
  for (const char* table : {"tcp", "tcp6"}) {
    std::ifstream lines("/proc/" + std::to_string(pid) + "/net/" + table);
    std::string line;
    std::getline(lines, line);  // the heading
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      if (state == "02" && inodes.count(inode) != 0) ++count;  // SYN_SENT
    }
  }
  return count;
}

// Requests that each name a session the daemon does not hold, each on a
// connection of its own, from `peers` loopback addresses (127.0.0.2 on),
// a few in a row from each.
// Each gives as its return address a port of its own host that never
// answers (a listener whose one-place queue is full drops every SYN), one
// port per peer, so each passes the host check and only the bounds keep
// the daemon's connects to them few. The flood samples the daemon's
// descriptors and its sockets still connecting at every slice; at its end
// it waits, 5 s at most, for nothing to be connecting any more.
class InvalidationRequests : public Flood {
 public:
  InvalidationRequests(const TestDaemon& daemon, int peers, int requests)
      : daemon_(daemon), requests_(requests), slots_(64) {
    for (int i = 0; i < peers; ++i) {
      const uint32_t host = INADDR_LOOPBACK + 2 + static_cast<uint32_t>(i);
      blackholes_.push_back(std::make_unique<Blackhole>(host));
    }
  }
  ~InvalidationRequests() override { close_connections(slots_); }

  void step(int slice_ms) override {
    const auto start = steady_clock::now();
    do {
      start_requests();
      std::vector<pollfd> ready;
      for (Slot& slot : slots_) {
        const short events = POLLRDHUP | (slot.sent < slot.wire.size() ? POLLOUT : 0);
        if (slot.fd >= 0) ready.push_back({slot.fd, events, 0});
      }
      if (ready.empty() || ::poll(ready.data(), ready.size(), 20) <= 0) {
        ::poll(nullptr, 0, 5);
      } else {
        size_t at = 0;
        for (Slot& slot : slots_) {
          if (slot.fd < 0) continue;
          const short happened = ready[at++].revents;
          if (happened & (POLLRDHUP | POLLHUP | POLLERR)) {
            // The daemon handled the request and hung up.
            if (slot.sent == slot.wire.size()) ++done_;
            ::close(slot.fd);
            slot.fd = -1;
            continue;
          }
          if (slot.sent >= slot.wire.size() || !(happened & POLLOUT)) continue;
          const ssize_t n = ::send(slot.fd, slot.wire.data() + slot.sent,
                                   slot.wire.size() - slot.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
          if (n > 0) slot.sent += static_cast<size_t>(n);
        }
      }
      descriptors_peak_ = std::max(descriptors_peak_, daemon_.open_descriptors());
      connecting_peak_ = std::max(connecting_peak_, connecting_sockets(daemon_.pid()));
    } while (ms_since(start) < slice_ms);
  }

  void stop() override {
    close_connections(slots_);
    // Watched from outside: asking the daemon would fill its log.
    const auto stopped = steady_clock::now();
    int connecting = connecting_sockets(daemon_.pid());
    while (connecting != 0 && ms_since(stopped) < 5000) {
      std::this_thread::sleep_for(milliseconds(100));
      connecting = connecting_sockets(daemon_.pid());
    }
    EXPECT_EQ(0, connecting) << "sockets still connecting 5 s after the flood";
    // A connect given up at its deadline gives its place back before the
    // loop's next pass closes its socket, and a new request may take the
    // place meanwhile: at a sample, the sockets still connecting are at
    // most those under way and those just given up, twice the bound.
    EXPECT_LE(connecting_peak_, 2 * kInvalidationsInFlight);
    EXPECT_GT(connecting_peak_, 0) << "the requests passed the host check";
    // For the row's check, which has the daemon's bound from its state
    // (asked for after the log is read: each answer dumps the tables).
    last_descriptors_peak = descriptors_peak_;
  }

  static inline int last_descriptors_peak = 0;

 private:
  // A listener on host with a full one-place queue.
  struct Blackhole {
    explicit Blackhole(uint32_t host) {
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(host);
      listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      socklen_t length = sizeof address;
      EXPECT_EQ(0, ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address));
      EXPECT_EQ(0, ::listen(listener, 0));
      EXPECT_EQ(0, ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length));
      held = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      EXPECT_EQ(0, ::connect(held, reinterpret_cast<sockaddr*>(&address), sizeof address));
      char text[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
      return_address =
          "<" + std::string(text) + ":" + std::to_string(ntohs(address.sin_port)) + ">";
      source = host;
    }
    ~Blackhole() {
      ::close(held);
      ::close(listener);
    }
    int listener = -1;
    int held = -1;
    uint32_t source = 0;
    std::string return_address;
  };
  struct Slot {
    int fd = -1;
    size_t sent = 0;
    std::string wire;
  };

  void start_requests() {
    for (Slot& slot : slots_) {
      if (slot.fd >= 0 || started_ >= requests_) continue;
      // Runs of requests to one host, so that its bound is met while the
      // bound on all is not: the first two of a run go out, the rest find
      // the host busy (round robin over the hosts met the bound on all
      // first, and the host's only by chance).
      const size_t host = static_cast<size_t>(started_ / kRequestsInARun) % blackholes_.size();
      const Blackhole& peer = *blackholes_[host];
      slot.fd = connect_without_waiting(daemon_.port(), peer.source);
      if (slot.fd < 0) continue;
      slot.sent = 0;
      slot.wire = quarlo_test::resume_request_bytes("flood:" + std::to_string(started_),
                                                    peer.return_address, quarlo::DC_NOP_WRITE);
      ++started_;
    }
  }

  static constexpr int kRequestsInARun = 4;

  const TestDaemon& daemon_;
  int requests_;
  int started_ = 0;
  std::vector<Slot> slots_;
  std::vector<std::unique_ptr<Blackhole>> blackholes_;
  int descriptors_peak_ = 0;
  int connecting_peak_ = 0;
};

// A client that makes a new session for every command, each asking for a
// day's life.
class NewSessions : public Flood {
 public:
  explicit NewSessions(HonestClient& client) : client_(client) {
    client_.handshake().set("SEC_CLIENT_SESSION_DURATION", "86400");
  }

  void step(int slice_ms) override {
    const auto start = steady_clock::now();
    std::string why;
    while (ms_since(start) < slice_ms) {
      if (client_.command(nullptr, why, true)) ++done_;
    }
  }

  void stop() override {}

 private:
  HonestClient& client_;
};

// ---- the table --------------------------------------------------------------------------

struct FloodCase {
  const char* name;
  // The daemon's settings beyond the honest client's.
  std::vector<std::string> settings;
  // The daemon's descriptor limit (RLIMIT_NOFILE, soft and hard); 0 keeps
  // the one it set itself.
  rlim_t descriptor_limit;
  // With every descriptor taken, no new connection can be accepted until
  // one is let go: the honest client connects before the flood, and speaks
  // during it. After the flood it connects anew like every other row.
  bool connect_before_flood;
  // How much the daemon's resident memory may grow (KiB).
  int64_t resident_growth_kib;
  std::function<std::unique_ptr<Flood>(const TestDaemon&, HonestClient&)> flood;
  // Whether the flood achieved what the row checks for, from its
  // achievement and the daemon's log.
  std::function<bool(int64_t done, const std::string& log)> achieved;
  // The row's own check: the daemon's state record after the flood and the
  // flood's achievement; null for none.
  std::function<void(const jovalin::Jovalin& state, int64_t done, const std::string& log)> check;
  // The daemon reads its descriptor limit again (a reconfiguration) once
  // it is set, so that its tables follow it from the flood's start; else
  // it learns the limit when an accept first finds no descriptor.
  bool reread_descriptor_limit = false;
  // How long the flood may go on before its achievement is judged.
  int64_t flood_at_most_ms = kFloodAtMostMs;
};

// NAME=VALUE with the option added to the test's own value of the variable.
std::string with_option(const char* name, const std::string& option) {
  const char* own = std::getenv(name);
  return std::string(name) + "=" + (own && *own ? std::string(own) + ":" : "") + option;
}

void PrintTo(const FloodCase& row, std::ostream* out) { *out << row.name; }

class DaemonFlood : public ::testing::TestWithParam<FloodCase> {};

TEST_P(DaemonFlood, HonestClientsAreServedAndTheDaemonHolds) {
  const FloodCase& row = GetParam();
  std::vector<std::string> settings =
      quarlo_test::claim_server_settings({"TESTD_DEBUG=", "SEC_DEFAULT_SESSION_DURATION=86400"});
  settings.insert(settings.end(), row.settings.begin(), row.settings.end());
  // The sanitizer's quarantine of freed memory would count as growth.
  quarlo_test::TestDaemonOptions options{settings};
  options.environment = {with_option("ASAN_OPTIONS", "quarantine_size_mb=8")};

  // The unflooded daemon, with the same settings: the measure of what an
  // honest command costs on this machine at this moment.
  TestDaemon unflooded(options);
  ASSERT_TRUE(unflooded.ok());
  const auto started = steady_clock::now();
  TestDaemon daemon(options);
  ASSERT_TRUE(daemon.ok());
  if (row.descriptor_limit != 0) {
    // The sanitizer build checks an object's dynamic type the first time a
    // type is met through a pointer to its base, and tells whether memory
    // can be read by writing it into a pipe, which a process out of
    // descriptors cannot make. So the daemon first meets what it meets in
    // its first seconds (the start-up timers' first runs).
    std::this_thread::sleep_until(started + milliseconds(4000));
    const rlimit limit{row.descriptor_limit, row.descriptor_limit};
    ASSERT_EQ(0, ::prlimit(daemon.pid(), RLIMIT_NOFILE, &limit, nullptr)) << strerror(errno);
    if (row.reread_descriptor_limit) {
      ASSERT_EQ(0, ::kill(daemon.pid(), SIGHUP));
      ASSERT_TRUE(daemon.log_has("Got SIGHUP.  Re-reading config files.", 10000));
    }
  }

  HonestClient honest(daemon);
  HonestClient measure(unflooded);
  std::string why;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(honest.command(nullptr, why)) << why;
  const std::optional<quarlo_test::WorkTimes> first_unflooded = measure.command(nullptr, why);
  ASSERT_TRUE(first_unflooded) << "the unflooded daemon: " << why;
  int64_t unflooded_before = first_unflooded->net_ms();
  const int64_t resident_before = resident_kib(daemon.pid());
  int64_t resident_peak = resident_before;

  std::vector<std::unique_ptr<quarlo::ReliSock>> waiting;
  if (row.connect_before_flood) {
    for (int i = 0; i < kFloodMs / kProbeEveryMs + 1; ++i) {
      waiting.push_back(honest.connect());
      ASSERT_TRUE(waiting.back());
    }
  }

  // During the flood, then after it.
  std::unique_ptr<Flood> flood = row.flood(daemon, honest);
  // The slowest honest command, and the slowest less its waits for a
  // processor, flooded and unflooded.
  quarlo_test::WorkTimes slowest;
  int64_t slowest_net = 0;
  int64_t slowest_unflooded = first_unflooded->took_ms;
  int64_t slowest_unflooded_net = unflooded_before;
  int commands = 0;
  int descriptors_peak = 0;
  auto probe = [&](const char* when) {
    std::unique_ptr<quarlo::ReliSock> sock;
    if (!waiting.empty() && std::string(when) == "during") {
      sock = std::move(waiting.back());
      waiting.pop_back();
    }
    const std::optional<quarlo_test::WorkTimes> times = honest.command(std::move(sock), why);
    ++commands;
    EXPECT_TRUE(times) << "honest command " << commands << " " << when << " the flood: " << why;
    // The same command from the unflooded daemon, after this one as the
    // previous one was before it.
    std::string unflooded_why;
    const std::optional<quarlo_test::WorkTimes> unflooded_times =
        measure.command(nullptr, unflooded_why);
    EXPECT_TRUE(unflooded_times) << "the unflooded daemon: " << unflooded_why;
    const int64_t unflooded_after = unflooded_times ? unflooded_times->net_ms() : 0;
    if (times) {
      EXPECT_LE(times->net_ms(),
                quarlo_test::bound_on_this_machine_ms(kAnsweredWithinMs, kQuietMachineMs,
                                                      unflooded_before, unflooded_after))
          << "honest command " << commands << " " << when << " took " << times->took_ms
          << " ms, of which the daemon waited " << times->peer_wait_ms
          << " ms for a processor and the client " << times->own_wait_ms
          << "; unflooded, less its waits, " << unflooded_before << " ms before it and "
          << unflooded_after << " ms after";
      if (times->took_ms > slowest.took_ms) slowest = *times;
      slowest_net = std::max(slowest_net, times->net_ms());
    }
    if (unflooded_times) slowest_unflooded = std::max(slowest_unflooded, unflooded_times->took_ms);
    slowest_unflooded_net = std::max(slowest_unflooded_net, unflooded_after);
    unflooded_before = unflooded_after;
    resident_peak = std::max(resident_peak, resident_kib(daemon.pid()));
    descriptors_peak = std::max(descriptors_peak, daemon.open_descriptors());
  };
  const auto flood_start = steady_clock::now();
  // At least kFloodMs, then until the flood has achieved what the row
  // checks for, or the row's flood_at_most_ms have passed.
  auto flooding = [&] {
    const int64_t elapsed = ms_since(flood_start);
    if (elapsed < kFloodMs) return true;
    return elapsed < row.flood_at_most_ms && !row.achieved(flood->done(), daemon.log());
  };
  while (flooding()) {
    probe("during");
    // 200 ms of flood between two honest commands, however long they take:
    // on a loaded machine the two commands take seconds, and a slice cut
    // short by them would leave the flood no time of its own.
    flood->step(kProbeEveryMs);
  }
  const int64_t flood_ms = ms_since(flood_start);
  flood->stop();
  waiting.clear();
  const auto after_start = steady_clock::now();
  while (ms_since(after_start) < kAfterFloodMs) {
    probe("after");
    std::this_thread::sleep_for(milliseconds(kProbeEveryMs));
  }

  EXPECT_TRUE(daemon.running());
  EXPECT_LE(resident_peak - resident_before, row.resident_growth_kib)
      << "resident KiB before " << resident_before << ", at most " << resident_peak;
  const std::string log = daemon.log();
  const std::vector<std::string> repeated = lines_repeated_too_often(log);
  EXPECT_TRUE(repeated.empty()) << "lines repeated within a second:\n"
                                << ::testing::PrintToString(repeated);
  if (row.check) row.check(quarlo_test::daemon_state(daemon.port()), flood->done(), log);
  std::printf(
      "%s: %lld flood actions in %lld ms, slowest honest command %lld ms (%lld waiting for a "
      "processor; unflooded %lld ms); less the waits, slowest %lld ms (unflooded %lld ms); "
      "resident %lld -> %lld KiB, at most %d descriptors\n",
      row.name, static_cast<long long>(flood->done()), static_cast<long long>(flood_ms),
      static_cast<long long>(slowest.took_ms), static_cast<long long>(slowest.waited_ms()),
      static_cast<long long>(slowest_unflooded), static_cast<long long>(slowest_net),
      static_cast<long long>(slowest_unflooded_net), static_cast<long long>(resident_before),
      static_cast<long long>(resident_peak), descriptors_peak);
}

int64_t state_int(const jovalin::Jovalin& state, const char* name) {
  return quarlo_test::state_value(state, name);
}

const FloodCase kFloods[] = {
    {"descriptors_exhausted",
     {},
     64,
     true,
     16 * 1024,
     [](const TestDaemon& daemon, HonestClient&) {
       return std::make_unique<IdleConnections>(daemon.port(), 200);
     },
     [](int64_t done, const std::string& log) {
       return done >= 200 && log.find("accepting there pauses for 500 ms") != std::string::npos;
     },
     [](const jovalin::Jovalin&, int64_t, const std::string& log) {
       // One episode: logged when it begins, not at every refused accept.
       size_t lines = 0;
       for (size_t at = log.find("DaemonCore: accept() failed!"); at != std::string::npos;
            at = log.find("DaemonCore: accept() failed!", at + 1)) {
         ++lines;
       }
       EXPECT_EQ(1u, lines) << "the descriptors ran out, once";
       EXPECT_NE(std::string::npos, log.find("accepting there pauses for 500 ms"));
     }},
    {"endless_unauthenticated_messages",
     {},
     0,
     false,
     32 * 1024,
     [](const TestDaemon& daemon, HonestClient&) {
       // 12 connections, each a message of non-final packets of 16 KiB
       // without end, a quarter of the bound each: a bound on one packet
       // would never cut them off, one that counted the bound itself as past
       // it would cut them too soon.
       return std::make_unique<EndlessMessages>(daemon.port(), 12, 16 * 1024, 65536);
     },
     [](int64_t done, const std::string& log) {
       return done >= 12 && log.find("(TCP_MAX_UNAUTHENTICATED_MESSAGE_SIZE)") != std::string::npos;
     },
     [](const jovalin::Jovalin& state, int64_t done, const std::string& log) {
       EXPECT_EQ(12, done) << "the daemon cut off each endless message";
       EXPECT_EQ(0, state_int(state, "UnauthenticatedBytes"));
       EXPECT_NE(std::string::npos,
                 log.find("exceeds the limit of 65536 bytes before its peer is authorized "
                          "(TCP_MAX_UNAUTHENTICATED_MESSAGE_SIZE)"));
     }},
    {"unauthenticated_messages_within_their_bound",
     {"TCP_MAX_UNAUTHENTICATED_BYTES=1048576"},
     0,
     false,
     32 * 1024,
     [](const TestDaemon& daemon, HonestClient&) {
       // 60 connections, each half of a 60,000-byte packet, then nothing:
       // each within the bound for one message, 3.6 MB together.
       return std::make_unique<UnauthenticatedMessages>(daemon.port(), 60, 60000, 30000);
     },
     [](int64_t, const std::string& log) {
       return log.find("(TCP_MAX_UNAUTHENTICATED_BYTES)") != std::string::npos;
     },
     [](const jovalin::Jovalin& state, int64_t, const std::string& log) {
       EXPECT_LE(state_int(state, "UnauthenticatedBytes"), 1048576);
       EXPECT_NE(std::string::npos, log.find("(TCP_MAX_UNAUTHENTICATED_BYTES)"));
     }},
    {"new_session_for_every_command",
     {"SEC_MAX_INCOMING_SESSIONS=6", "SEC_MAX_INCOMING_SESSIONS_PER_PEER=4"},
     0,
     false,
     16 * 1024,
     [](const TestDaemon&, HonestClient& honest) { return std::make_unique<NewSessions>(honest); },
     [](int64_t done, const std::string& log) {
       return done > 4 && log.find("(SEC_MAX_INCOMING_SESSIONS_PER_PEER)") != std::string::npos;
     },
     [](const jovalin::Jovalin& state, int64_t done, const std::string& log) {
       // With the honest client's (one peer host), sessions enough to pass
       // the bound many times over; the log says it was reached.
       EXPECT_GT(done, 4);
       EXPECT_LE(state_int(state, "IncomingSessions"), 4);
       EXPECT_NE(std::string::npos, log.find("(SEC_MAX_INCOMING_SESSIONS_PER_PEER)"));
     }},
    {"idle_connections",
     {},
     256,
     false,
     20 * 1024,
     [](const TestDaemon& daemon, HonestClient&) {
       // 3,000 connections that never send, more than ten times the
       // daemon's descriptors, each made again when the daemon closes it.
       return std::make_unique<UnauthenticatedMessages>(daemon.port(), 3000, 16, 0);
     },
     [](int64_t done, const std::string&) { return done > 3000; },
     [](const jovalin::Jovalin&, int64_t done, const std::string& log) {
       EXPECT_GT(done, 3000) << "the daemon closed idle connections for newcomers";
       EXPECT_NE(std::string::npos,
                 log.find("connections waiting before authorization (from 127.0.0.1) is closed "
                          "for a new one from 127.0.0.1."));
       EXPECT_EQ(std::string::npos, log.find("DaemonCore: accept() failed!"))
           << "the table fills before the descriptors run out";
     },
     true},
    {"invalidations_to_addresses_that_never_answer",
     {"SEC_MAX_INVALIDATIONS_IN_FLIGHT=" + std::to_string(kInvalidationsInFlight)},
     256,
     false,
     20 * 1024,
     [](const TestDaemon& daemon, HonestClient&) {
       return std::make_unique<InvalidationRequests>(daemon, 20, 2000);
     },
     [](int64_t done, const std::string&) { return done >= 2000; },
     [](const jovalin::Jovalin& state, int64_t done, const std::string& log) {
       EXPECT_EQ(2000, done);
       EXPECT_GT(state_int(state, "InvalidationsSent"), 0);
       EXPECT_GT(state_int(state, "InvalidationsDropped"), 0);
       EXPECT_EQ(0, state_int(state, "InvalidationsRefused"));
       EXPECT_EQ(0, state_int(state, "InvalidationsInFlight"));
       EXPECT_LT(InvalidationRequests::last_descriptors_peak,
                 state_int(state, "DescriptorSafetyLimit"))
           << "the daemon's descriptors stay below its waiting room's bound";
       EXPECT_NE(std::string::npos,
                 log.find("are under way, the limit (SEC_MAX_INVALIDATIONS_IN_FLIGHT)"));
       EXPECT_NE(std::string::npos, log.find("are under way to that host, the limit per host"));
     },
     true,
     // Each of the 2,000 requests is a handshake of its own: a loaded
     // machine of two cores gets through about 700 a minute.
     180000},
    {"half_headers",
     {"TCP_MAX_UNAUTHENTICATED_CONNECTIONS_PER_PEER=64"},
     256,
     false,
     20 * 1024,
     [](const TestDaemon& daemon, HonestClient&) {
       // 3,000 connections that each send 3 of a packet header's 5 bytes,
       // from another address than the honest client's: their peer keeps
       // its share of the waiting room, the honest one its own.
       return std::make_unique<UnauthenticatedMessages>(daemon.port(), 3000, 16, 3,
                                                        INADDR_LOOPBACK + 1);
     },
     [](int64_t done, const std::string&) { return done > 3000; },
     [](const jovalin::Jovalin&, int64_t done, const std::string& log) {
       EXPECT_GT(done, 3000) << "the daemon closed half-sent connections for newcomers";
       EXPECT_NE(std::string::npos,
                 log.find("127.0.0.2 has 64 connections waiting before authorization, the limit "
                          "per peer (TCP_MAX_UNAUTHENTICATED_CONNECTIONS_PER_PEER)"));
       EXPECT_EQ(std::string::npos, log.find("DaemonCore: accept() failed!"));
     },
     true},
};

INSTANTIATE_TEST_SUITE_P(Floods, DaemonFlood, ::testing::ValuesIn(kFloods),
                         [](const ::testing::TestParamInfo<FloodCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace daemon_flood_test
