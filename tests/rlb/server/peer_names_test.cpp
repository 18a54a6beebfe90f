// The description a peer's Name gives its connection: cut, and without
// control characters, whatever the peer sent.
#include <gtest/gtest.h>

#include <string>

#include "quarlo_io/tcp/reli_sock.h"
#include "rlb/server/rlb_server_io.h"

namespace peer_names_test {
namespace {

TEST(BrokerPeerNames, NamesAreCutAndShownWithoutControlCharacters) {
  struct Case {
    const char* what;
    std::string name;
    std::string shown;  // before " on <previous>"
  };
  const Case cases[] = {
      {"an honest name", "TARGET <127.0.0.1:7>", "TARGET <127.0.0.1:7>"},
      {"a name with a line of its own", "A\n12/14/26 00:00:00 forged\r\x7f",
       "A?12/14/26 00:00:00 forged??"},
      {"a name of 2 MB", std::string(2 * 1024 * 1024, 'n'),
       std::string(quarlo::kMostPeerNameChars, 'n')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    quarlo::ReliSock sock;
    sock.set_peer_text("<127.0.0.1:9>");
    quarlo::name_peer(sock, c.name);
    EXPECT_EQ(std::string(sock.peer_text()), c.shown + " on <127.0.0.1:9>");
  }
}

}  // namespace
}  // namespace peer_names_test
