/*
 * Converts between token text and parsed JSON, with base64url and HMAC underneath. Decoding splits
 * the text at its dots, decodes the three segments and parses the first two; a claim lookup then
 * turns one JSON value into a JwtClaim, and the typed getters accept it only if its type fits.
 * Building runs the other way: claims gather in JSON objects, sign() serialises and encodes them,
 * and jwt_hmac signs the encoded text. Malformed tokens and unknown algorithms are reported by
 * returning false, not by exceptions.
 */
#include "quarlo_io/auth/tokens/jwt.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

namespace quarlo {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Inverse of kAlphabet, so the two must change together: 'b' is 27 here and kAlphabet[27] is 'b'.
// Any other character gives -1, including '=', '+' and '/'.
int sextet_of(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// The JSON parser stores non-negative integers as unsigned and negative ones as signed, so both
// integer cases are needed to cover ordinary numbers.
JwtClaim claim_of(const nlohmann::json& value) {
  JwtClaim claim;
  using Type = JwtClaim::Type;
  switch (value.type()) {
    case nlohmann::json::value_t::boolean:
      claim.type = Type::boolean;
      claim.boolean = value.get<bool>();
      break;
    case nlohmann::json::value_t::number_integer:
      claim.type = Type::integer;
      claim.integer = value.get<int64_t>();
      break;
    case nlohmann::json::value_t::number_unsigned: {
      const uint64_t number = value.get<uint64_t>();
      // 9223372036854775807 still fits and stays an integer; one more becomes a real, because
      // casting it to int64_t would turn it negative.
      if (number <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        claim.type = Type::integer;
        claim.integer = static_cast<int64_t>(number);
      } else {
        claim.type = Type::real;
        claim.real = static_cast<double>(number);
      }
      break;
    }
    case nlohmann::json::value_t::number_float:
      claim.type = Type::real;
      claim.real = value.get<double>();
      break;
    case nlohmann::json::value_t::string:
      claim.type = Type::string;
      claim.text = value.get<std::string>();
      break;
    case nlohmann::json::value_t::array: claim.type = Type::array; break;
    case nlohmann::json::value_t::object: claim.type = Type::object; break;
    // A JSON null ends here and keeps the default null_value, so callers cannot tell it from an
    // absent claim by the type alone.
    default: break;
  }
  return claim;
}

// The one list of accepted algorithms, shared by jwt_hmac and sign(). Anything else, "none"
// included, gives a null pointer, which both turn into false.
const EVP_MD* digest_of(const std::string& algorithm) {
  if (algorithm == "HS256") return EVP_sha256();
  if (algorithm == "HS384") return EVP_sha384();
  if (algorithm == "HS512") return EVP_sha512();
  return nullptr;
}

bool fail(std::string* error, const char* why) {
  if (error) *error = why;
  return false;
}

}  // namespace

std::string base64url_encode(std::string_view bytes) {
  std::string text;
  // The exact unpadded length, 4n/3 rounded up: 1 byte gives 2 characters, 2 give 3 and 3 give 4.
  text.reserve((bytes.size() * 4 + 2) / 3);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The casts to uint8_t matter where char is signed: a byte of 0x80 or more would otherwise be
    // sign-extended and overwrite its neighbours' bits.
    const uint32_t n = (static_cast<uint8_t>(bytes[i]) << 16) |
                       (static_cast<uint8_t>(bytes[i + 1]) << 8) |
                       static_cast<uint8_t>(bytes[i + 2]);
    text += kAlphabet[(n >> 18) & 63];
    text += kAlphabet[(n >> 12) & 63];
    text += kAlphabet[(n >> 6) & 63];
    text += kAlphabet[n & 63];
  }
  // One leftover byte becomes two characters and two become three, with the missing low bits zero
  // as the decoder demands. The single byte 0x41 gives n = 0x410000, whose top two sextets are
  // both 16, hence "QQ".
  const size_t rest = bytes.size() - i;
  if (rest > 0) {
    uint32_t n = static_cast<uint8_t>(bytes[i]) << 16;
    if (rest == 2) n |= static_cast<uint8_t>(bytes[i + 1]) << 8;
    text += kAlphabet[(n >> 18) & 63];
    text += kAlphabet[(n >> 12) & 63];
    if (rest == 2) text += kAlphabet[(n >> 6) & 63];
  }
  return text;
}

