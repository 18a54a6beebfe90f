// Token text from outside: a line of a token file, or the header and
// payload a peer sends.
//
// Input: the token text. Decoding must never read past it and must keep
// what it hands out consistent with the text: the signed part is the text
// before the last dot, the signature re-encodes to the last part, and the
// signed part with an empty signature decodes the same. check_token and the
// revocation check must take any line without failing.
#include <cstdint>
#include <set>
#include <string>

#include "fuzz/fuzz_checks.h"
#include "jovalin/expressions/exprtree.h"
#include "quarlo_io/auth/tokens/jwt.h"
#include "quarlo_io/auth/tokens/token_utils.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/records/expressions/compat_jovalin_util.h"

namespace {

const jovalin::ExprTree* revocation() {
  static jovalin::ExprTree* tree = [] {
    quarlo::dprintf_install_outputs(nullptr, 0);  // messages dropped, not queued
    jovalin::ExprTree* parsed = nullptr;
    quarlo::parse_expr_text("sub == \"root\" || iat < 1000 || admin || ratio > 0.5", parsed);
    trap_unless(parsed != nullptr);
    return parsed;
  }();
  return tree;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const jovalin::ExprTree* expression = revocation();
  const std::string text(reinterpret_cast<const char*>(data), size);

  quarlo::JwtToken token;
  if (quarlo::JwtToken::decode(text, token)) {
    const size_t last_dot = text.rfind('.');
    trap_unless(token.signed_text() == text.substr(0, last_dot));
    trap_unless(quarlo::base64url_encode(token.signature()) == text.substr(last_dot + 1));
    quarlo::JwtToken unsigned_token;
    trap_unless(quarlo::JwtToken::decode(token.signed_text() + ".", unsigned_token));
    trap_unless(unsigned_token.payload_json() == token.payload_json());
    trap_unless(unsigned_token.signature().empty());
    for (const auto& claim : token.payload_claims()) {
      int64_t number = 0;
      token.payload_integer(claim.first, number);
    }
    quarlo::is_token_revoked(expression, token);
  }

  std::string username, token_text, signature;
  static const std::set<std::string> keys = {"K1", "POOL"};
  for (const std::string& issuer : {std::string(), std::string("pool.example")}) {
    if (quarlo::check_token(text, issuer, keys, "fuzz", username, token_text, signature)) {
      trap_unless(text.compare(0, token_text.size(), token_text) == 0);
    }
  }
  return 0;
}
