/*
 * Checks base64 in both directions, through byte vectors and through C style buffers. Two local
 * helpers turn the byte interfaces into std::string, so that the tables can state plain and coded
 * text side by side. Decoding is lenient: it keeps what it has read before the first character it
 * does not accept.
 */
#include "quarlo_utils/strings/base64.h"

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using quarlo::base64_decode_bytes;
using quarlo::base64_encode_bytes;

std::string encode(const std::string& s) {
  // The size is passed along, so zero bytes in the text are encoded like others.
  return base64_encode_bytes(reinterpret_cast<const unsigned char*>(s.data()), s.size());
}

std::string decode(const std::string& s) {
  const std::vector<unsigned char> bytes = base64_decode_bytes(s);
  return std::string(bytes.begin(), bytes.end());
}

TEST(Base64, StandardVectorsRoundTrip) {
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"abc", "YWJj"},
      {"ab", "YWI="},
      {"a", "YQ=="},
      {std::string("\xff\xfe\x00\x80", 4), "//4AgA=="},
  };
  for (const auto& [plain, coded] : vectors) {
    EXPECT_EQ(encode(plain), coded);
    EXPECT_EQ(decode(coded), plain) << coded;
  }
}

TEST(Base64, EveryByteValueRoundTrips) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  EXPECT_EQ(decode(encode(all)), all);
  EXPECT_EQ(encode(all).find('\n'), std::string::npos);  // never any line break
}

TEST(Base64, DecodingSkipsLineFeedsAndStopsAtAnythingElse) {
  // A lone "Y" carries six bits, too few for a byte. "YW" carries twelve, which give one byte and
  // leave four unused.
  const std::pair<std::string, std::string> cases[] = {
      {"YW\nJj", "abc"},     // a line feed is skipped wherever it stands
      {"YW\rJj", "a"},       // a carriage return ends the data
      {"YWJj YWJj", "abc"},  // so does a blank
      {"YWJj=YWJj", "abc"},  // and the first '='
      {"Y", ""},             // a single left-over character gives nothing
      {"YWJjZ", "abc"},
      {"*YWJj", ""},
  };
  for (const auto& [coded, plain] : cases) EXPECT_EQ(decode(coded), plain) << coded;
}

TEST(Base64, CStringForms) {
  // The result is released with free(), not delete.
  char* coded = quarlo::base64_encode_to_cstring(reinterpret_cast<const unsigned char*>("ab"), 2);
  EXPECT_STREQ(coded, "YWI=");
  free(coded);

  unsigned char* bytes = nullptr;
  int length = -1;
  quarlo::base64_decode_to_buffer("YWJj", &bytes, &length);
  ASSERT_EQ(length, 3);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), 3), "abc");
  free(bytes);

  unsigned char marker = 0;
  // Pointing at a local marker shows that the output pointer is not written when nothing is
  // decoded. Only the length is set, to 0.
  unsigned char* untouched = &marker;
  quarlo::base64_decode_to_buffer("=", &untouched, &length);
  EXPECT_EQ(length, 0);
  EXPECT_EQ(untouched, &marker);
  quarlo::base64_decode_to_buffer(nullptr, &untouched, &length);
  EXPECT_EQ(length, 0);
  EXPECT_EQ(untouched, &marker);
}

}  // namespace
