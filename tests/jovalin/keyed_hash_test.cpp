// The keyed hash of text, and the record's move to it when a peer's names
// were chosen to collide under the plain name hash.
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

#include "jovalin/expressions/jovalin.h"
#include "jovalin/support/case_blind_names.h"
#include "jovalin/support/keyed_hash.h"
#include "jovalin/text_forms/parser.h"

namespace quarlo_test {
namespace keyed_hash_test {
namespace {

using jovalin::HashKey;
using jovalin::Jovalin;

// Names of `blocks` two-letter blocks, each "af" or "ba", after a leading
// letter: under h = 5h + (c | 0x20) both blocks add 587, so all of them share
// one hash value whatever their case.
std::vector<std::string> CollidingNames(std::size_t count, int blocks) {
  std::vector<std::string> names;
  for (std::size_t i = 0; i < count; ++i) {
    std::string name = "N";
    for (int b = 0; b < blocks; ++b) name += (i >> b) & 1 ? "ba" : "af";
    names.push_back(name);
  }
  return names;
}

std::string RecordText(const std::vector<std::string>& names) {
  std::string text = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    text += names[i] + " = " + std::to_string(i) + ";";
  }
  return text + "]";
}

// The published test vectors of SipHash-2-4: key 00 01 .. 0f, messages
// 00 01 .. (n-1); the -1-3 form shares every step but the round counts.
TEST(KeyedHash, SipHashMatchesThePublishedVectors) {
  const HashKey key{0x0706050403020100ull, 0x0f0e0d0c0b0a0908ull};
  std::string message;
  for (char c = 0; c < 64; ++c) message += c;
  struct Case {
    std::size_t length;
    uint64_t hash;
  };
  for (const Case& c : {Case{0, 0x726fdb47dd0e0e31ull}, Case{7, 0xab0200f58b01d137ull},
                        Case{8, 0x93f5f5799a932462ull}, Case{15, 0xa129ca6149be45e5ull},
                        Case{63, 0x958a324ceb064572ull}}) {
    EXPECT_EQ(jovalin::SipHash24(key, std::string_view(message).substr(0, c.length)), c.hash)
        << c.length << " bytes";
  }
}

// The case-blind form is the plain one of the text with A-Z taken as a-z,
// for every byte at every place of a word and of the tail, and nothing else.
TEST(KeyedHash, CaseBlindFormFoldsExactlyTheAsciiCapitals) {
  const HashKey key{0x0123456789abcdefull, 0xfedcba9876543210ull};
  for (int byte = 0; byte < 256; ++byte) {
    for (std::size_t length : {1u, 7u, 8u, 13u}) {
      for (std::size_t at = 0; at < length; ++at) {
        std::string text(length, 'q');
        text[at] = static_cast<char>(byte);
        std::string folded = text;
        for (char& c : folded) c = jovalin::FoldAsciiCase(c);
        ASSERT_EQ(jovalin::SipHash13NoCase(key, text), jovalin::SipHash13(key, folded))
            << "byte " << byte << " at " << at << " of " << length;
      }
    }
  }
  EXPECT_EQ(jovalin::KeyedNoCaseHash()("RequestMemory"),
            jovalin::KeyedNoCaseHash()("rEQUESTmEMORY"));
  EXPECT_NE(jovalin::KeyedHash()("RequestMemory"), jovalin::KeyedHash()("requestmemory"));
  EXPECT_NE(jovalin::KeyedNoCaseHash()("a@"), jovalin::KeyedNoCaseHash()("a`"));
}

// Names that share one plain hash value spread under the keyed hash, and
// under another key they spread differently: a peer that learnt the hashes
// of one process learns nothing of the next.
TEST(KeyedHash, NamesCraftedToCollideSpreadUnderEachKey) {
  const std::vector<std::string> names = CollidingNames(4096, 12);
  std::set<std::size_t> plain;
  for (const std::string& name : names) plain.insert(jovalin::NoCaseHash()(name));
  ASSERT_EQ(plain.size(), 1u);

  const HashKey one{1, 2};
  const HashKey other{1, 3};
  std::unordered_set<uint64_t> process, first, second;
  std::size_t alike = 0;
  for (const std::string& name : names) {
    process.insert(jovalin::NoCaseHash{true}(name));
    first.insert(jovalin::SipHash13NoCase(one, name));
    second.insert(jovalin::SipHash13NoCase(other, name));
    alike += jovalin::SipHash13NoCase(one, name) == jovalin::SipHash13NoCase(other, name);
  }
  EXPECT_EQ(process.size(), names.size());
  EXPECT_EQ(first.size(), names.size());
  EXPECT_EQ(second.size(), names.size());
  EXPECT_EQ(alike, 0u);
  EXPECT_NE(jovalin::ProcessHashKey().k0 | jovalin::ProcessHashKey().k1, 0u);
}

// A record of names crafted to collide moves to the keyed hash, and every
// name still reads back under any case with its own value; ordinary names,
// however many, keep the plain hash and so the order records always had.
TEST(RecordNameHash, CollidingNamesMoveTheRecordToTheKeyedHash) {
  jovalin::JovalinParser parser;
  const std::vector<std::string> crafted = CollidingNames(3000, 12);
  std::unique_ptr<Jovalin> record(parser.ParseRecordString(RecordText(crafted)));
  ASSERT_TRUE(record);
  EXPECT_TRUE(record->NamesHashedKeyed());
  ASSERT_EQ(record->size(), crafted.size());
  for (std::size_t i = 0; i < crafted.size(); i += 97) {
    std::string upper = crafted[i];
    for (char& c : upper) c = static_cast<char>(c & ~0x20);
    int64_t value = -1;
    EXPECT_TRUE(record->ComputeAttrInt64(upper, value)) << upper;
    EXPECT_EQ(value, static_cast<int64_t>(i));
  }
  // A copy and a rebuilt record hold the same names.
  Jovalin copy(*record);
  EXPECT_TRUE(copy.IsIdentical(*record));
  record->RemoveAll();
  EXPECT_FALSE(record->NamesHashedKeyed());

  std::vector<std::string> ordinary;
  for (int i = 0; i < 30000; ++i) ordinary.push_back("Attr" + std::to_string(i));
  std::unique_ptr<Jovalin> plain(parser.ParseRecordString(RecordText(ordinary)));
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->NamesHashedKeyed());
}

// The order of an ordinary record is that of a table under the plain hash
// filled in the same order: what writers put out in the record's order stays
// the same from run to run.
TEST(RecordNameHash, OrdinaryRecordsKeepTheirOrder) {
  std::vector<std::string> names;
  for (int i = 0; i < 200; ++i) names.push_back("Name" + std::to_string(i * 7919 % 1000));
  jovalin::JovalinParser parser;
  std::unique_ptr<Jovalin> record(parser.ParseRecordString(RecordText(names)));
  ASSERT_TRUE(record);
  Jovalin::AttrMap reference;
  for (std::size_t i = 0; i < names.size(); ++i) reference.emplace(names[i], nullptr);
  std::vector<std::string> expected, seen;
  for (const auto& [name, tree] : reference) expected.push_back(name);
  for (const auto& [name, tree] : *record) seen.push_back(name);
  EXPECT_EQ(seen, expected);
}

}  // namespace
}  // namespace keyed_hash_test
}  // namespace quarlo_test
