// The Kerberos method's parts that need no KDC: the realm map, address
// texts, wrap and unwrap under a key made here, a library that cannot
// start, and a server refusing an oversized request. The exchanges with a
// real KDC are in tests/e2e/kerberos_auth_test.cpp.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "quarlo_io/auth/kerberos/auth_kerberos.h"
#include "quarlo_io/auth/kerberos/kerberos_realm_map.h"
#include "quarlo_io/auth/kerberos/kerberos_support.h"
#include "quarlo_io/stream/big_endian.h"
#include "quarlo_io/tcp/reli_sock.h"
#include "quarlo_utils/errors/error_stack.h"
#include "tests/quarlo_io/auth/authentication_test_support.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace {

using quarlo::ReliSock;
using quarlo_test::AuthPair;
using quarlo_test::AuthWorld;
using quarlo_test::LogCapture;
using quarlo_test::TempDir;

// KRB5_CONFIG names a file of the test's own while the object lives.
class KerberosConfig {
 public:
  // The previous value is copied into a string because the pointer from getenv may stop being
  // valid once setenv replaces the variable. The object has to exist before a Kerberos context is
  // created, since the library looks at KRB5_CONFIG when it starts.
  explicit KerberosConfig(const std::string& text) {
    quarlo_test::write_file(dir_ / "krb5.conf", text);
    const char* previous = getenv("KRB5_CONFIG");
    // A separate flag is needed because previous_ is empty both when the variable was unset and
    // when it was set to an empty text. The destructor has to tell the two apart.
    had_previous_ = previous != nullptr;
    if (previous) previous_ = previous;
    setenv("KRB5_CONFIG", (dir_ / "krb5.conf").c_str(), 1);
  }
  // The destructor body runs before the members are destroyed, so the variable no longer points
  // into dir_ by the time dir_ goes away.
  ~KerberosConfig() {
    if (had_previous_) {
      setenv("KRB5_CONFIG", previous_.c_str(), 1);
    } else {
      unsetenv("KRB5_CONFIG");
    }
  }
  std::string file(const std::string& name) const { return dir_ / name; }

 private:
  TempDir dir_;
  std::string previous_;
  bool had_previous_ = false;
};

// Enough for the library to start: it has a default realm and no KDC entry, so tests that use it
// must not need a ticket.
constexpr const char* kLocalRealmConfig = "[libdefaults]\n default_realm = QUARLO.TEST\n";

TEST(KerberosRealmMapTest, ReadsRealmsWithOrWithoutBlanksAndKeepsTheFirstLine) {
  AuthWorld world;
  LogCapture log;
  TempDir dir;
  const std::string map = dir / "realms";
  // The lines cover blanks around the separator, no blanks, a repeated realm with another domain,
  // leading and trailing blanks, a realm without a domain, and a separator with nothing on either
  // side.
  quarlo_test::write_file(map,
                          "EXAMPLE.ORG = example.org\n"
                          "TIGHT.NET=tight.net\n"
                          "EXAMPLE.ORG=second.example\n"
                          "  SPACED.COM   =   spaced.com  \n"
                          "LONELY.REALM =\n"
                          "=\n");
  // The knob has to be set before the load, which takes the path of the map from it.
  world.set("KERBEROS_MAP_FILE", map.c_str());
  quarlo::load_kerberos_realm_map();
  // Two bad lines do not spoil the map: they are logged and passed over, and the map still counts
  // as loaded.
  ASSERT_TRUE(quarlo::kerberos_realm_map_loaded());
  struct Case {
    const char* realm;
    const char* domain;  // null: not in the map
  };
  // Lookup goes from realm to domain and not back, so "example.org" finds nothing although it is a
  // value in the map. The empty realm shows that the lone "=" made no entry with an empty name.
  const Case cases[] = {
      {"EXAMPLE.ORG", "example.org"}, {"TIGHT.NET", "tight.net"}, {"SPACED.COM", "spaced.com"},
      {"LONELY.REALM", nullptr},      {"example.org", nullptr},   {"", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.realm);
    const char* domain = quarlo::kerberos_realm_map_lookup(c.realm);
    if (c.domain) {
      EXPECT_STREQ(c.domain, domain);
    } else {
      EXPECT_EQ(nullptr, domain);
    }
  }
  EXPECT_TRUE(log.has_line_containing("KERBEROS: bad map (" + map +
                                      "), no domain after '=': LONELY.REALM ="));
  EXPECT_TRUE(log.has_line_containing("KERBEROS: bad map (" + map + "), missing '=' separator: ="));
  // The map is global state that outlives this test's objects. Clearing it keeps these realms from
  // answering lookups in a later test.
  quarlo::reset_kerberos_realm_map_for_tests();
}