bool base64url_decode(std::string_view text, std::string& bytes) {
  bytes.clear();
  if (text.size() % 4 == 1) return false;
  bytes.reserve(text.size() * 3 / 4);
  uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    const int sextet = sextet_of(c);
    if (sextet < 0) {
      bytes.clear();
      return false;
    }
    // Old bits simply shift out at the top; only the low count bits are still pending. For "QQ"
    // the value is 16 * 64 + 16 = 1040 with count 12, so 1040 >> 4 gives byte 65 and the four bits
    // left are zero. "QR" would leave a 1 there and is refused below.
    bits = (bits << 6) | static_cast<uint32_t>(sextet);
    count += 6;
    if (count >= 8) {
      count -= 8;
      bytes += static_cast<char>((bits >> count) & 0xFF);
    }
  }
  // The bits left over past the last byte must be zero: every byte string
  // has one encoding only.
  if ((bits & ((1u << count) - 1)) != 0) {
    bytes.clear();
    return false;
  }
  return true;
}

// ---- JwtToken ---------------------------------------------------------------

struct JwtToken::Json {
  // Wrapped in a struct that the header only declares, so users of the header do not need the JSON
  // library.
  nlohmann::json value;
};

// These are defaulted here rather than in the header because unique_ptr<Json> can only be
// destroyed where Json is a complete type.
JwtToken::JwtToken() = default;
JwtToken::~JwtToken() = default;
JwtToken::JwtToken(JwtToken&&) noexcept = default;
JwtToken& JwtToken::operator=(JwtToken&&) noexcept = default;

bool JwtToken::decode(std::string_view token, JwtToken& out, std::string* error) {
  // Cleared first, so a failed decode leaves an empty token and not the previous one. For the same
  // reason token must not be a view into text that out holds.
  out = JwtToken();
  const size_t first = token.find('.');
  if (first == std::string_view::npos) return fail(error, "token has no '.'");
  const size_t second = token.find('.', first + 1);
  if (second == std::string_view::npos) return fail(error, "token has only two parts");
  const std::string_view header = token.substr(0, first);
  const std::string_view payload = token.substr(first + 1, second - first - 1);
  // Takes everything after the second dot. A fourth part therefore puts a '.' into the signature,
  // which the base64url decoder refuses.
  const std::string_view signature = token.substr(second + 1);
  JwtToken decoded;
  if (!base64url_decode(header, decoded.header_json_))
    return fail(error, "invalid header encoding");
  if (!base64url_decode(payload, decoded.payload_json_)) {
    return fail(error, "invalid payload encoding");
  }
  if (!base64url_decode(signature, decoded.signature_)) {
    return fail(error, "invalid signature encoding");
  }
  decoded.header_ = std::make_unique<Json>();
  decoded.payload_ = std::make_unique<Json>();
  // Parsing without exceptions: a text that is not JSON gives a discarded value.
  decoded.header_->value = nlohmann::json::parse(decoded.header_json_, nullptr, false);
  // A discarded value is not an object either, so this one test catches both broken JSON and valid
  // JSON of another kind, such as an array. The claim lookups rely on it.
  if (!decoded.header_->value.is_object()) return fail(error, "header is not a JSON object");
  decoded.payload_->value = nlohmann::json::parse(decoded.payload_json_, nullptr, false);
  if (!decoded.payload_->value.is_object()) return fail(error, "payload is not a JSON object");
  // Copies the viewed text, so the decoded token does not depend on the caller's buffer.
  decoded.header_segment_ = header;
  decoded.payload_segment_ = payload;
  out = std::move(decoded);
  return true;
}

// header_ is null in a token that was default-constructed, failed to decode or was moved from;
// such a token simply has no claims.
bool JwtToken::has_header_claim(const std::string& name) const {
  return header_ && header_->value.contains(name);
}

bool JwtToken::has_payload_claim(const std::string& name) const {
  return payload_ && payload_->value.contains(name);
}

// The presence test comes first because at() throws for a missing name.
JwtClaim JwtToken::header_claim(const std::string& name) const {
  if (!has_header_claim(name)) return JwtClaim();
  return claim_of(header_->value.at(name));
}

JwtClaim JwtToken::payload_claim(const std::string& name) const {
  if (!has_payload_claim(name)) return JwtClaim();
  return claim_of(payload_->value.at(name));
}

