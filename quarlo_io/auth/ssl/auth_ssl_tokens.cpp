// SciTokens mode of the SSL method: the client sends a bearer token through
// the TLS channel after the key, the server reads and validates it.
//
// The token travels as one TLS write: a 4-byte big-endian length, then the
// token. The server peeks at the length first and refuses one above the
// bearer-token limit before it sizes anything from it.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "jovalin/expressions/jovalin.h"
#include "quarlo_io/auth/authentication.h"
#include "quarlo_io/auth/ssl/auth_ssl.h"
#include "quarlo_io/auth/ssl/auth_ssl_exchange.h"
#include "quarlo_io/auth/tokens/bearer_token.h"
#include "quarlo_io/tcp/reli_sock.h"
#include "quarlo_utils/errors/error_stack.h"
#include "quarlo_utils/files/opening/safe_open.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/logging/repeated_line.h"
#include "quarlo_utils/strings/stl_string_utils.h"

namespace quarlo {

namespace {

// The first line of the file that is neither blank nor a comment; "" when
// there is none.
std::string first_token_line(FILE* file) {
  // The end of the file closes the last line just as a newline does, so a token without a trailing
  // newline is still found. For the lines "# note", an empty one and "abc", the first two are
  // cleared and "abc" is returned.
  std::string line;
  for (int c = getc(file);; c = getc(file)) {
    if (c != EOF && c != '\n') {
      line += static_cast<char>(c);
      continue;
    }
    trim_whitespace(line);
    if (!line.empty() && line[0] != '#') return line;
    if (c == EOF) return "";
    line.clear();
  }
}

std::string joined(const std::vector<std::string>& parts) {
  std::string text;
  for (const std::string& part : parts) {
    if (!text.empty()) text += ',';
    text += part;
  }
  return text;
}

}  // namespace

// A configured file takes precedence: once scitokens_file_ is set, discovery is not tried, even if
// the file fails to open.
bool Quarlo_Auth_SSL::read_client_token(std::string& token) {
  token.clear();
  if (!scitokens_file_.empty()) {
    FILE* file = safe_fopen_existing(scitokens_file_.c_str(), "r");
    if (!file) {
      // errno is copied at once, since later calls may change it before the message is formatted.
      const int error = errno;
      dprintf(D_ALWAYS, "Failed to open scitoken file '%s': %d (%s)\n", scitokens_file_.c_str(),
              error, strerror(error));
      return false;
    }
    token = first_token_line(file);
    fclose(file);
    if (!token.empty()) dprintf(D_SECURITY, "Found a SciToken to use for authentication.\n");
    return true;
  }
  token = discover_bearer_token();
  if (token.empty()) {
    dprintf(D_SECURITY, "No SciToken file provided\n");
    return false;
  }
  return true;
}

// Returns 0 on failure and otherwise what complete() returns. The token is written once, and the
// remaining rounds carry TLS records and statuses until both ends report done or one fails.
int Quarlo_Auth_SSL::client_token_loop(const std::string& token) {
  Exchange& x = *exchange_;
  std::string framed(4, '\0');
  const uint32_t length = static_cast<uint32_t>(token.size());
  // Most significant byte first: a 700-byte token (0x2BC) gets the prefix 00 00 02 BC.
  for (int i = 0; i < 4; ++i) framed[i] = static_cast<char>((length >> (24 - 8 * i)) & 0xFF);
  framed += token;

  begin_loop();
  while (!x.done) {
    if (!client_next_round("Writing SciToken round %d.\n",
                           "Too many rounds exchanging key: quitting.\n")) {
      break;
    }
    if (x.client_status != kSslDone) {
      // The write is repeated until it succeeds. OpenSSL expects a retry to pass the same buffer
      // and length, so framed must not change inside the loop.
      x.last_result = SSL_write(x.ssl, framed.data(), static_cast<int>(framed.size()));
    }
    classify_transfer_step(x.client_status, "SSL write is successful.\n");
    // Even rounds receive and odd rounds send, while the server receives in its even rounds.
    // Changing the parity on one end alone would leave both waiting or both sending.
    if (x.round % 2 == 0) {
      client_relay_in();
    } else {
      client_relay_out();
    }
    dprintf(D_SECURITY, "SciToken exchange status: c: %d, s: %d\n", x.client_status,
            x.server_status);
    if (x.client_status == kSslDone && x.server_status == kSslDone) x.done = 1;
    if (x.server_status == kSslFailed || x.server_status == kSslSetupFailed) x.done = 1;
  }
  // The server's refusal is looked at first, so a rejected token is reported as such even if this
  // end had finished its write.
  if (x.server_status == kSslFailed || x.server_status == kSslSetupFailed) {
    dprintf(D_SECURITY, "Server has rejected our token!\n");
    return 0;
  }
  if (x.client_status == kSslFailed) {
    dprintf(D_SECURITY, "SciToken Authentication while client was sending the token.\n");
    return 0;
  }
  return complete();
}

namespace {

// Reads what is missing of the framed token; the last TLS result, positive
// once every byte is in.
int read_token_bytes(SSL* ssl, std::vector<unsigned char>& bytes, size_t& received) {
  // The count in received survives a return, so a later call continues where this one stopped.
  // With 1004 bytes expected and 600 read before TLS runs dry, the next call asks for the
  // remaining 404. If nothing is missing, the initial 1 reports success.
  int result = 1;
  while (received < bytes.size()) {
    result = SSL_read(ssl, bytes.data() + received, static_cast<int>(bytes.size() - received));
    if (result <= 0) return result;
    received += static_cast<size_t>(result);
  }
  return result;
}

}  // namespace

// May be entered several times for one token: a would-block return leaves the round, the token
// length and the bytes read so far in the exchange, and the next call picks them up there.
int Quarlo_Auth_SSL::server_token_loop(bool non_blocking) {
  Exchange& x = *exchange_;
  while (!x.done) {
    if (!server_round_allowed("Reading SciTokens round %d.\n",
                              "Too many rounds exchanging SciToken: quitting.\n")) {
      break;
    }
    // Once this end has read the token its status is final.
    if (x.server_status != kSslDone && x.server_status != kSslFailed) {
      x.last_result = -1;
      bool length_pending = false;
      if (x.token_length < 0) {
        unsigned char prefix[4];
        // Peeking leaves the four bytes in the TLS channel, so the later read returns them again.
        // That is why token_bytes has room for length + 4 and the token is copied from offset 4.
        const int peeked = SSL_peek(x.ssl, prefix, sizeof prefix);
        x.last_result = peeked;
        if (peeked == 4) {
          const uint32_t length = (uint32_t{prefix[0]} << 24) | (uint32_t{prefix[1]} << 16) |
                                  (uint32_t{prefix[2]} << 8) | uint32_t{prefix[3]};
          dprintf(D_SECURITY | D_FULLDEBUG,
                  "Peeked at the sent token; %u bytes long; SSL status %d.\n", length, peeked);
          // The comparison is made unsigned, before the cast to int, so a prefix such as FF FF FF
          // FF is refused as too large and cannot turn into a negative length.
          if (length > static_cast<uint32_t>(kLargestBearerToken)) {
            dprintf(D_SECURITY, "SciToken: error on read (%ld).  Can't proceed.\n",
                    static_cast<long>(length));
            x.server_status = kSslFailed;
            x.done = 1;
          } else {
            x.token_length = static_cast<int>(length);
            x.token_bytes.assign(static_cast<size_t>(x.token_length) + 4, 0);
            x.token_received = 0;
          }
        } else if (peeked > 0) {
          length_pending = true;  // the length is not all in yet
        }
      }
      if (x.token_length >= 0) {
        x.last_result = read_token_bytes(x.ssl, x.token_bytes, x.token_received);
      }
      // A refused length has already settled the status. Skipping the other branches keeps the
      // SSL_get_error path from classifying the successful peek as a read error.
      if (x.server_status == kSslFailed) {
        // refused above
      } else if (x.token_length >= 0 && x.last_result > 0) {
        dprintf(D_SECURITY, "SciToken SSL read is successful.\n");
        client_scitoken_.assign(reinterpret_cast<const char*>(x.token_bytes.data()) + 4,
                                x.token_bytes.size() - 4);
        // If the client has already reported done, this is the last round whatever the verdict.
        // The relay below still runs, so a token that arrived in an even round and is read in the
        // following odd one has its verdict sent in that same turn.
        if (x.client_status == kSslDone) x.done = 1;
        x.server_status = validate_client_token() ? kSslDone : kSslFailed;
        if (x.server_status == kSslDone) {
          // A valid token is not enough: its identity must also map to a name, or the status turns
          // to failed. The mapped name itself is only logged here.
          std::string mapped;
          if (Authentication::mapThroughMapFile("SCITOKENS", scitokens_identity_, mapped)) {
            dprintf(D_SECURITY | D_VERBOSE,
                    "Mapped SCITOKENS authenticated identity '%s' to %s, assuming "
                    "authorization will succeed.\n",
                    scitokens_identity_.c_str(), mapped.c_str());
          } else {
            static RepeatedLine identity_unmapped{1000, kPeerLineBurst};
            dprintf_repeated(identity_unmapped, D_ERROR,
                             "Failed to map SCITOKENS authenticated identity '%s', failing "
                             "authentication to give another authentication method a go.\n",
                             scitokens_identity_.c_str());
            x.server_status = kSslFailed;
          }
        }
      } else {
        // A peek of 1 to 3 bytes is a positive result, for which SSL_get_error reports no error,
        // and that would land in the failure branch. The flag turns it into a wish to read more.
        x.last_error = length_pending ? SSL_ERROR_WANT_READ : SSL_get_error(x.ssl, x.last_result);
        if (x.last_error == SSL_ERROR_WANT_READ || x.last_error == SSL_ERROR_WANT_WRITE) {
          dprintf(D_SECURITY, "SSL Auth: %s", "SciToken: continue read/write.\n");
          x.server_status = kSslWantsRead;
        } else {
          dprintf(D_SECURITY, "SciToken: error on read (%ld).  Can't proceed.\n",
                  static_cast<long>(x.last_error));
          x.server_status = kSslFailed;
          x.done = 1;
        }
      }
    }
    // This returns before the round is counted, so a call resumed after a would-block repeats the
    // same turn. On 0 the exchange is already freed, and x must not be touched again.
    if (const int turn = server_relay(x.round % 2 == 0, non_blocking); turn != 1) return turn;
    ++x.round;
    dprintf(D_SECURITY, "SciToken exchange server status: c: %d, s: %d\n", x.client_status,
            x.server_status);
    if (x.client_status == kSslDone && x.server_status == kSslDone) x.done = 1;
    if (x.client_status == kSslFailed || x.client_status == kSslSetupFailed) x.done = 1;
  }
  // Reached with failures from either end, including a token refused in the last round.
  // fail_server() frees the exchange, so the status has to be sent before it.
  if (x.server_status == kSslFailed || x.client_status == kSslFailed ||
      x.client_status == kSslSetupFailed) {
    dprintf(D_SECURITY, "SciToken Authentication failed at token exchange.\n");
    // The client waits for this end's word in its even rounds.
    if (x.round % 2 == 1) send_data(kSslFailed, nullptr, 0);
    return fail_server();
  }
  return complete();
}

// Has effects only on success: it merges the token's attributes into the socket's policy ad and
// sets scitokens_identity_, which the caller then maps.
bool Quarlo_Auth_SSL::validate_client_token() {
  std::string issuer, subject, token_id;
  int64_t expiry = 0;
  std::vector<std::string> authorizations, groups, scopes;
  ErrorStack errors;
  if (!validate_scitoken(client_scitoken_, issuer, subject, expiry, authorizations, groups, scopes,
                         token_id, socket()->serial(), &errors)) {
    dprintf(D_SECURITY, "%s\n", errors.fullText().c_str());
    return false;
  }
  jovalin::Jovalin record;
  // Groups, scopes, token id and authorizations are recorded only when the token has them, while
  // issuer and subject are always written.
  if (!groups.empty()) record.InsertString("AuthTokenGroups", joined(groups));
  if (!scopes.empty()) record.InsertString("AuthTokenScopes", joined(scopes));
  if (!token_id.empty()) record.InsertString("AuthTokenId", token_id);
  record.InsertString("AuthTokenIssuer", issuer);
  record.InsertString("AuthTokenSubject", subject);
  if (!authorizations.empty()) {
    std::string limit;
    for (const std::string& authorization : authorizations) {
      dprintf(D_SECURITY | D_FULLDEBUG, "Found SciToken quarlo authorization: %s\n",
              authorization.c_str());
      // A comma follows every entry, the last included: READ and WRITE become "READ,WRITE,".
      limit += authorization + ",";
    }
    record.InsertString("LimitAuthorization", limit);
  }
  socket()->merge_policy_ad(record);
  scitokens_identity_ = issuer + "," + subject;
  return true;
}

}  // namespace quarlo
