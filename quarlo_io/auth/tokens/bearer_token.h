// Bearer tokens: finding the one a client presents, and validating one a
// server received.
//
// Discovery looks at BEARER_TOKEN, then at the file named by
// BEARER_TOKEN_FILE (at most 16,383 bytes). A token is trimmed of white
// space at both ends and refused when it holds a carriage return followed
// by a line feed.
//
// Validation goes through the SciTokens library, an outside component that
// this system never loads: every validation fails with ("SCITOKENS", 1,
// "Failed to open SciTokens library.") on its error stack.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quarlo {

class ErrorStack;

// The largest token file taken, in bytes.
constexpr int kLargestBearerToken = 16383;

// The token, or "" when none was found or discovery failed (logged).
std::string discover_bearer_token();

// Checks a token and hands out its identity, expiry, the quarlo
// authorizations it grants, its groups, scopes and id. audit_ident is the
// socket's serial number when an audit line is wanted, else 0. False with
// the reason on the stack.
bool validate_scitoken(const std::string& token, std::string& issuer, std::string& subject,
                       int64_t& expiry, std::vector<std::string>& authorizations,
                       std::vector<std::string>& groups, std::vector<std::string>& scopes,
                       std::string& token_id, int audit_ident, ErrorStack* errors);

}  // namespace quarlo
