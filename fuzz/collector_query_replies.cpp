// A collector's answers as a hostile peer gives them: the records of a
// query (runQuery) and the reply to a scheduler's token request
// (requestScheddToken), read from a scripted peer on a loopback listener.
// The peer writes its answer, shuts its side and drains what the client
// sends, so a reader that wants more sees the end rather than a wait.
// Nothing may crash, leak, wait for ever or succeed on a reply that does
// not hold what success needs.
//
// Input: byte 0 chooses: bit 0 the token request (else a query), bit 1 the
// rest goes to the socket as it stands (else it is cut into messages,
// auth_peer_messages.h, each sent as one framed message), bit 2 the
// query's consumer keeps the records (else the query deletes them).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "fuzz/auth_peer_messages.h"
#include "fuzz/fuzz_checks.h"
#include "quarlo_daemon_client/collectors/dc_collector.h"
#include "quarlo_daemon_client/collectors/quarlo_query.h"
#include "quarlo_utils/errors/error_stack.h"
#include "quarlo_utils/records/matching/compat_jovalin_list.h"

namespace {

constexpr int kPeerWaitMs = 5000;

struct Listener {
  int fd = -1;
  std::string address;  // "<127.0.0.1:port>"
};

// One listener for the whole run, and a configuration in which the client
// sends its command without a security handshake: the answer is the peer's.
const Listener& reply_listener() {
  static const Listener made = [] {
    fuzz_auth::set_up_process();
    quarlo::insert_config_knob("ENABLE_IPV6", "false");
    quarlo::insert_config_knob("SEC_CLIENT_NEGOTIATION", "NEVER");
    quarlo::insert_config_knob("ALLOW_CLIENT", "*");
    quarlo::insert_config_knob("QUERY_TIMEOUT", "2");
    Listener l;
    l.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (l.fd < 0 || bind(l.fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        listen(l.fd, 4) != 0 ||
        getsockname(l.fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      abort();
    }
    l.address = "<127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + ">";
    return l;
  }();
  return made;
}

bool send_all(int fd, const unsigned char* data, size_t size) {
  while (size > 0) {
    const ssize_t sent = send(fd, data, size, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    data += sent;
    size -= static_cast<size_t>(sent);
  }
  return true;
}

// Each message as one packet: its end flag 1, its length, its bytes.
std::string framed(const std::vector<fuzz_auth::Message>& messages) {
  std::string bytes;
  for (const fuzz_auth::Message& message : messages) {
    const uint32_t length = static_cast<uint32_t>(message.size());
    const unsigned char header[5] = {
        1, static_cast<unsigned char>(length >> 24), static_cast<unsigned char>(length >> 16),
        static_cast<unsigned char>(length >> 8), static_cast<unsigned char>(length)};
    bytes.append(reinterpret_cast<const char*>(header), sizeof header);
    bytes.append(message.begin(), message.end());
  }
  return bytes;
}

// Takes one connection, answers with the reply, shuts its side and reads
// until the client goes. Gives up when no client comes.
void serve_once(int listen_fd, const std::string& reply) {
  pollfd waiting = {listen_fd, POLLIN, 0};
  if (poll(&waiting, 1, kPeerWaitMs) != 1) return;
  const int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  send_all(fd, reinterpret_cast<const unsigned char*>(reply.data()), reply.size());
  shutdown(fd, SHUT_WR);
  char sink[4096];
  pollfd reading = {fd, POLLIN, 0};
  while (poll(&reading, 1, kPeerWaitMs) == 1 && recv(fd, sink, sizeof sink, 0) > 0) {
  }
  close(fd);
}

struct Handed {
  int count = 0;
  quarlo::JovalinList kept;
  bool keep = false;
};

bool take(void* data, jovalin::Jovalin* record) {
  Handed* handed = static_cast<Handed*>(data);
  ++handed->count;
  if (!handed->keep) return true;
  handed->kept.appendRecord(record);
  return false;
}

[[noreturn]] void reply_wrong(const char* what) { fuzz_wrong("collector reply read wrong", what); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Listener& l = reply_listener();
  if (size < 1 || size > 65536) return 0;
  const bool token_request = data[0] & 1;
  const std::string reply = (data[0] & 2)
                                ? std::string(reinterpret_cast<const char*>(data) + 1, size - 1)
                                : framed(fuzz_auth::cut_messages(data + 1, size - 1));

  std::thread peer([&] { serve_once(l.fd, reply); });
  if (token_request) {
    quarlo::DCCollector collector(l.address.c_str());
    quarlo::ErrorStack errors;
    std::string token;
    const bool granted = collector.requestScheddToken("s1@fuzzhost", {"READ"}, 60, token, &errors);
    if (granted && (token.empty() || !errors.isEmpty()))
      reply_wrong("a token granted without a token");
    if (!granted && errors.isEmpty()) reply_wrong("a refused token said nothing about why");
  } else {
    quarlo::QuarloQuery query(quarlo::QRT_MACHINE);
    Handed handed;
    handed.keep = data[0] & 4;
    const int result = query.runQuery(take, &handed, l.address.c_str(), nullptr);
    if (result != quarlo::QUERY_OK && result != quarlo::QUERY_COMM_ERROR) {
      reply_wrong("a query answered neither success nor a communication error");
    }
    // Every record came out of the reply: each takes a few bytes at least.
    if (static_cast<size_t>(handed.count) > reply.size())
      reply_wrong("more records than reply bytes");
    if (handed.keep && handed.kept.length() != handed.count)
      reply_wrong("a kept record went missing");
  }
  peer.join();
  return 0;
}