// On false, out keeps whatever the caller had in it.
bool JwtToken::header_string(const std::string& name, std::string& out) const {
  JwtClaim claim = header_claim(name);
  if (claim.type != JwtClaim::Type::string) return false;
  out = std::move(claim.text);
  return true;
}

bool JwtToken::payload_string(const std::string& name, std::string& out) const {
  JwtClaim claim = payload_claim(name);
  if (claim.type != JwtClaim::Type::string) return false;
  out = std::move(claim.text);
  return true;
}

// Accepts numbers written as reals when they are whole: 1.7e9 gives 1700000000, while 1.5 fails
// the trunc test. out is untouched on false.
bool JwtToken::payload_integer(const std::string& name, int64_t& out) const {
  const JwtClaim claim = payload_claim(name);
  if (claim.type == JwtClaim::Type::integer) {
    out = claim.integer;
    return true;
  }
  // 2^63 is exactly representable; anything at or above it is out of range.
  if (claim.type == JwtClaim::Type::real && std::isfinite(claim.real) &&
      claim.real == std::trunc(claim.real) && claim.real >= -9223372036854775808.0 &&
      claim.real < 9223372036854775808.0) {
    // The range test above has to come first, since converting an out-of-range double to int64_t
    // is undefined behaviour.
    out = static_cast<int64_t>(claim.real);
    return true;
  }
  return false;
}

std::vector<std::pair<std::string, JwtClaim>> JwtToken::payload_claims() const {
  std::vector<std::pair<std::string, JwtClaim>> claims;
  if (!payload_) return claims;
  for (const auto& [name, value] : payload_->value.items()) {
    claims.emplace_back(name, claim_of(value));
  }
  return claims;
}

// ---- signing ------------------------------------------------------------------

bool jwt_hmac(const std::string& algorithm, std::string_view key, std::string_view data,
              std::string& mac) {
  mac.clear();
  const EVP_MD* digest = digest_of(algorithm);
  // HMAC takes the key length as an int, so a longer key is refused instead of being cut by the
  // cast.
  if (!digest || key.size() > static_cast<size_t>(std::numeric_limits<int>::max())) return false;
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // HMAC rejects a null key pointer even for length 0.
  static const unsigned char kNoKey = 0;
  const void* key_bytes = key.empty() ? &kNoKey : static_cast<const void*>(key.data());
  if (!HMAC(digest, key_bytes, static_cast<int>(key.size()),
            reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &length)) {
    return false;
  }
  mac.assign(reinterpret_cast<const char*>(out), length);
  return true;
}

struct JwtBuilder::Json {
  // Starts as an object so that a builder without claims serialises to "{}"; a default JSON value
  // would give "null", which decode() refuses.
  nlohmann::json value = nlohmann::json::object();
};

JwtBuilder::JwtBuilder() : header_(std::make_unique<Json>()), payload_(std::make_unique<Json>()) {}
JwtBuilder::~JwtBuilder() = default;

JwtBuilder& JwtBuilder::header(const std::string& name, const std::string& value) {
  header_->value[name] = value;
  return *this;
}

JwtBuilder& JwtBuilder::claim(const std::string& name, const std::string& value) {
  payload_->value[name] = value;
  return *this;
}

JwtBuilder& JwtBuilder::claim(const std::string& name, int64_t value) {
  payload_->value[name] = value;
  return *this;
}

bool JwtBuilder::sign(const std::string& algorithm, std::string_view key,
                      std::string& token) const {
  token.clear();
  if (!digest_of(algorithm)) return false;
  // Works on a copy because sign() is const. Setting "alg" last overrides any value given through
  // header(), so the token names the algorithm that really signed it.
  nlohmann::json header = header_->value;
  header["alg"] = algorithm;
  // Replacing invalid UTF-8 keeps dump() from throwing on odd claim texts.
  const auto replace = nlohmann::json::error_handler_t::replace;
  // This exact text is what gets signed, and it is what signed_text() returns after decoding.
  // Serialising again after signing must not replace it.
  const std::string text = base64url_encode(header.dump(-1, ' ', false, replace)) + "." +
                           base64url_encode(payload_->value.dump(-1, ' ', false, replace));
  std::string mac;
  if (!jwt_hmac(algorithm, key, text, mac)) return false;
  token = text + "." + base64url_encode(mac);
  return true;
}

}  // namespace quarlo
