// The server's revocation check of a presented token.
#include "jovalin/expressions/eval_context.h"
#include "jovalin/expressions/jovalin.h"
#include "jovalin/expressions/literal.h"
#include "jovalin/values/value.h"
#include "quarlo_io/auth/tokens/jwt.h"
#include "quarlo_io/auth/tokens/token_utils.h"

namespace quarlo {

namespace {

// Puts one claim into the record; arrays and objects are left out.
bool insert_claim(jovalin::Jovalin& record, const std::string& name, const JwtClaim& claim) {
  using Type = JwtClaim::Type;
  // Returns false only when a claim could not be stored. Arrays and objects return true although
  // they are left out, because false would make is_token_revoked treat the token as revoked.
  switch (claim.type) {
    case Type::null_value: return record.InsertLiteral(name, jovalin::Literal::UndefinedLiteral());
    case Type::boolean:
      return record.InsertLiteral(name, jovalin::literal_from_bool(claim.boolean));
    case Type::integer:
      return record.InsertLiteral(name, jovalin::literal_from_integer(claim.integer));
    case Type::real: return record.InsertLiteral(name, jovalin::literal_from_real(claim.real));
    case Type::string: return record.InsertLiteral(name, jovalin::literal_from_string(claim.text));
    case Type::array:
    case Type::object: return true;
  }
  return false;
}

}  // namespace

// Without an expression no token is revoked. With one, each failure on the way counts as revoked,
// so an error never lets a token through.
bool is_token_revoked(const jovalin::ExprTree* revocation_expr, const JwtToken& token) {
  if (!revocation_expr) return false;
  jovalin::Jovalin record;
  for (const auto& [name, claim] : token.payload_claims()) {
    if (!insert_claim(record, name, claim)) return true;
  }
  jovalin::EvalContext context;
  // Makes the claims visible to the expression as attributes, so it can refer to "sub" or "jti" by
  // name.
  context.BindScope(&record);
  jovalin::Value value;
  bool revoked = true;
  // An expression that cannot be computed, or whose result has no truth value, revokes the token.
  if (!revocation_expr->Compute(context, value) || !value.TruthOf(revoked)) return true;
  return revoked;
}

}  // namespace quarlo
