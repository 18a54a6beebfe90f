/*
 * Builds and reads the records that clients, the broker server and listeners exchange, so that
 * both ends agree on attribute names and on which attributes are required. Each builder adds to
 * the record it is given without clearing it. Readers report missing or malformed attributes
 * through their result or a flag and never end the process. Where a reader chains its checks, it
 * stops at the first failure, so its outputs may then be partly filled and should not be used.
 */
#include "rlb/protocol/rlb_records.h"

#include "jovalin/expressions/jovalin.h"
#include "quarlo_daemon_client/commands/command_table.h"
#include "quarlo_utils/addresses/rlb_contact.h"

namespace quarlo {

namespace {

constexpr const char* kCommand = "Command";
constexpr const char* kRlbId = "RLBID";
// Carries two different things: the cookie in a registration and its reply, the connect id in
// requests, hellos and results.
constexpr const char* kClaimId = "ClaimId";
constexpr const char* kName = "Name";
constexpr const char* kMyAddress = "MyAddress";
constexpr const char* kRequestId = "RequestID";
constexpr const char* kResult = "Result";
constexpr const char* kErrorString = "ErrorString";

// A record without a readable Command matches no command.
bool command_is(const jovalin::Jovalin& record, int command) {
  int32_t value = 0;
  return record.ComputeAttrIntExact(kCommand, value) && value == command;
}

// Null leaves the attribute out; an empty string is still written.
void insert_if(jovalin::Jovalin& out, const char* name, const char* value) {
  if (value) out.InsertString(name, value);
}

}  // namespace

void build_rlb_registration(jovalin::Jovalin& out, const char* name, const char* contact,
                            const char* cookie) {
  out.InsertInt(kCommand, RLB_REGISTER);
  // The old id is useless without its cookie, so a half-given pair is left out and the record asks
  // for a fresh registration.
  if (contact && cookie) {
    out.InsertString(kRlbId, contact);
    out.InsertString(kClaimId, cookie);
  }
  insert_if(out, kName, name);
}

void read_rlb_registration(const jovalin::Jovalin& record, RLBRegistration& out) {
  out = RLBRegistration();
  out.has_name = record.ComputeAttrString(kName, out.name);
  std::string cookie;
  std::string contact;
  // True only if both cookie and contact are present and parse. A good cookie with no RLBID leaves
  // out.cookie set but reconnect false, so id and cookie count only when reconnect is true.
  out.reconnect =
      record.ComputeAttrString(kClaimId, cookie) && parse_rlb_id(cookie.c_str(), out.cookie) &&
      record.ComputeAttrString(kRlbId, contact) && parse_rlb_contact_id(contact.c_str(), out.id);
}

void build_rlb_registration_reply(jovalin::Jovalin& out, const std::string& contact,
                                  uint32_t cookie) {
  out.InsertString(kRlbId, contact);
  out.InsertInt(kCommand, RLB_REGISTER);
  out.InsertString(kClaimId, format_rlb_id(cookie));
}

// The strict reader: the contact must contain a parseable id and the cookie must be a number in
// the text form of format_rlb_id. The parsed id itself is discarded.
bool read_rlb_registration_reply(const jovalin::Jovalin& record, std::string& contact,
                                 uint32_t& cookie) {
  std::string cookie_text;
  uint32_t id = 0;
  return record.ComputeAttrString(kRlbId, contact) && parse_rlb_contact_id(contact.c_str(), id) &&
         record.ComputeAttrString(kClaimId, cookie_text) &&
         parse_rlb_id(cookie_text.c_str(), cookie);
}

// The lenient reader the listener uses. The cookie stays uninterpreted text, to be sent back
// unchanged at the next registration, and its absence is no failure; only the contact is required.
bool read_rlb_registration_contact(const jovalin::Jovalin& record, std::string& contact,
                                   std::string& cookie, bool& has_cookie) {
  contact.clear();
  cookie.clear();
  has_cookie = record.ComputeAttrString(kClaimId, cookie);
  return record.ComputeAttrString(kRlbId, contact);
}

void build_rlb_request(jovalin::Jovalin& out, const char* id_text, const char* connect_id,
                       const char* name, const char* my_address) {
  insert_if(out, kRlbId, id_text);
  insert_if(out, kClaimId, connect_id);
  insert_if(out, kName, name);
  insert_if(out, kMyAddress, my_address);
}

// Missing attributes are reported before a malformed id. The name is read first, so it is
// available even for a refused request.
RLBRequestCheck check_rlb_request(const jovalin::Jovalin& record, RLBRequest& out) {
  out = RLBRequest();
  out.has_name = record.ComputeAttrString(kName, out.name);
  // A request without MyAddress is refused with the others: the server has
  // nowhere to send the target.
  if (!record.ComputeAttrString(kRlbId, out.id_text) ||
      !record.ComputeAttrString(kMyAddress, out.my_address) ||
      !record.ComputeAttrString(kClaimId, out.connect_id)) {
    return RLBRequestCheck::missing_attributes;
  }
  if (!parse_rlb_id(out.id_text.c_str(), out.id)) return RLBRequestCheck::invalid_id;
  return RLBRequestCheck::ok;
}

void build_rlb_forwarded_request(jovalin::Jovalin& out, const std::string& return_address,
                                 const std::string& connect_id, const char* name,
                                 uint32_t request_id) {
  out.InsertInt(kCommand, RLB_REQUEST);
  out.InsertString(kMyAddress, return_address);
  out.InsertString(kClaimId, connect_id);
  insert_if(out, kName, name);
  out.InsertString(kRequestId, format_rlb_id(request_id));
}

// Stricter than read_rlb_hello: Command must be RLB_REQUEST and RequestID must parse, though only
// its text is kept. A missing name is accepted.
bool read_rlb_forwarded_request(const jovalin::Jovalin& record, RLBForwardedRequest& out) {
  out = RLBForwardedRequest();
  record.ComputeAttrString(kName, out.name);
  uint32_t id = 0;
  return command_is(record, RLB_REQUEST) && record.ComputeAttrString(kMyAddress, out.my_address) &&
         record.ComputeAttrString(kClaimId, out.connect_id) &&
         record.ComputeAttrString(kRequestId, out.request_id_text) &&
         parse_rlb_id(out.request_id_text.c_str(), id);
}

void build_rlb_hello(jovalin::Jovalin& out, const RLBForwardedRequest& request) {
  out.InsertString(kClaimId, request.connect_id);
  out.InsertString(kRequestId, request.request_id_text);
  out.InsertString(kMyAddress, request.my_address);
}

bool read_rlb_hello(const jovalin::Jovalin& record, RLBForwardedRequest& out) {
  out = RLBForwardedRequest();
  return record.ComputeAttrString(kClaimId, out.connect_id) &&
         record.ComputeAttrString(kRequestId, out.request_id_text) &&
         record.ComputeAttrString(kMyAddress, out.my_address);
}

// A hello plus the outcome, so the server can match it to the request by the same ids. A null
// error adds no ErrorString.
void build_rlb_result(jovalin::Jovalin& out, const RLBForwardedRequest& request, bool success,
                      const char* error) {
  build_rlb_hello(out, request);
  out.PutBool(kResult, success);
  insert_if(out, kErrorString, error);
}

void read_rlb_result(const jovalin::Jovalin& record, RLBResult& out) {
  out = RLBResult();
  // A result that does not say how it went counts as a failure.
  if (!record.ComputeAttrBoolExact(kResult, out.result)) out.result = false;
  record.ComputeAttrString(kErrorString, out.error);
  record.ComputeAttrString(kRequestId, out.request_id_text);
  record.ComputeAttrString(kClaimId, out.connect_id);
  // request_id has meaning only when request_id_valid is true; the text is kept either way.
  out.request_id_valid = parse_rlb_id(out.request_id_text.c_str(), out.request_id);
}

void build_rlb_reply(jovalin::Jovalin& out, bool success, const char* error) {
  out.PutBool(kResult, success);
  insert_if(out, kErrorString, error);
}

// Returns whether Result could be read, not whether the request succeeded; that is in success.
// ErrorString is optional, and has_error tells whether it was there.
bool read_rlb_reply(const jovalin::Jovalin& record, bool& success, std::string& error,
                    bool& has_error) {
  error.clear();
  has_error = record.ComputeAttrString(kErrorString, error);
  return record.ComputeAttrBoolExact(kResult, success);
}

void build_rlb_heartbeat(jovalin::Jovalin& out) { out.InsertInt(kCommand, ALIVE); }

bool is_rlb_heartbeat(const jovalin::Jovalin& record) { return command_is(record, ALIVE); }

}  // namespace quarlo
