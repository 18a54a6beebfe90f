// The JWT helper against PyJWT: tokens PyJWT signs decode to their exact
// segments and verify under our HMAC; tokens we build verify in PyJWT.
#include "quarlo_io/auth/tokens/jwt.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/quarlo_io/auth/tokens/pyjwt_peer.h"
#include "tests/support/temp_dir.h"

namespace {

using quarlo::base64url_decode;
using quarlo::base64url_encode;
using quarlo::JwtBuilder;
using quarlo::JwtClaim;
using quarlo::JwtToken;

// Tests the base64url codec, the token decoder and the signing builder, with PyJWT as the outside
// judge. Tokens go both ways: PyJWT signs and our side decodes and recomputes the HMAC, then our
// builder signs and PyJWT verifies. Tokens that PyJWT is not asked for, such as malformed ones,
// are put together from base64url_encode, so the decoder tests lean on the codec tested first.
// Refusals are checked for what they leave behind as well, since a failed call must not hand back
// stale or partial data.
TEST(Base64Url, EncodesAndDecodesWithoutPadding) {
  struct Case {
    std::string bytes, text;
  } cases[] = {
      {"", ""},
      {"f", "Zg"},
      {"fo", "Zm8"},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg"},
      {"fooba", "Zm9vYmE"},
      {"\xfb\xff", "-_8"},
      {std::string("\0\0\0", 3), "AAAA"},
  };
  // Each pair runs in both directions. For "\xfb\xff" the sixteen bits split into 62, 63 and 60
  // after two zero bits are added, which gives "-_8" and covers both characters that differ from
  // plain base64.
  for (const Case& c : cases) {
    EXPECT_EQ(base64url_encode(c.bytes), c.text);
    std::string back;
    ASSERT_TRUE(base64url_decode(c.text, back)) << c.text;
    EXPECT_EQ(back, c.bytes);
  }
  // "Zh" and "Zm9" carry bits past their last byte.
  for (const char* bad : {"Zm9v=", "Zg==", "a", "Zm+v", "Zm/v", "Zm 9", "Zm.v", "Zh", "Zm9"}) {
    // Starts non-empty, so the check below proves that a refusal clears the output.
    std::string out = "stale";
    // In "Zh" the h is 33, binary 100001: two bits finish the byte "f" and 0001 is left over. The
    // g of "Zg" is 32 and leaves zeros, so one byte string has one accepted spelling.
    EXPECT_FALSE(base64url_decode(bad, out)) << bad;
    EXPECT_TRUE(out.empty()) << bad;
  }
}

TEST(JwtDecode, PyJwtTokensKeepTheirSegmentsAndVerifyUnderOurHmac) {
  const std::string key = quarlo_test::patterned_bytes(32, 7);
  for (const char* algorithm : {"HS256", "HS384", "HS512"}) {
    const std::string token = quarlo_test::pyjwt_sign(
        algorithm, key, R"({"iss":"pool.example","sub":"alice@example","iat":1700000000})",
        R"({"kid":"POOL"})");
    ASSERT_FALSE(token.empty());
    JwtToken decoded;
    std::string error;
    ASSERT_TRUE(JwtToken::decode(token, decoded, &error)) << error;
    const size_t last_dot = token.rfind('.');
    // The HMAC covers the header and payload segments exactly as sent. Rebuilding them from parsed
    // JSON could change spacing or key order and break verification.
    EXPECT_EQ(decoded.signed_text(), token.substr(0, last_dot));
    EXPECT_EQ(base64url_encode(decoded.signature()), token.substr(last_dot + 1));
    std::string mac, text;
    ASSERT_TRUE(quarlo::jwt_hmac(algorithm, key, decoded.signed_text(), mac));
    EXPECT_EQ(mac, decoded.signature()) << algorithm;
    EXPECT_TRUE(decoded.header_string("alg", text));
    EXPECT_EQ(text, algorithm);
    EXPECT_TRUE(decoded.header_string("kid", text));
    EXPECT_EQ(text, "POOL");
    EXPECT_TRUE(decoded.payload_string("sub", text));
    EXPECT_EQ(text, "alice@example");
  }
}

TEST(JwtDecode, ATokenWithoutSignatureDecodesToNoSignatureBytes) {
  const std::string token = quarlo_test::pyjwt_sign("HS256", "k", R"({"sub":"bob"})");
  const std::string unsigned_text = token.substr(0, token.rfind('.'));
  JwtToken decoded;
  // The final dot keeps the third segment present but empty. Without it the token has two parts,
  // which the decoder refuses.
  ASSERT_TRUE(JwtToken::decode(unsigned_text + ".", decoded));
  EXPECT_TRUE(decoded.signature().empty());
  EXPECT_EQ(decoded.signed_text(), unsigned_text);
  EXPECT_EQ(decoded.payload_json(), R"({"sub":"bob"})");
}

TEST(JwtDecode, ClaimsKeepTheirJsonTypes) {
  const std::string payload =
      R"({"n":null,"b":true,"i":-5,"max":9223372036854775807,"huge":18446744073709551615,)"
      R"("r":1.5,"s":"text","a":[1,2],"o":{"x":1}})";
  // Built by hand with an empty signature, since decoding reads the claims without checking a key.
  const std::string token =
      base64url_encode(R"({"alg":"HS256"})") + "." + base64url_encode(payload) + ".";
  JwtToken decoded;
  ASSERT_TRUE(JwtToken::decode(token, decoded));
  using Type = JwtClaim::Type;
  EXPECT_EQ(decoded.payload_claim("n").type, Type::null_value);
  // A claim whose value is null still counts as present, unlike one that is absent.
  EXPECT_TRUE(decoded.has_payload_claim("n"));
  EXPECT_FALSE(decoded.has_payload_claim("missing"));
  EXPECT_EQ(decoded.payload_claim("b").type, Type::boolean);
  EXPECT_TRUE(decoded.payload_claim("b").boolean);
  EXPECT_EQ(decoded.payload_claim("i").type, Type::integer);
  EXPECT_EQ(decoded.payload_claim("i").integer, -5);
  EXPECT_EQ(decoded.payload_claim("max").integer, INT64_MAX);
  EXPECT_EQ(decoded.payload_claim("huge").type, Type::real);  // beyond 64-bit signed
  EXPECT_EQ(decoded.payload_claim("r").type, Type::real);
  EXPECT_DOUBLE_EQ(decoded.payload_claim("r").real, 1.5);
  EXPECT_EQ(decoded.payload_claim("s").text, "text");
  EXPECT_EQ(decoded.payload_claim("a").type, Type::array);
  EXPECT_EQ(decoded.payload_claim("o").type, Type::object);
  EXPECT_EQ(decoded.payload_claims().size(), 9u);
  int64_t number = 0;
  // 18446744073709551615 is above INT64_MAX and was kept as a real, so asking for it as an integer
  // fails instead of giving a rounded or wrapped number.
  EXPECT_FALSE(decoded.payload_integer("huge", number));
  EXPECT_FALSE(decoded.payload_integer("s", number));
  EXPECT_TRUE(decoded.payload_integer("i", number));
  EXPECT_EQ(number, -5);
}

TEST(JwtDecode, MalformedTokensAreRefused) {
  const std::string header = base64url_encode(R"({"alg":"HS256"})");
  const std::string payload = base64url_encode(R"({"sub":"x"})");
  const std::string cases[] = {
      "",
      "abc",
      header + "." + payload,             // two parts
      header + ".%%%.",                   // not base64url
      header + "." + payload + ".a",      // a lone sextet
      header + "." + payload + ".ab.cd",  // a fourth part
      base64url_encode("not json") + "." + payload + ".",
      base64url_encode("[1]") + "." + payload + ".",  // not an object
      header + "." + base64url_encode("\"s\"") + ".",
      header + "." + base64url_encode("{\"s\":\"\xff\"}") + ".",  // not UTF-8
  };
  for (const std::string& token : cases) {
    JwtToken decoded;
    std::string error;
    EXPECT_FALSE(JwtToken::decode(token, decoded, &error)) << token;
    EXPECT_FALSE(error.empty()) << token;
    // Several cases have a good header and a bad later segment; the header must not remain in the
    // token after such a failure.
    EXPECT_FALSE(decoded.has_header_claim("alg"));
  }
}

TEST(JwtBuilder, SignedTokensVerifyInPyJwt) {
  const std::string key = quarlo_test::patterned_bytes(32, 3);
  for (const char* algorithm : {"HS256", "HS384", "HS512"}) {
    std::string token;
    ASSERT_TRUE(JwtBuilder()
                    .header("kid", "K1")
                    .claim("iss", "pool.example")
                    .claim("iat", int64_t{1700000000})
                    .sign(algorithm, key, token));
    // PyJWT's side prints with sorted keys, so iat comes before iss although iss was added first.
    // The whole text is compared, so an extra header field from the builder would fail here; alg
    // is there because sign adds it.
    EXPECT_EQ(quarlo_test::pyjwt_verify(token, key),
              std::string(R"({"alg": ")") + algorithm +
                  "\", \"kid\": \"K1\"}\n{\"iat\": 1700000000, \"iss\": \"pool.example\"}\n");
  }
  std::string token;
  ASSERT_TRUE(JwtBuilder().claim("sub", "x").sign("HS256", key, token));
  // rfind with position 0 is a starts-with test: the result is 0 only if the output begins with
  // the error name. The changed key shows that PyJWT really checks the signature in the cases
  // above.
  EXPECT_EQ(quarlo_test::pyjwt_verify(token, key + "x").rfind("ERROR InvalidSignatureError", 0),
            0u);
}

TEST(JwtBuilder, OnlyHmacAlgorithmsSign) {
  // Both outputs start stale so that the refusals must be seen to empty them, leaving no old token
  // or MAC to be used by mistake.
  std::string token = "stale", mac = "stale";
  EXPECT_FALSE(JwtBuilder().claim("sub", "x").sign("none", "k", token));
  EXPECT_TRUE(token.empty());
  EXPECT_FALSE(quarlo::jwt_hmac("RS256", "k", "data", mac));
  EXPECT_TRUE(mac.empty());
}

}  // namespace
