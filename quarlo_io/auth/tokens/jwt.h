// JSON Web Tokens signed with HMAC: decoding without verifying, claims with
// their JSON types, HMAC-SHA256/384/512 signatures, and a builder.
//
// A token is three base64url segments without padding (header, payload,
// signature) joined by dots. Decoding keeps the header and payload segments
// byte for byte as they stand, since the token exchange hashes and sends
// exactly that text, and hands out the decoded signature bytes, which the
// exchange uses as its shared secret. An empty signature segment
// ("header.payload.") decodes to no bytes: that is the form in which the
// exchange carries a token without its signature. Nothing here checks a
// signature unless asked to (jwt_hmac and a comparison by the caller).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quarlo {

// base64url without padding. Decoding refuses any character outside the
// alphabet (padding included), a length that leaves a single character, and
// a last character whose unused bits are not zero.
std::string base64url_encode(std::string_view bytes);
bool base64url_decode(std::string_view text, std::string& bytes);

// One claim with its JSON type. Arrays and objects are recognised but not
// converted: their value fields stay empty.
struct JwtClaim {
  enum class Type { null_value, boolean, integer, real, string, array, object };
  Type type = Type::null_value;
  bool boolean = false;
  int64_t integer = 0;  // a JSON integer within the signed 64-bit range
  double real = 0;      // any other number
  std::string text;     // a string
};

// A decoded token. Holds the parsed header and payload (JSON objects).
class JwtToken {
 public:
  JwtToken();
  ~JwtToken();
  JwtToken(JwtToken&&) noexcept;
  JwtToken& operator=(JwtToken&&) noexcept;

  // Decodes "header.payload.signature" without verifying it. False, with
  // the reason in *error when given, for anything but three segments of
  // valid base64url whose first two hold JSON objects.
  static bool decode(std::string_view token, JwtToken& out, std::string* error = nullptr);

  // The segments as they stood in the token.
  const std::string& header_segment() const { return header_segment_; }
  const std::string& payload_segment() const { return payload_segment_; }
  // header_segment "." payload_segment: the text a signature covers.
  std::string signed_text() const { return header_segment_ + "." + payload_segment_; }
  // The decoded signature bytes (empty for an empty segment).
  const std::string& signature() const { return signature_; }
  // The decoded header and payload JSON texts as they stood.
  const std::string& header_json() const { return header_json_; }
  const std::string& payload_json() const { return payload_json_; }

  bool has_header_claim(const std::string& name) const;
  bool has_payload_claim(const std::string& name) const;
  // The claim; a null claim when absent.
  JwtClaim header_claim(const std::string& name) const;
  JwtClaim payload_claim(const std::string& name) const;
  // A string claim into out; false when absent or not a string.
  bool header_string(const std::string& name, std::string& out) const;
  bool payload_string(const std::string& name, std::string& out) const;
  // An integer claim (a whole real within range counts); false otherwise.
  bool payload_integer(const std::string& name, int64_t& out) const;
  // Every payload claim in name order.
  std::vector<std::pair<std::string, JwtClaim>> payload_claims() const;

 private:
  struct Json;
  std::string header_segment_, payload_segment_, signature_;
  std::string header_json_, payload_json_;
  std::unique_ptr<Json> header_, payload_;
};

// The HMAC of data under key for the algorithm "HS256", "HS384" or "HS512".
// False for any other algorithm or when the library fails.
bool jwt_hmac(const std::string& algorithm, std::string_view key, std::string_view data,
              std::string& mac);

// Builds a token's header and payload and signs them. Claims set later
// replace earlier ones of the same name; the JSON objects list their
// members in name order.
class JwtBuilder {
 public:
  JwtBuilder();
  ~JwtBuilder();
  JwtBuilder(const JwtBuilder&) = delete;
  JwtBuilder& operator=(const JwtBuilder&) = delete;

  JwtBuilder& header(const std::string& name, const std::string& value);
  JwtBuilder& claim(const std::string& name, const std::string& value);
  JwtBuilder& claim(const std::string& name, const char* value) {
    return claim(name, std::string(value));
  }
  JwtBuilder& claim(const std::string& name, int64_t value);

  // Sets "alg" and returns header.payload.signature; false when the
  // algorithm is not one of jwt_hmac's.
  bool sign(const std::string& algorithm, std::string_view key, std::string& token) const;

 private:
  struct Json;
  std::unique_ptr<Json> header_, payload_;
};

}  // namespace quarlo
