// The password and token method against peers that lie: a server whose
// second message carries challenges of the wrong length, and a client
// that holds a valid token but names someone else. The lying end is
// scripted here with the typed codec; the honest end is the method itself.
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quarlo_io/auth/password/auth_passwd.h"
#include "quarlo_io/auth/password/auth_passwd_seeds.h"
#include "quarlo_io/auth/tokens/jwt.h"
#include "quarlo_io/auth/tokens/token_utils.h"
#include "quarlo_io/crypto/hmac_functions.h"
#include "quarlo_utils/secrets/secure_file.h"
#include "tests/quarlo_io/auth/authentication_test_support.h"
#include "tests/quarlo_io/auth/password/passwd_auth_ends.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace auth_passwd_peers_test {
namespace {

using quarlo::Quarlo_Auth_Passwd;
using quarlo::ReliSock;
using Bytes = std::vector<unsigned char>;

// A block on the wire is its count followed by its bytes, and a count of zero is followed by
// nothing. The vector is taken by value because the codec wants non-const memory.
bool send_bytes(ReliSock& sock, Bytes bytes) {
  int length = static_cast<int>(bytes.size());
  return sock.code(length) && (length == 0 || sock.code_block_ok(bytes.data(), length));
}

bool receive_bytes(ReliSock& sock, Bytes& bytes) {
  int length = 0;
  // 256 is the length of a full challenge, the longest block these scripts expect. The count is
  // checked before it sizes the buffer, so a negative or huge one ends the exchange instead of
  // allocating.
  if (!sock.code(length) || length < 0 || length > 256) return false;
  bytes.assign(static_cast<size_t>(length), 0);
  return length == 0 || sock.code_block_ok(bytes.data(), length);
}

// The length goes ahead of the text as a separate integer, and a reader has to take both, in that
// order. By value, because code() takes a modifiable string.
bool send_text(ReliSock& sock, std::string text) {
  int length = static_cast<int>(text.size());
  return sock.code(length) && sock.code(text);
}

class PasswdPeers : public testing::Test {
 protected:
  PasswdPeers() { world_.set("UID_DOMAIN", "peers.test"); }
  quarlo_test::AuthWorld world_;
  quarlo_test::LogCapture log_;
};

// Reads message 1 of password mode, then answers with the challenges given.
int lying_server(ReliSock& sock, size_t ra_length, size_t rb_length) {
  int status = 0;
  int name_length = 0;
  std::string name;
  Bytes ra;
  sock.decode();
  // The fields must be read in exactly the order the client sends them: status, name length, name,
  // then its challenge with a count. A failure here gives -1, while a failure to send the answer
  // gives 0.
  if (!sock.code(status) || !sock.code(name_length) || !sock.code(name) ||
      !receive_bytes(sock, ra) || !sock.end_of_message()) {
    return -1;
  }
  // ra is the client's own challenge, which an honest server echoes. At 256 it goes back
  // unchanged, so in the 256 and 255 case the short rb is the one thing wrong with the lengths.
  ra.resize(ra_length, 0);
  sock.encode();
  int ok = 0;
  // The status sent is 0, so the message claims success. The last block has 20 bytes, the size of
  // an HMAC-SHA1 result, so its length gives the client no other reason to object.
  return sock.code(ok) && send_text(sock, name) && send_text(sock, "quarlo_pool@peers.test") &&
                 send_bytes(sock, ra) && send_bytes(sock, Bytes(rb_length, 9)) &&
                 send_bytes(sock, Bytes(20, 1)) && sock.end_of_message()
             ? 1
             : 0;
}

TEST_F(PasswdPeers, ChallengesOfAnotherLengthAreAProtocolError) {
  struct Case {
    size_t ra;
    size_t rb;
  };
  // One case each for a shortened echo, a server challenge that is one byte short, and an empty
  // echo.
  for (const Case c : {Case{100, 256}, Case{256, 255}, Case{0, 256}}) {
    SCOPED_TRACE(testing::Message() << c.ra << " " << c.rb);
    // Without this, lines logged by an earlier case would satisfy the checks of a later one.
    log_.clear();
    quarlo_test::AuthPair pair;
    Quarlo_Auth_Passwd client(&pair.client, Quarlo_Auth_Passwd::kPasswordMode);
    const quarlo_test::EndResults results =
        quarlo_test::run_ends([&] { return client.authenticate("127.0.0.1", nullptr, false); },
                              [&] { return lying_server(pair.server, c.ra, c.rb); });
    EXPECT_EQ(1, results.server) << "the lie was told";
    EXPECT_EQ(0, results.client);
    EXPECT_TRUE(log_.has_line_containing("Incorrect protocol."));
    // The server reported no error. The client's own length check leads into the same path as a
    // refusal by the server, hence this line.
    EXPECT_TRUE(log_.has_line_containing("PW: Client received ERROR from server, propagating"));
    // No session key may be left in the client after the failure.
    EXPECT_FALSE(client.isUsable());
  }
}

// A client holding a valid token of alice's that names itself mallory: it
// computes every hash right, so only the identity check can catch it.
class LyingTokenClient : public PasswdPeers {
 protected:
  LyingTokenClient() {
    // Drops signing state kept from earlier tests before RELEASE_DIR points to this fixture's
    // directory. The key file must then exist before issueSignedToken is asked to sign with K1.
    quarlo::reset_token_utils_for_tests();
    world_.set("RELEASE_DIR", dir_.path().c_str());
    world_.set("TRUST_DOMAIN", "server.test");
    mkdir((dir_ / "tokens.sk").c_str(), 0700);
    const std::string key = "named key bytes";
    EXPECT_TRUE(quarlo::write_scrambled_secure_file((dir_ / "tokens.sk/K1").c_str(), key.data(),
                                                    key.size()));
    std::string token;
    EXPECT_TRUE(quarlo::issueSignedToken("alice@c", "K1", {}, 600, token, 0, nullptr));
    EXPECT_TRUE(quarlo::JwtToken::decode(token, decoded_));
  }
  ~LyingTokenClient() override { quarlo::reset_token_utils_for_tests(); }

