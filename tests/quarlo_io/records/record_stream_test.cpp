// Records on a stream over a real loopback TCP connection: the wire form a
// raw peer sees, secrets, whitelists, the server-time item, the readers'
// options, non-blocking use, and peers that lie about what they send.
#include "quarlo_io/records/record_stream.h"

#include <sys/socket.h>

#include <climits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "jovalin/expressions/jovalin.h"
#include "jovalin/expressions/unparse.h"
#include "jovalin/text_forms/parser.h"
#include "jovalin/values/value.h"
#include "quarlo_io/crypto/crypt_key.h"
#include "quarlo_io/tcp/reli_sock.h"
#include "quarlo_platform/clock/clock.h"
#include "quarlo_utils/strings/serial_text.h"
#include "quarlo_utils/strings/string_list.h"
#include "quarlo_utils/version/version_stamp.h"
#include "tests/quarlo_io/tcp/reli_sock_test_support.h"
#include "tests/support/log_capture.h"
#include "tests/support/memory_stream.h"

namespace record_stream_test {
namespace {

using jovalin::Jovalin;
using jovalin::NameSet;
using quarlo::CRYPT_PROTOCOL_BLOWFISH;
using quarlo::emitJovalin;
using quarlo::getJovalin;
using quarlo::ReliSock;
using quarlo::Stream;
using quarlo_test::Bytes;
using quarlo_test::LogCapture;
using quarlo_test::MemoryStream;
using quarlo_test::ReliAndRaw;
using quarlo_test::ReliPair;

// A record from its classic text, e.g. "[A = 1; B = \"x\"]".
std::unique_ptr<Jovalin> record_of(const char* text) {
  jovalin::JovalinParser parser;
  parser.SetOldSyntax(true);
  std::unique_ptr<Jovalin> record(parser.ParseRecordString(text, true));
  EXPECT_TRUE(record) << text;
  // A text that does not parse fails the test above but still yields an empty record, so callers
  // can dereference the result without a check.
  return record ? std::move(record) : std::make_unique<Jovalin>();
}

// The evaluated value of an attribute in classic text ("" when undefined).
std::string value_text(const Jovalin& record, const char* name) {
  jovalin::Value value;
  // A missing attribute and a failed evaluation both give "". A string value keeps its quotes, so
  // callers compare with "\"s3cr3t\"" and can tell an empty string from no value.
  if (!record.LookupExpr(name) || !record.ComputeAttr(name, value)) return "";
  jovalin::JovalinUnParser unparser;
  unparser.SetOldSyntax(true, true);
  std::string text;
  unparser.UnparseValue(text, value);
  return text;
}

// Both ends share a Blowfish session key, encryption off.
void install_key(ReliSock& a, ReliSock& b) {
  const quarlo::CryptKey key = quarlo_test::key_of(CRYPT_PROTOCOL_BLOWFISH, 16);
  // ASSERT leaves only this helper when it fails, and the calling test runs on with the failure
  // recorded.
  ASSERT_EQ(1, a.configure_crypto(false, &key, nullptr));
  ASSERT_EQ(1, b.configure_crypto(false, &key, nullptr));
}

// What one record message holds, read item by item: the count, each item
// (a secret marked as such), and the strings after the items.
struct Wire {
  // Starts at -1 so that a count that was never read cannot pass for a record with no items.
  int count = -1;
  std::vector<std::string> items;
  // Grows in step with items: secret[i] tells how items[i] travelled.
  std::vector<bool> secret;
  std::vector<std::string> trailer;
};

// Takes the message apart with plain stream calls instead of a record reader, so the tests on the
// wire form do not depend on the readers that other tests check.
Wire read_wire(Stream& stream) {
  Wire wire;
  // code() follows the stream's direction. After decode() it reads the count, while the same call
  // in send_strings writes it after encode().
  stream.decode();
  EXPECT_TRUE(stream.code(wire.count));
  for (int i = 0; i < wire.count; ++i) {
    std::string item;
    EXPECT_TRUE(stream.get(item));
    // This text is a marker and not an attribute line: the real line follows as a secret. Marker
    // and secret together make up one item of the count.
    const bool secret = item == "ZKM";
    if (secret) {
      char* text = nullptr;
      EXPECT_TRUE(stream.get_secret(text));
      item = text ? text : "";
      // get_secret hands over a C string that the caller must free. If it left the pointer null,
      // the item is stored as "" and free does nothing.
      free(text);
    }
    wire.items.push_back(item);
    wire.secret.push_back(secret);
  }
  // The two type strings are expected here, but any others are collected too, so a test sees a
  // surplus. The limit of 8 ends the loop should the message never report itself consumed.
  for (int guard = 0; guard < 8 && !stream.message_consumed(); ++guard) {
    std::string text;
    if (!stream.get(text)) break;
    wire.trailer.push_back(text);
  }
  EXPECT_EQ(1, stream.end_of_message());
  return wire;
}

int send_record(ReliSock& sock, const Jovalin& record, int options = 0,
                const NameSet* whitelist = nullptr, const NameSet* extra = nullptr) {
  const int result = emitJovalin(sock, record, options, whitelist, extra);
  return result == 1 && sock.end_of_message() == 1 ? 1 : result;
}

// Sends a message of the count, the given strings and nothing else.
void send_strings(ReliSock& sock, int count, const std::vector<std::string>& strings) {
  sock.encode();
  ASSERT_TRUE(sock.code(count));
  // The count goes out as given and is not compared with the strings. Tests rely on this: a count
  // of 1 with {"X = 3", "", ""} is one item followed by the two type strings.
  for (const std::string& text : strings) ASSERT_TRUE(sock.emit(text.c_str()));
  ASSERT_EQ(1, sock.end_of_message());
}

// The bytes come from the stream's own code() call, so the expected bodies need no knowledge of
// the width or byte order of an integer on the wire.
Bytes int_bytes(int value) {
  MemoryStream encoded;
  encoded.encode();
  EXPECT_TRUE(encoded.code(value));
  return encoded.pending();
}

// A plain string travels as its characters and a closing zero: "A = 1" takes six bytes and ""
// takes one.
Bytes string_bytes(const std::string& text) {
  Bytes out(text.begin(), text.end());
  out.push_back(0);
  return out;
}

Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// ---- the wire form ---------------------------------------------------------------

TEST(RecordWire, TwoAttributesTravelAsCountLinesAndTwoEmptyStrings) {
  ReliAndRaw ends;
  const auto record = record_of("[A = 1; B = \"x\"]");
  ASSERT_EQ(1, emitJovalin(ends.sock, *record));
  ASSERT_EQ(1, ends.sock.end_of_message());

  // The lines come in the record's own order.
  Bytes body = int_bytes(2);
  for (const auto& attribute : *record) {
    const Bytes line = string_bytes(attribute.first == "A" ? "A = 1" : "B = \"x\"");
    body.insert(body.end(), line.begin(), line.end());
  }
  // Each empty type string is a single zero byte. After the count, the body therefore has 6 bytes
  // for A = 1, 8 for B = "x" and these 2.
  body.push_back(0);
  body.push_back(0);

  // The five byte header is read apart from the body, because it carries both the end flag in its
  // first byte and the length of what follows.
  const Bytes head = ends.recv_raw(5);
  ASSERT_EQ(5u, head.size());
  EXPECT_EQ(1, head[0]) << "one packet ends the message";
  ASSERT_EQ(body.size(), quarlo_test::length_of(head));
  EXPECT_EQ(body, ends.recv_raw(body.size()));
}

TEST(RecordWire, RoundTripAndReadNew) {
  ReliPair pair;
  // C = A + 2 and the list check that expressions arrive as expressions: a copy holding the value
  // 3 for C would not be the same record.
  const auto record = record_of("[A = 1; B = \"x\"; C = A + 2; L = {1, \"two\"}]");
  ASSERT_EQ(1, send_record(pair.a, *record));
  // The caller owns the record that readNewJovalin returns, hence the unique_ptr. A failed read
  // gives null, as the second half of the test shows.
  std::unique_ptr<Jovalin> copy(quarlo::readNewJovalin(pair.b));
  ASSERT_TRUE(copy);
  ASSERT_EQ(1, pair.b.end_of_message());
  EXPECT_TRUE(copy->IsIdentical(*record));

  // A failed read leaves nothing behind.
  send_strings(pair.a, 1, {"not a line"});
  EXPECT_EQ(nullptr, quarlo::readNewJovalin(pair.b));
}

// ---- private attributes ----------------------------------------------------------

enum class Travels { secret, plainly, not_at_all };

// One row of the table below: an attribute, the peer and options it is sent with, and the form in
// which it must reach the wire.
struct SecretCase {
  const char* what;
  const char* attribute;  // bound to "s3cr3t" beside A = 1
  // Null stores no version at all. The sender then uses the secret form, just as it does for a
  // 7.1.3 peer.
  const char* peer_version;
  int options;
  // One more name to treat as private in this send, or null for none. The rows spell Token as
  // "TOKEN" and "token" because the match must ignore case.
  const char* extra_secret;
  Travels travels;
};

class RecordSecrets : public ::testing::TestWithParam<SecretCase> {};

// Sends A and the attribute under test, reads the raw items back and looks for the attribute's
// line among them. Whether it was found, and whether a marker came before it, settles which of the
// three ways it travelled.
TEST_P(RecordSecrets, PrivateAttributeTravelsAsTheCaseSays) {
  const SecretCase& c = GetParam();
  ReliPair pair;
  install_key(pair.a, pair.b);
  if (c.peer_version) {
    const quarlo::VersionStamp version(c.peer_version);
    ASSERT_TRUE(version.isWellFormed());
    // The version is stored on the sending end, because the sender picks the form by what its peer
    // can read.
    pair.a.store_peer_version(&version);
  }
  Jovalin record;
  record.InsertInt("A", 1);
  record.InsertString(c.attribute, "s3cr3t");
  NameSet extra;
  if (c.extra_secret) extra.insert(c.extra_secret);

  // The set is passed only when the row names one, so the other rows cover the null pointer as
  // well.
  ASSERT_EQ(1, send_record(pair.a, record, c.options, nullptr, c.extra_secret ? &extra : nullptr));
  const Wire wire = read_wire(pair.b);
  EXPECT_EQ(static_cast<int>(wire.items.size()), wire.count);
  EXPECT_EQ((std::vector<std::string>{"", ""}), wire.trailer);
  const std::string line = std::string(c.attribute) + " = \"s3cr3t\"";
  int found = -1;
  for (size_t i = 0; i < wire.items.size(); ++i) {
    if (wire.items[i] == line) found = static_cast<int>(i);
  }
  switch (c.travels) {
    case Travels::not_at_all:
      EXPECT_EQ(-1, found);
      // Only A is left. The count must drop with the attribute, or a reader would take a type
      // string for the missing item.
      EXPECT_EQ(1, wire.count);
      break;
    case Travels::plainly:
      // found is used as an index next, so -1 has to stop the test here.
      ASSERT_NE(-1, found);
      EXPECT_FALSE(wire.secret[found]);
      break;
    case Travels::secret:
      ASSERT_NE(-1, found);
      EXPECT_TRUE(wire.secret[found]);
      break;
  }
  EXPECT_FALSE(pair.a.is_encrypting()) << "the secret's encryption is switched off again";
}

// The version rows pin the boundary: 7.1.2 gets the plain line, 7.1.3 gets the secret. NO_PRIVATE
// drops an attribute whether it is private by its own name or through the extra set, and Token
// without that set is an ordinary attribute. The row's first field becomes part of the test name,
// so it must be unique and hold no spaces or punctuation.
INSTANTIATE_TEST_SUITE_P(
    Cases, RecordSecrets,
    ::testing::Values(
        SecretCase{"NewPeerGetsASecret", "Capability", nullptr, 0, nullptr, Travels::secret},
        SecretCase{"OldPeerGetsItPlainly", "Capability", "$QuarloVersion: 7.1.2 Jan 1 2020 $", 0,
                   nullptr, Travels::plainly},
        SecretCase{"PeerOf713GetsASecret", "Capability", "$QuarloVersion: 7.1.3 Jan 1 2020 $", 0,
                   nullptr, Travels::secret},
        SecretCase{"NoPrivateLeavesItOut", "ClaimId", nullptr, quarlo::NO_PRIVATE, nullptr,
                   Travels::not_at_all},
        SecretCase{"ExtraSetIsPrivateToo", "Token", nullptr, 0, "TOKEN", Travels::secret},
        SecretCase{"ExtraSetWithNoPrivate", "Token", nullptr, quarlo::NO_PRIVATE, "token",
                   Travels::not_at_all},
        SecretCase{"OrdinaryNameIsPlain", "Token", nullptr, 0, nullptr, Travels::plainly}),
    [](const auto& info) { return std::string(info.param.what); });

TEST(RecordSecretsRead, ReaderGetsThePrivateValueBack) {
  ReliPair pair;
  install_key(pair.a, pair.b);
  const auto record = record_of("[A = 1; Capability = \"s3cr3t\"]");
  for (auto reader : {0, 1, 2}) {
    // The bulk reader, number 2, takes no type strings, so its message is sent with NO_TYPES. The
    // other two expect both strings after the items.
    ASSERT_EQ(1,
              emitJovalin(pair.a, *record, reader == 2 ? quarlo::NO_TYPES : 0, nullptr, nullptr));
    ASSERT_EQ(1, pair.a.end_of_message());
    Jovalin copy;
    const bool read = reader == 0   ? getJovalin(pair.b, copy)
                      : reader == 1 ? quarlo::getJovalinWithOptions(pair.b, copy, 0)
                                    : quarlo::getJovalinBulk(pair.b, copy);
    ASSERT_TRUE(read) << "reader " << reader;
    ASSERT_EQ(1, pair.b.end_of_message());
    EXPECT_EQ("\"s3cr3t\"", value_text(copy, "Capability")) << "reader " << reader;
  }
}

// A record dropped once read (a command's handshake) reads as getJovalin
// reads it, without the expression cache even when caching is on.
TEST(RecordTransientRead, ReadsAlikeWithoutTheCache) {
  // The switch is static and holds for every record, so both copies below are read with caching
  // on. Only then can a reader that bypasses the cache be told from one that uses it.
  Jovalin::EnableExprCaching(true);
  ReliPair pair;
  // The values cover kinds a shortcut could get wrong: a string with colons, a reference to an
  // attribute the record lacks, a backslash, an integer beyond 64 bits and an empty string.
  const auto record = record_of(
      "[Command = 60021; Sid = \"host:1:2:0\"; UseSession = \"YES\"; Rank = a + 1; "
      "Path = \"c:\\temp\"; Big = 99999999999999999999; Empty = \"\"]");
  Jovalin cached, transient;
  // The same record is sent once for each reader, so a difference between the copies can only come
  // from the reading.
  for (Jovalin* copy : {&cached, &transient}) {
    ASSERT_EQ(1, emitJovalin(pair.a, *record));
    ASSERT_EQ(1, pair.a.end_of_message());
    ASSERT_TRUE(copy == &cached ? getJovalin(pair.b, *copy)
                                : quarlo::getTransientJovalin(pair.b, *copy));
    ASSERT_EQ(1, pair.b.end_of_message());
  }
  // Trees that were already built keep their kind, so the checks below still show how each one was
  // read.
  Jovalin::EnableExprCaching(false);
  // The loop below walks the names of the original only. Comparing the sizes first catches an
  // attribute that a reader added.
  ASSERT_EQ(cached.size(), record->size());
  ASSERT_EQ(transient.size(), record->size());
  for (const auto& [name, expr] : *record) {
    const jovalin::ExprTree* read = transient.LookupOwnExpr(name);
    ASSERT_NE(read, nullptr) << name;
    // An envelope is how a cached expression shows in a record. The transient copy must have none,
    // while the cached copy must have one for every attribute, which proves that the cache was
    // really in use.
    EXPECT_NE(read->NodeKind(), jovalin::ExprTree::EnvelopeNode) << name;
    EXPECT_EQ(cached.LookupOwnExpr(name)->NodeKind(), jovalin::ExprTree::EnvelopeNode) << name;
    std::string want, got;
    // The two trees differ in kind by design, so their texts are compared instead.
    jovalin::JovalinUnParser().Unparse(want, cached.LookupOwnExpr(name));
    jovalin::JovalinUnParser().Unparse(got, read);
    EXPECT_EQ(got, want) << name;
  }
}

// ---- whitelists ------------------------------------------------------------------------

struct WhitelistCase {
  const char* what;
  const char* record;
  // Names as the caller spells them. They may be absent from the record or differ from it in case.
  std::vector<const char*> whitelist;
  int options;
  std::vector<std::string> lines;  // in the set's order
};

class RecordWhitelists : public ::testing::TestWithParam<WhitelistCase> {};

TEST_P(RecordWhitelists, SendsWhatTheListAndItsReferencesName) {
  const WhitelistCase& c = GetParam();
  ReliPair pair;
  const auto record = record_of(c.record);
  // The set sorts its names, and the items come out in that order whatever the order of the
  // record. This is why the lines can be compared as a whole, unlike in the test of the plain wire
  // form.
  NameSet whitelist(c.whitelist.begin(), c.whitelist.end());
  ASSERT_EQ(1, send_record(pair.a, *record, c.options, &whitelist));
  const Wire wire = read_wire(pair.b);
  // The count has to cover only what is really sent: for {"A", "Missing"} it is 1, not the size of
  // the list.
  EXPECT_EQ(static_cast<int>(c.lines.size()), wire.count);
  EXPECT_EQ(c.lines, wire.items);
  EXPECT_EQ((std::vector<std::string>{"", ""}), wire.trailer);
}

// Expansion follows references through several steps: A = B + 1 brings B, B = C * 2 brings C, and
// D stays behind because nothing names it. With NO_REFERENCE_EXPANSION only A goes, though its
// expression still refers to B. The last row shows that NO_PRIVATE wins over a name in the list.
INSTANTIATE_TEST_SUITE_P(
    Cases, RecordWhitelists,
    ::testing::Values(
        WhitelistCase{"MissingNameLeftOutOfTheCount",
                      "[A = 1; B = 2]",
                      {"A", "Missing"},
                      quarlo::NO_REFERENCE_EXPANSION,
                      {"A = 1"}},
        WhitelistCase{
            "MissingNameLeftOutWhenExpanding", "[A = 1; B = 2]", {"A", "Missing"}, 0, {"A = 1"}},
        WhitelistCase{"ExpansionBringsReferencesAlong",
                      "[A = B + 1; B = C * 2; C = 3; D = 4]",
                      {"A"},
                      0,
                      {"A = B + 1", "B = C * 2", "C = 3"}},
        WhitelistCase{"NoExpansionTakesTheListAsItIs",
                      "[A = B + 1; B = 2; D = 4]",
                      {"A"},
                      quarlo::NO_REFERENCE_EXPANSION,
                      {"A = B + 1"}},
        WhitelistCase{"TheListsSpellingIsUsed", "[MyAttr = 1]", {"myattr"}, 0, {"myattr = 1"}},
        WhitelistCase{"PrivateNameLeftOutWithNoPrivate",
                      "[A = 1; ClaimId = \"c\"]",
                      {"A", "ClaimId"},
                      quarlo::NO_PRIVATE,
                      {"A = 1"}}),
    [](const auto& info) { return std::string(info.param.what); });

// ---- the server-time item ------------------------------------------------------------------

class RecordServerTime : public ::testing::Test {
 protected:
  void SetUp() override {
    // With the clock fixed, the time item has one exact text, "ServerTime = 1234567", and can be
    // compared like any other line.
    quarlo_platform::fix_wall_clock(1234567);
    quarlo::set_publish_server_time(1);
  }
  // The switch and the clock are global, so both are put back here, which also happens after a
  // failed ASSERT. Otherwise later tests would find an extra item in their messages.
  void TearDown() override {
    quarlo::set_publish_server_time(0);
    quarlo_platform::reset_wall_clock();
  }
  ReliPair pair;
};

TEST_F(RecordServerTime, OneMoreItemWithTheSwitchOn) {
  const auto record = record_of("[A = 1]");
  ASSERT_EQ(1, send_record(pair.a, *record));
  const Wire wire = read_wire(pair.b);
  // The time item is part of the count: one attribute and the time make 2.
  EXPECT_EQ(2, wire.count);
  EXPECT_EQ((std::vector<std::string>{"A = 1", "ServerTime = 1234567"}), wire.items);
}

TEST_F(RecordServerTime, WhitelistedFreshValueReplacesTheRecords) {
  const auto record = record_of("[A = 1; ServerTime = 5]");
  // The list is handled with and without expansion, and in both cases the record's own value 5
  // must give way to the clock's. Sending both would make the count 3. The cast gives the braced
  // list elements of one type.
  for (int options : {0, static_cast<int>(quarlo::NO_REFERENCE_EXPANSION)}) {
    NameSet whitelist{"A", "ServerTime"};
    ASSERT_EQ(1, send_record(pair.a, *record, options, &whitelist));
    const Wire wire = read_wire(pair.b);
    EXPECT_EQ(2, wire.count);
    EXPECT_EQ((std::vector<std::string>{"A = 1", "ServerTime = 1234567"}), wire.items);
  }
}

// ---- chained parents -----------------------------------------------------------------------

TEST(RecordChain, SharedNameGoesTwiceAndTheReaderKeepsTheRecordsOwn) {
  ReliPair pair;
  auto parent = record_of("[A = 1; P = 2]");
  auto child = record_of("[A = 3]");
  // The child gets a raw pointer and parent keeps ownership. Being declared first, parent is
  // destroyed last and outlives the child.
  child->SetChainParent(parent.get());
  ASSERT_EQ(1, send_record(pair.a, *child));
  const Wire wire = read_wire(pair.b);
  // Names are not merged on the wire: A = 1 and P = 2 come from the parent and A = 3 from the
  // child. The order matters, because the reader keeps the last value it meets for a name.
  EXPECT_EQ(3, wire.count);
  ASSERT_EQ(3u, wire.items.size());
  EXPECT_EQ("A = 3", wire.items.back()) << "the record's own value comes last";

  // read_wire has used up the first message, so the record is sent again for the real reader.
  ASSERT_EQ(1, send_record(pair.a, *child));
  Jovalin copy;
  ASSERT_TRUE(getJovalin(pair.b, copy));
  ASSERT_EQ(1, pair.b.end_of_message());
  EXPECT_EQ("3", value_text(copy, "A"));
  EXPECT_EQ("2", value_text(copy, "P"));
}

// ---- options and non-blocking use -------------------------------------------------------------

TEST(RecordModes, NoTypesAgainstAPlainReaderFails) {
  ReliPair pair;
  const auto record = record_of("[A = 1]");
  // The message ends right after "A = 1". The plain reader still wants the two type strings and
  // fails when they do not come.
  ASSERT_EQ(1, send_record(pair.a, *record, quarlo::NO_TYPES));
  LogCapture log;
  Jovalin copy;
  EXPECT_FALSE(getJovalin(pair.b, copy));
  EXPECT_TRUE(log.has_line_containing("FAILED to get(inputLine)"));
}

// A record of about 50 KB: several times what the small socket buffers
// below hold, and few enough of their fills that the reader's deadline for
// the whole message is not spent on wake-ups on a loaded machine.
std::unique_ptr<Jovalin> large_record() {
  auto record = std::make_unique<Jovalin>();
  const std::string filler(1000, 'z');
  // Every name is different, so no insert replaces an earlier one and the record really holds 50
  // values of 1000 characters.
  for (int i = 0; i < 50; ++i) record->InsertString("Attr" + std::to_string(i), filler);
  return record;
}

void shrink_buffers(ReliPair& pair) {
  const int small = 4096;
  // Unread bytes pile up both in the sender's send buffer and in the receiver's receive buffer, so
  // both have to be small. The kernel may adjust the requested size, which is why the record is
  // many times larger.
  ASSERT_TRUE(pair.a.set_socket_option(SOL_SOCKET, SO_SNDBUF, &small, sizeof small));
  ASSERT_TRUE(pair.b.set_socket_option(SOL_SOCKET, SO_RCVBUF, &small, sizeof small));
}

TEST(RecordModes, NonBlockingSendToAPeerThatDoesNotReadAnswers2ThenFinishes) {
  ReliPair pair;
  shrink_buffers(pair);
  const auto record = large_record();
  // Nobody reads from pair.b yet, so some 50 KB cannot fit into the buffers. The answer 2 means
  // that the rest is kept in the socket and must be flushed by later calls.
  ASSERT_EQ(2, emitJovalin(pair.a, *record, quarlo::NON_BLOCKING, nullptr, nullptr));
  EXPECT_FALSE(pair.a.is_non_blocking()) << "the mode is given back";
  EXPECT_FALSE(pair.a.is_write_pending()) << "the indicator is taken";

  Jovalin copy;
  bool read = false;
  // The thread alone writes read and copy until the join, and the test looks at them only after
  // it, so no lock is needed.
  std::thread reader([&] { read = getJovalin(pair.b, copy) && pair.b.end_of_message() == 1; });
  // An answer of 1 means that the end of the message was accepted, not that everything has left:
  // is_write_pending() tells whether bytes remain.
  int finished = pair.a.end_of_message_nonblocking();
  const bool ended = finished == 1;
  for (int round = 0; ended && round < 10000 && pair.a.is_write_pending(); ++round) {
    // Waiting until the socket is writable keeps the loop from spinning while the reader catches
    // up.
    if (!quarlo_test::wait_writable(pair.a.get_file_desc())) break;
    finished = pair.a.finish_end_of_message();
    if (finished == 0) break;
    // Once all is sent, the indicator is cleared here, and that ends the loop. An answer of 0 is a
    // failure, and any other leads to another round.
    if (finished == 1) pair.a.clear_write_pending();
  }
  if (!ended || finished != 1) pair.a.close_socket();  // lets the reader go
  // No ASSERT may stand between the start of the thread and this join. It would leave the test
  // with the thread still joinable, and destroying such a thread terminates the process.
  reader.join();
  EXPECT_TRUE(ended);
  EXPECT_EQ(1, finished);
  ASSERT_TRUE(read);
  EXPECT_TRUE(copy.IsIdentical(*record));
}

TEST(RecordModes, NonBlockingReadOfHalfAMessageAnswers2AndRestoresTheMode) {
  ReliAndRaw ends;
  MemoryStream encoded;
  const auto record = record_of("[A = 1; B = \"x\"]");
  // The memory stream gives the body alone, since the message is never ended on it. The packet
  // header is put in front by hand, so that the test can cut the packet where it likes.
  ASSERT_EQ(1, emitJovalin(encoded, *record));
  const Bytes body = encoded.pending();
  const Bytes packet = join({quarlo_test::header(1, static_cast<uint32_t>(body.size())), body});
  // After the five byte header come at least the 16 bytes of the four strings, so half of the
  // packet reaches past the header. The reader knows the full length but lacks part of the body.
  const size_t half = packet.size() / 2;

  ends.send_raw(Bytes(packet.begin(), packet.begin() + static_cast<std::ptrdiff_t>(half)));
  // Without this wait the answer 2 could just mean that nothing had arrived yet, and the case of
  // half a message would go untested.
  ASSERT_TRUE(quarlo_test::wait_readable(ends.sock.get_file_desc()));
  Jovalin copy;
  EXPECT_EQ(2, quarlo::getJovalinNonBlocking(ends.sock, copy));
  EXPECT_FALSE(ends.sock.is_non_blocking());
  // The indicator is taken along with the answer 2, so a later read does not start with a stale
  // one.
  EXPECT_FALSE(ends.sock.is_read_would_block());

  ends.send_raw(Bytes(packet.begin() + static_cast<std::ptrdiff_t>(half), packet.end()));
  // The first read had to give back a blocking socket. Now the mode is on beforehand, to check
  // that the reader restores the earlier mode and does not simply switch it off.
  ends.sock.set_non_blocking(true);
  int result = 2;
  // TCP may deliver the second half in pieces, so 2 is allowed again and the read repeated. The
  // limit of 100 rounds keeps a reader that never finishes from hanging the test.
  for (int round = 0; round < 100 && result == 2; ++round) {
    ASSERT_TRUE(quarlo_test::wait_readable(ends.sock.get_file_desc()));
    result = quarlo::getJovalinNonBlocking(ends.sock, copy);
  }
  EXPECT_EQ(1, result);
  EXPECT_TRUE(ends.sock.is_non_blocking()) << "a mode that was on stays on";
  EXPECT_TRUE(copy.IsIdentical(*record));
}

// ---- the optioned reader ----------------------------------------------------------------------

enum class Node { literal, envelope, other };

struct OptionCase {
  const char* what;
  std::string line;
  int options;
  Node node;
  std::string value;  // the evaluated value ("": not checked)
};

// Reduces the library's node kinds to the three that the table tells apart. A nested record, for
// example, counts as other.
Node node_of(const jovalin::ExprTree* tree) {
  if (tree->NodeKind() == jovalin::ExprTree::LiteralNode) return Node::literal;
  if (tree->NodeKind() == jovalin::ExprTree::EnvelopeNode) return Node::envelope;
  return Node::other;
}

class RecordReadOptions : public ::testing::TestWithParam<OptionCase> {
 protected:
  // With the expression cache on, a value left to the record shows as an
  // envelope that has not been parsed yet.
  void SetUp() override { Jovalin::EnableExprCaching(true); }
  // The switch is static, so leaving it on would turn values into envelopes in later tests as
  // well.
  void TearDown() override { Jovalin::EnableExprCaching(false); }
};

// With both options, a simple literal is built at once and anything else is stored unparsed until
// it is needed.
constexpr int kFast = quarlo::READ_FAST_LITERALS | quarlo::READ_DEFERRED_PARSE;

TEST_P(RecordReadOptions, ValueBecomesWhatTheOptionsSay) {
  const OptionCase& c = GetParam();
  ReliPair pair;
  // None of the rows sets READ_NO_TYPES, so the two empty type strings must follow the line.
  send_strings(pair.a, 1, {c.line, "", ""});
  Jovalin record;
  ASSERT_TRUE(quarlo::getJovalinWithOptions(pair.b, record, c.options));
  ASSERT_EQ(1, pair.b.end_of_message());
  const jovalin::ExprTree* tree = record.LookupExpr("X");
  ASSERT_TRUE(tree);
  // The kind is checked before value_text evaluates the attribute, since evaluation has to parse a
  // deferred value.
  EXPECT_EQ(c.node, node_of(tree));
  if (!c.value.empty()) {
    EXPECT_EQ(c.value, value_text(record, "X"));
  }
}

// Both helpers make a text of exactly n characters, with ".5" or the two quotes included:
// digits(28) is 26 sevens and ".5". n must be at least 2, or the unsigned subtraction wraps round.
std::string digits(size_t n) { return std::string(n - 2, '7') + ".5"; }
std::string quoted(size_t n) { return "\"" + std::string(n - 2, 'q') + "\""; }

// The rows pin where the fast path ends: a number of 28 characters is a literal and one of 29 is
// not, and for strings, quotes included, the limit lies between 126 and 127. "12 + 1" starts like
// a number, but the rest sends it to the parser. READ_ALWAYS_PARSE overrides deferring, and a
// value in brackets is parsed at once even when deferring is asked for.
INSTANTIATE_TEST_SUITE_P(
    Cases, RecordReadOptions,
    ::testing::Values(
        OptionCase{"True", "X = true", kFast, Node::literal, "true"},
        OptionCase{"FalseAnyCase", "X = FALSE", kFast, Node::literal, "false"},
        OptionCase{"Integer", "X = 123", kFast, Node::literal, "123"},
        OptionCase{"NegativeReal", "X = -1.5", kFast, Node::literal, "-1.5"},
        OptionCase{"QuotedString", "X = \"hi there\"", kFast, Node::literal, "\"hi there\""},
        OptionCase{"ExpressionIsParsed", "X = true || false", kFast, Node::envelope, "true"},
        OptionCase{"TrailingTextIsParsed", "X = 12 + 1", kFast, Node::envelope, "13"},
        OptionCase{"Number28", "X = " + digits(28), kFast, Node::literal, ""},
        OptionCase{"Number29", "X = " + digits(29), kFast, Node::envelope, ""},
        OptionCase{"String126", "X = " + quoted(126), kFast, Node::literal, quoted(126)},
        OptionCase{"String127", "X = " + quoted(127), kFast, Node::envelope, quoted(127)},
        OptionCase{"BackslashIsParsed", "X = \"a\\\"b\"", kFast, Node::envelope, "\"a\\\"b\""},
        OptionCase{"DeferredIsNotParsed", "X = 5", quarlo::READ_DEFERRED_PARSE, Node::envelope,
                   "5"},
        OptionCase{"AlwaysParseParsesNow", "X = 5",
                   quarlo::READ_ALWAYS_PARSE | quarlo::READ_DEFERRED_PARSE, Node::literal, "5"},
        OptionCase{"BracketIsParsedNow", "X = [a = 1]", quarlo::READ_DEFERRED_PARSE, Node::other,
                   "[ a = 1 ]"}),
    [](const auto& info) { return std::string(info.param.what); });

TEST(RecordReadOptionsMore, MergeKeepsTheRecordAndNoTypesReadsNone) {
  ReliPair pair;
  auto record = record_of("[Old = 1; X = 0]");
  // No type strings follow the item, which is the form READ_NO_TYPES expects. X is in the record
  // already, so the merge has to replace its 0 while Old stays.
  send_strings(pair.a, 1, {"X = 2"});
  ASSERT_TRUE(
      quarlo::getJovalinWithOptions(pair.b, *record, quarlo::READ_MERGE | quarlo::READ_NO_TYPES));
  EXPECT_EQ(1, pair.b.end_of_message()) << "every byte of the message was read";
  EXPECT_EQ("1", value_text(*record, "Old"));
  EXPECT_EQ("2", value_text(*record, "X"));

  send_strings(pair.a, 1, {"X = 3", "", ""});
  // Option 0 reverses both choices: the type strings are read, and the record loses what it held
  // before.
  ASSERT_TRUE(quarlo::getJovalinWithOptions(pair.b, *record, 0));
  ASSERT_EQ(1, pair.b.end_of_message());
  EXPECT_EQ("", value_text(*record, "Old")) << "without merging the record is emptied";
  EXPECT_EQ("3", value_text(*record, "X"));
}

TEST(RecordReadOptionsMore, SecretWhoseLengthIsNotItsTextIsLoggedAndReadOn) {
  ReliPair pair;
  install_key(pair.a, pair.b);
  pair.a.encode();
  int count = 1;
  ASSERT_TRUE(pair.a.code(count));
  ASSERT_TRUE(pair.a.emit("ZKM"));
  // The secret is written by hand with encryption switched on just around it, because the test
  // needs a length that does not match the text.
  ASSERT_TRUE(pair.a.set_encrypting(true));
  // The 11 bytes are "X = 1", a zero at index 5, "junk" and the closing zero. The reader uses the
  // text up to the first zero, so X is 1, and logs both numbers.
  ASSERT_TRUE(pair.a.emit("X = 1\0junk", 11));
  ASSERT_TRUE(pair.a.set_encrypting(false));
  ASSERT_TRUE(pair.a.emit("") && pair.a.emit(""));
  ASSERT_EQ(1, pair.a.end_of_message());

  LogCapture log;
  Jovalin record;
  ASSERT_TRUE(quarlo::getJovalinWithOptions(pair.b, record, 0));
  EXPECT_EQ(1, pair.b.end_of_message());
  EXPECT_EQ("1", value_text(record, "X"));
  EXPECT_TRUE(log.has_line_containing("getJovalin get_secret returned 11 for string with 0 at 5"));
}

TEST(RecordReadOptionsMore, BadLinesFailAndNeverLogASecret) {
  ReliPair pair;
  install_key(pair.a, pair.b);
  pair.a.encode();
  int count = 1;
  // The unclosed brackets make the value fail to parse after the secret has been decrypted, which
  // is when its text could slip into the log.
  ASSERT_TRUE(pair.a.code(count) && pair.a.emit("ZKM") && pair.a.emit_secret("Key = ((s3cr3t"));
  ASSERT_TRUE(pair.a.emit("") && pair.a.emit(""));
  ASSERT_EQ(1, pair.a.end_of_message());
  LogCapture log;
  Jovalin record;
  EXPECT_FALSE(quarlo::getJovalinWithOptions(pair.b, record, 0));
  EXPECT_TRUE(log.has_line_containing("getJovalin FAILED to insert secret Key"));
  // The line about the failure may name the attribute, Key, but not its value.
  EXPECT_EQ(0, log.count_containing("s3cr3t"));
  pair.b.end_of_message();  // drops the rest of the message

  send_strings(pair.a, 1, {"no assignment", "", ""});
  EXPECT_FALSE(quarlo::getJovalinWithOptions(pair.b, record, 0));
  // This line was not sent as a secret, so the log may quote it in full.
  EXPECT_TRUE(log.has_line_containing("getJovalin FAILED to split no assignment"));
}

// ---- the bulk reader
// ------------------------------------------------------------------------------

TEST(RecordBulk, ConcurrencyLimitDotBecomesUnderscore) {
  ReliPair pair;
  // The bulk reader takes exactly the counted items, so no type strings are sent after the two
  // lines.
  send_strings(pair.a, 2, {"ConcurrencyLimit.foo = 3", "A = \"a\""});
  Jovalin record;
  ASSERT_TRUE(quarlo::getJovalinBulk(pair.b, record));
  EXPECT_EQ(1, pair.b.end_of_message());
  EXPECT_EQ("3", value_text(record, "ConcurrencyLimit_foo"));
  EXPECT_EQ("\"a\"", value_text(record, "A"));
  // Two attributes in all: the dotted name is replaced by the one with the underscore and not kept
  // beside it.
  EXPECT_EQ(2u, record.size());

  send_strings(pair.a, 1, {"A = (("});
  EXPECT_FALSE(quarlo::getJovalinBulk(pair.b, record)) << "a text that does not parse";
}

// ---- name sets ---------------------------------------------------------------------------------

struct NamesCase {
  const char* what;
  const char* attribute;
  bool take_lists;
  // The rows expect 1 when names were found, 0 for a missing attribute or an empty string, and -2
  // for a value that cannot be taken as names.
  int answer;
  std::vector<std::string> names;
};

class RecordNames : public ::testing::TestWithParam<NamesCase> {};

TEST_P(RecordNames, AttributeGivesItsNames) {
  const NamesCase& c = GetParam();
  const auto record = record_of(
      "[S = \"a, b c\"; L = {\"x\", \"y z\"}; M = {\"x\", 1}; I = 5; E = \"\"; "
      "R = strcat(\"p\", \"q\")]");
  NameSet names;
  EXPECT_EQ(c.answer, quarlo::addNamesFromAttribute(*record, c.attribute, names, c.take_lists));
  // The set is compared after a failure too. For M it keeps "x", which was added before the number
  // 1 stopped the walk.
  EXPECT_EQ(c.names, std::vector<std::string>(names.begin(), names.end()));
}

// A string is cut at commas and blanks, so "a, b c" gives three names, while a list element is
// taken whole, as "y z" shows. Lists count only when take_lists is set. The value is evaluated
// first, so strcat("p", "q") gives the name pq.
INSTANTIATE_TEST_SUITE_P(
    Cases, RecordNames,
    ::testing::Values(NamesCase{"StringIsCutIntoTokens", "S", false, 1, {"a", "b", "c"}},
                      NamesCase{"ListWithTakeLists", "L", true, 1, {"x", "y z"}},
                      NamesCase{"ListWithoutTakeLists", "L", false, -2, {}},
                      NamesCase{"NonStringElement", "M", true, -2, {"x"}},
                      NamesCase{"NumberIsNoName", "I", false, -2, {}},
                      NamesCase{"EmptyStringLeavesTheSetEmpty", "E", false, 0, {}},
                      NamesCase{"EvaluatedString", "R", false, 1, {"pq"}},
                      NamesCase{"UndefinedAttribute", "Nothing", false, 0, {}}),
    [](const auto& info) { return std::string(info.param.what); });

TEST(RecordNamesList, ListNamesAreAddedWithoutRegardToCase) {
  quarlo::StringList list("b, A, a");
  NameSet names{"B"};
  // The answer matches the size of the set afterwards, not the number of names added: b is the B
  // already there, A is new, and a is A again.
  EXPECT_EQ(2u, quarlo::addNamesFromList(list, names));
}

// ---- lying peers
// -------------------------------------------------------------------------------------

enum class Reader { plain, transient, options, bulk };

struct HostileCase {
  const char* what;
  // A function and not ready bytes, so that the body is built while the test runs and a failed
  // EXPECT in null_secret() is reported there.
  Bytes (*body)();
};

class RecordHostilePeer : public ::testing::TestWithParam<std::tuple<HostileCase, Reader>> {};

TEST_P(RecordHostilePeer, ReadFailsWithoutALargeAllocation) {
  const auto& [c, reader] = GetParam();
  ReliAndRaw ends;
  const quarlo::CryptKey key = quarlo_test::key_of(CRYPT_PROTOCOL_BLOWFISH, 16);
  // null_secret() builds its key with the same arguments, so the socket can decrypt that secret
  // and the read has to fail on the null itself.
  ASSERT_EQ(1, ends.sock.configure_crypto(false, &key, nullptr));
  const Bytes body = c.body();
  // The header is honest about the length of the body. What is wrong lies inside the body, so the
  // record readers must notice it, not the packet layer.
  ends.send_raw(join({quarlo_test::header(1, static_cast<uint32_t>(body.size())), body}));
  Jovalin record;
  ends.sock.decode();
  // Starts as true, so the test fails if the switch ever misses a reader.
  bool read = true;
  switch (reader) {
    case Reader::plain: read = getJovalin(ends.sock, record); break;
    case Reader::transient: read = quarlo::getTransientJovalin(ends.sock, record); break;
    case Reader::options: read = quarlo::getJovalinWithOptions(ends.sock, record, 0); break;
    case Reader::bulk: read = quarlo::getJovalinBulk(ends.sock, record); break;
  }
  EXPECT_FALSE(read);
}

Bytes empty() { return string_bytes(""); }

// A record whose one item is "ZKM" and a null secret, encrypted as the
// socket's key encrypts it.
Bytes null_secret() {
  MemoryStream encoded;
  encoded.install_key(quarlo_test::key_of(CRYPT_PROTOCOL_BLOWFISH, 16));
  encoded.encode();
  int count = 1;
  EXPECT_TRUE(encoded.code(count) && encoded.emit("ZKM"));
  EXPECT_TRUE(encoded.set_encrypting(true));
  EXPECT_TRUE(encoded.emit_nullstr(nullptr));
  EXPECT_TRUE(encoded.set_encrypting(false));
  EXPECT_TRUE(encoded.emit("") && encoded.emit(""));
  return encoded.pending();
}

Bytes negative_count() { return join({int_bytes(-1), empty(), empty()}); }
// Announces 2147483647 items, but only two strings follow. A reader must fail when they run out
// and must not take the count as a size to reserve.
Bytes huge_count() { return join({int_bytes(INT_MAX), string_bytes("A = 1"), empty()}); }
// The secret's length cannot be right; the type strings follow, so only the
// failed secret can fail the read.
Bytes unreadable_secret() {
  return join(
      {int_bytes(1), string_bytes("ZKM"), Bytes(8, 0xFF), empty(), empty(), string_bytes("A = 1")});
}
Bytes null_item() { return join({int_bytes(1), Bytes{0xAD}, empty(), empty()}); }

const char* reader_name(Reader reader) {
  // The order has to follow the enumerators of Reader, because the value serves as the index:
  // plain is 0 and bulk is 3.
  static const char* const names[] = {"Plain", "Transient", "Options", "Bulk"};
  return names[static_cast<int>(reader)];
}

// Combine runs each of the five bodies through each of the four readers, 20 tests in all. A new
// reader also needs a case in the switch and an entry in reader_name.
INSTANTIATE_TEST_SUITE_P(
    Cases, RecordHostilePeer,
    ::testing::Combine(::testing::Values(HostileCase{"NegativeCount", negative_count},
                                         HostileCase{"HugeCount", huge_count},
                                         HostileCase{"UnreadableSecret", unreadable_secret},
                                         HostileCase{"NullSecret", null_secret},
                                         HostileCase{"NullItem", null_item}),
                       ::testing::Values(Reader::plain, Reader::transient, Reader::options,
                                         Reader::bulk)),
    [](const auto& info) {
      // The two parts together make a unique name for each pair, such as NullItemBulk.
      return std::string(std::get<0>(info.param).what) + reader_name(std::get<1>(info.param));
    });

}  // namespace
}  // namespace record_stream_test