TEST(KerberosRealmMapTest, AFileThatCannotBeOpenedLeavesNoMap) {
  AuthWorld world;
  LogCapture log;
  world.set("KERBEROS_MAP_FILE", "/nonexistent/realms");
  quarlo::load_kerberos_realm_map();
  EXPECT_FALSE(quarlo::kerberos_realm_map_loaded());
  // A lookup with no map loaded is allowed and answers null, the same as for an unknown realm.
  EXPECT_EQ(nullptr, quarlo::kerberos_realm_map_lookup("EXAMPLE.ORG"));
  // Errno 2 is ENOENT, so the line names the cause as well as the path.
  EXPECT_TRUE(log.has_line_containing("unable to open map file /nonexistent/realms, errno 2"));
}

TEST(KerberosAddressTextTest, FormatsEachAddressByItsType) {
  struct Case {
    const char* name;
    krb5_addrtype type;
    std::vector<unsigned char> bytes;
    const char* text;
  };
  // The address type picks the format, and the byte count must fit it: 3 bytes for IPv4 or 8 for
  // IPv6 give an empty text instead of a partial address. In the mapped case ten zero bytes and ff
  // ff precede 192, 0, 2, 7, and the text is the plain dotted form, so a client reads the same
  // whichever socket family it came through.
  const Case cases[] = {
      {"IPv4", ADDRTYPE_INET, {10, 1, 2, 3}, "10.1.2.3"},
      {"IPv6 loopback", ADDRTYPE_INET6, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "::1"},
      {"IPv6",
       ADDRTYPE_INET6,
       {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x12, 0x34},
       "fe80::1234"},
      {"IPv4-mapped",
       ADDRTYPE_INET6,
       {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 7},
       "192.0.2.7"},
      {"IPv4 of the wrong length", ADDRTYPE_INET, {10, 1, 2}, ""},
      {"IPv6 of the wrong length", ADDRTYPE_INET6, {0, 0, 0, 0, 0, 0, 0, 0}, ""},
      {"another type", ADDRTYPE_NETBIOS, {1, 2, 3, 4}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The contents field of krb5_address is a pointer to non-const bytes, while the case is const,
    // so the address is built over a copy that lives until the check is done.
    std::vector<unsigned char> bytes = c.bytes;
    krb5_address address{};
    address.addrtype = c.type;
    address.length = static_cast<unsigned int>(bytes.size());
    address.contents = bytes.data();
    EXPECT_EQ(c.text, quarlo::kerberos_address_text(&address));
  }
  EXPECT_EQ("", quarlo::kerberos_address_text(nullptr));
}

class KerberosWrapTest : public testing::Test {
 protected:
  // The configuration is in place before the context is made, since krb5_init_context reads it.
  // Failures are recorded with EXPECT because the ASSERT macros cannot be used in a constructor.
  // The key is random, so the tests compare round trips and header fields and not fixed
  // ciphertext.
  KerberosWrapTest() : config_(kLocalRealmConfig) {
    EXPECT_EQ(0, krb5_init_context(&context_));
    EXPECT_EQ(0, krb5_c_make_random_key(context_, ENCTYPE_AES256_CTS_HMAC_SHA1_96, &key_));
  }
  ~KerberosWrapTest() override {
    // The key's bytes are released while the context is still valid. Just the contents are freed,
    // because the keyblock itself is a member of the fixture.
    krb5_free_keyblock_contents(context_, &key_);
    krb5_free_context(context_);
  }
  // The wrapped form of text, in a buffer of exactly its size.
  std::vector<char> wrapped(const std::string& text) {
    char* out = nullptr;
    int out_length = 0;
    // On success the result is a malloc buffer that belongs to the caller. It is copied into a
    // vector and freed here, so the tests have nothing to release.
    EXPECT_EQ(1, quarlo::kerberos_wrap(context_, &key_, text.data(), static_cast<int>(text.size()),
                                       out, out_length));
    std::vector<char> bytes(out, out + out_length);
    free(out);
    return bytes;
  }
  // unwrap over a heap copy of exactly `length` bytes, so a read past them
  // is caught.
  int unwrap(const char* bytes, int length, std::string* plain = nullptr) {
    // malloc(0) may return null, so a length of zero still asks for one byte and memcpy gets a
    // valid pointer.
    char* input = static_cast<char*>(malloc(length > 0 ? length : 1));
    memcpy(input, bytes, static_cast<size_t>(length));
    // Both outputs start with values that no refusal may leave behind. If kerberos_unwrap returned
    // 0 without touching them, the checks for null and 0 below would fail.
    char* out = reinterpret_cast<char*>(1);
    int out_length = -1;
    const int result = quarlo::kerberos_unwrap(context_, &key_, input, length, out, out_length);
    // The input is freed before the plain text is read, so a result that pointed into the input
    // instead of owning its memory would show up under a memory checker.
    free(input);
    if (result == 1 && plain) plain->assign(out, static_cast<size_t>(out_length));
    if (result == 1) free(out);
    if (result == 0) {
      EXPECT_EQ(nullptr, out);
      EXPECT_EQ(0, out_length);
    }
    return result;
  }

  // Declared first, so it is destroyed last and the configuration stays in force until the rest of
  // the fixture is gone.
  KerberosConfig config_;
  krb5_context context_ = nullptr;
  krb5_keyblock key_{};
  LogCapture log_;
};

TEST_F(KerberosWrapTest, UnwrapReturnsWhatWrapProtected) {
  // The texts are 0, 1, 300 and 23 bytes long. The last needs its explicit length: 11 bytes, a
  // zero and 11 more. Built from the literal alone, the string would end at the zero and the test
  // would not show that wrap goes by length.
  for (const std::string& text : {std::string(), std::string("k"), std::string(300, '\x07'),
                                  std::string("session key\0with a zero", 23)}) {
    SCOPED_TRACE(text.size());
    const std::vector<char> bytes = wrapped(text);
    // ASSERT and not EXPECT, because the header reads below need those 12 bytes to exist.
    ASSERT_GE(bytes.size(), 12u + text.size());
    // The header: encryption type, key version, ciphertext length.
    const auto* header = reinterpret_cast<const unsigned char*>(bytes.data());
    EXPECT_EQ(uint32_t(ENCTYPE_AES256_CTS_HMAC_SHA1_96), quarlo::get_be32(header));
    // The length at offset 8 counts the ciphertext without the header, so a 100-byte result would
    // have to declare 88.
    EXPECT_EQ(bytes.size() - 12, quarlo::get_be32(header + 8));
    std::string plain;
    EXPECT_EQ(1, unwrap(bytes.data(), static_cast<int>(bytes.size()), &plain));
    EXPECT_EQ(text, plain);
  }
}

TEST_F(KerberosWrapTest, UnwrapRefusesShortTamperedAndForeignInput) {
  const std::vector<char> good = wrapped("the driver's session key");
  const int size = static_cast<int>(good.size());
  std::vector<char> tampered = good;
  // With a 12-byte header, index 20 is the ninth byte of the ciphertext. One flipped bit leaves
  // all the lengths right, so the refusal has to come from the integrity check of the encryption
  // type.
  tampered[20] ^= 1;
  std::vector<char> longer_header = good;
  // Index 11 is the low byte of the big-endian length in bytes 8 to 11.
  longer_header[11] = static_cast<char>(longer_header[11] + 1);  // one byte more than follows
  std::vector<char> huge_header = good;
  // Index 8 is the high byte of that length, so the header declares at least 0x7f000000 bytes.
  // That still fits a positive int, so a test for negative lengths would not catch it.
  huge_header[8] = '\x7f';
  std::vector<char> other_enctype = good;
  // Index 3 is the low byte of the encryption type. The header then disagrees with the AES-256 key
  // that unwrap is given.
  other_enctype[3] = static_cast<char>(ENCTYPE_AES128_CTS_HMAC_SHA1_96);
  struct Case {
    const char* name;
    const std::vector<char>* bytes;
    int length;
  };
  // The first four cases shorten the intact input: 11 bytes is one short of a header, and 12 bytes
  // is a header that promises ciphertext which does not follow. The others keep the full size and
  // change the content.
  const Case cases[] = {
      {"11 bytes", &good, 11},
      {"no bytes", &good, 0},
      {"the header alone", &good, 12},
      {"cut ciphertext", &good, size - 1},
      {"header declares one more byte", &longer_header, size},
      {"header declares 2 GiB", &huge_header, size},
      {"tampered ciphertext", &tampered, size},
      {"another encryption type", &other_enctype, size},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(0, unwrap(c.bytes->data(), c.length));
  }
  // Without a key neither direction works.
  char* out = nullptr;
  int out_length = 0;
  // The other arguments are valid, so the null key is the one reason to refuse. out stays null,
  // which means there is nothing to free.
  EXPECT_EQ(0, quarlo::kerberos_wrap(context_, nullptr, "x", 1, out, out_length));
  EXPECT_EQ(0, quarlo::kerberos_unwrap(context_, nullptr, good.data(), size, out, out_length));
  EXPECT_EQ(nullptr, out);
}

// A library that cannot start (its configuration does not parse) leaves
// KERBEROS out, and the next method is used.
TEST(KerberosInitializeTest, AnUnreadableConfigurationExcludesKerberosFromTheHandshake) {
  KerberosConfig config("[libdefaults\n this does not parse {\n");
  AuthWorld world;
  world.set("SEC_CLAIMTOBE_USER", "alice");
  LogCapture log;
  AuthPair pair;
  quarlo::ErrorStack errors;
  // Both ends list KERBEROS first. CLAIMTOBE can win just because KERBEROS was dropped from the
  // list, not because it was preferred.
  const quarlo_test::EndResults results = quarlo_test::run_ends(
      [&] {
        return pair.client.run_authentication("KERBEROS,CLAIMTOBE", &errors, -1, false, nullptr);
      },
      [&] {
        return pair.server.run_authentication("KERBEROS,CLAIMTOBE", &errors, -1, false, nullptr);
      });
  // Asked again while the broken configuration is still in force, the answer is still false.
  EXPECT_FALSE(quarlo::Quarlo_Auth_Kerberos::Initialize());
  EXPECT_EQ(1, results.client);
  EXPECT_EQ(1, results.server);
  EXPECT_STREQ("CLAIMTOBE", pair.server.auth_method_used());
  EXPECT_TRUE(log.has_line_containing("HANDSHAKE: excluding KERBEROS: Initialization failed"));
}

// A request announcing more than 1 MiB is refused before a byte of it is
// read or a buffer made; the server denies at once.
TEST(KerberosServerTest, AnOversizedRequestIsRefusedUnread) {
  // A configuration that parses lets the library start, so the failure below comes from the size
  // of the request and not from initialization.
  KerberosConfig config(kLocalRealmConfig);
  AuthWorld world;
  world.set("KERBEROS_SERVER_PRINCIPAL", "host/localhost@QUARLO.TEST");
  // This keytab is not created. The expected log lines show that the server still gets as far as
  // the request.
  const std::string keytab = "FILE:" + config.file("no.keytab");
  world.set("KERBEROS_SERVER_KEYTAB", keytab.c_str());
  LogCapture log;
  // The first value is the smallest one refused, 1048577. The second would be -1 if it were read
  // as a signed int and would slip past a signed comparison with the limit.
  for (const unsigned int length : {quarlo::kMaxKerberosMessage + 1, 0xffffffffu}) {
    SCOPED_TRACE(length);
    AuthPair pair;
    quarlo::Quarlo_Auth_Kerberos server(&pair.server);
    // A result of 2 means the server is not finished and wants authenticate_continue, which the
    // second end below runs. The final results are 1 for success and 0 for failure.
    ASSERT_EQ(2, server.authenticate(nullptr, nullptr, false));
    // Starts at -1 so that a 0 afterwards can have come from nowhere but the server's answer.
    int reply = -1;
    const quarlo_test::EndResults results = quarlo_test::run_ends(
        [&] {
          ReliSock& sock = pair.client;
          int ready = 4, tag = 4;
          unsigned int announced = length;
          sock.encode();
          // The server expects this short message before the request, so it goes out as a message
          // of its own.
          if (!sock.code(ready) || !sock.end_of_message()) return 0;
          // Only the announcement: a server that waited for the bytes would
          // run into the socket's time-out.
          if (!sock.code(tag) || !sock.code(announced) || !sock.end_of_message()) return 0;
          sock.decode();
          // A result of 1 means that the answer arrived whole. What it said is checked separately
          // through reply.
          return sock.code(reply) && sock.end_of_message() ? 1 : 0;
        },
        [&] { return server.authenticate_continue(nullptr, false); });
    EXPECT_EQ(1, results.client);
    EXPECT_EQ(0, reply);
    EXPECT_EQ(0, results.server);
    EXPECT_TRUE(log.has_line_containing("KERBEROS: refusing a message of " +
                                        std::to_string(length) + " bytes"));
    EXPECT_TRUE(log.has_line_containing("KERBEROS: Server is unable to read request"));
  }
}

}  // namespace