  // Plays the client's three steps of token mode. The token goes out without its signature: the
  // signature is the shared secret, which the server can compute again from K1. Only name differs
  // between the cases, and the hashes are made to agree with it.
  int run(ReliSock& sock, const std::string& name) {
    const std::string text = decoded_.signed_text();
    const std::string& signature = decoded_.signature();
    unsigned char seed_a[quarlo::kSeedLength];
    unsigned char seed_b[quarlo::kSeedLength];
    quarlo::fill_seeds(seed_a, seed_b);
    // The salt is the first seed followed by the token text, which ties the derived key to this
    // token. The second seed is filled by the same call but not needed here.
    Bytes salt(seed_a, seed_a + quarlo::kSeedLength);
    salt.insert(salt.end(), text.begin(), text.end());
    unsigned char ka[32];
    if (quarlo::hkdf_sha256(reinterpret_cast<const unsigned char*>(signature.data()),
                            signature.size(), salt.data(), salt.size(),
                            reinterpret_cast<const unsigned char*>("master ka"), 9, ka, 32) != 0) {
      return -1;
    }
    int status = 0;
    std::string token_text = text;
    sock.encode();
    if (!sock.code(status) || !send_text(sock, name) || !sock.code(token_text) ||
        !send_bytes(sock, Bytes(256, 5)) || !sock.end_of_message()) {
      return -1;
    }
    Bytes ra, rb, hkt;
    std::string a, b;
    int length = 0;
    sock.decode();
    // The server's hash is read to keep the stream in step and is not checked. A status other than
    // 0 means that the server refused the token, and the script stops.
    if (!sock.code(status) || !sock.code(length) || !sock.code(a) || !sock.code(length) ||
        !sock.code(b) || !receive_bytes(sock, ra) || !receive_bytes(sock, rb) ||
        !receive_bytes(sock, hkt) || !sock.end_of_message() || status != 0) {
      return -1;
    }
    // The hash covers the claimed name, a zero byte and the server's challenge. For "mallory@c"
    // and 256 challenge bytes that is 9 + 1 + 256 = 266 bytes.
    Bytes data(name.begin(), name.end());
    data.push_back(0);
    data.insert(data.end(), rb.begin(), rb.end());
    // HMAC-SHA1 writes 20 of these bytes. hk_length carries that count into the message.
    unsigned char hk[64];
    unsigned int hk_length = 0;
    quarlo::hmac_sha1(data.data(), data.size(), ka, 32, hk, &hk_length);
    sock.encode();
    return sock.code(status) && send_text(sock, name) && send_bytes(sock, rb) &&
                   send_bytes(sock, Bytes(hk, hk + hk_length)) && sock.end_of_message()
               ? 1
               : 0;
  }

  quarlo_test::TempDir dir_;
  quarlo::JwtToken decoded_;
};

TEST_F(LyingTokenClient, OnlyTheTokensSubjectIsAccepted) {
  struct Case {
    const char* name;
    int server_result;
  };
  // The second case is the control: the same script under the right name succeeds, so the first
  // cannot fail through a mistake in the script.
  for (const Case c : {Case{"mallory@c", 0}, Case{"alice@c", 1}}) {
    SCOPED_TRACE(c.name);
    log_.clear();
    quarlo_test::AuthPair pair;
    Quarlo_Auth_Passwd server(&pair.server, Quarlo_Auth_Passwd::kTokenMode);
    const quarlo_test::EndResults results =
        quarlo_test::run_ends([&] { return run(pair.client, c.name); },
                              [&] {
                                // The server needs both calls, and 2 is the one result that allows
                                // the second. The -1 matches neither expected result, so an early
                                // failure is not taken for a refused identity.
                                if (server.authenticate("127.0.0.1", nullptr, false) != 2)
                                  return -1;
                                return server.authenticate_continue(nullptr, false);
                              });
    EXPECT_EQ(1, results.client);
    EXPECT_EQ(c.server_result, results.server);
    // Expected in both cases: the hash has been accepted by then, and the refusal comes from the
    // comparison of names.
    EXPECT_TRUE(log_.has_line_containing("PW: Server set session key."));
    // Compares two truths, so the warning must appear for mallory and must be absent for alice.
    EXPECT_EQ(c.server_result == 0,
              log_.has_line_containing("PW: WARNING: client ID (mallory@c) and expected ID "
                                       "(alice@c) do not match.  Failing."));
    if (c.server_result == 1) {
      EXPECT_STREQ("alice", server.remoteUser());
    }
  }
}

}  // namespace
}  // namespace auth_passwd_peers_test
