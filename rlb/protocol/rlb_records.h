// The records the connection broker's three roles exchange, one builder and
// one check per record, so that the server, the listener, the client and
// the fuzz target all read and write them the same way.
//
// Records travel as Jovalin records on a stream, each followed by an end of
// message; readers look attributes up by name. Ids travel as decimal texts
// (format_rlb_id / parse_rlb_id), never as numbers.
//
//   1 registration         target -> server   Command 67, Name, [RLBID, ClaimId]
//   2 registration reply   server -> target   RLBID (contact), Command 67, ClaimId (cookie)
//   3 request              client -> server   RLBID (id only), ClaimId, Name, [MyAddress]
//   4 forwarded request    server -> target   Command 68, MyAddress, ClaimId, [Name], RequestID
//   5 hello                target -> client   ClaimId, RequestID, MyAddress (after the int 69)
//   6 result               target -> server   the forwarded ClaimId, RequestID, MyAddress,
//                                             Result, [ErrorString]
//   7 reply                server -> client   Result, [ErrorString]
//   8 heartbeat            either way          Command 441
#pragma once

#include <cstdint>
#include <string>

namespace jovalin {
class Jovalin;
}

namespace quarlo {

// ---- 1: registration ------------------------------------------------------------

// contact and cookie are null for a first registration; a re-registration
// gives both (the texts record 2 handed out).
void build_rlb_registration(jovalin::Jovalin& out, const char* name, const char* contact,
                            const char* cookie);

struct RLBRegistration {
  bool has_name = false;
  std::string name;
  // ClaimId is a cookie parse_rlb_id takes and RLBID a contact whose id
  // parse_rlb_contact_id takes: the target asks for its old id back.
  bool reconnect = false;
  uint32_t id = 0;
  uint32_t cookie = 0;
};
void read_rlb_registration(const jovalin::Jovalin& record, RLBRegistration& out);

// ---- 2: registration reply -------------------------------------------------------

void build_rlb_registration_reply(jovalin::Jovalin& out, const std::string& contact,
                                  uint32_t cookie);
// True when RLBID is a contact with an id and ClaimId a cookie.
bool read_rlb_registration_reply(const jovalin::Jovalin& record, std::string& contact,
                                 uint32_t& cookie);

// What a target takes from a reply: true when RLBID is a string (contact
// set); has_cookie tells whether ClaimId was one too (cookie set).
bool read_rlb_registration_contact(const jovalin::Jovalin& record, std::string& contact,
                                   std::string& cookie, bool& has_cookie);

// ---- 3: request ----------------------------------------------------------------------

// my_address is null when the client has no address to be reached at.
void build_rlb_request(jovalin::Jovalin& out, const char* id_text, const char* connect_id,
                       const char* name, const char* my_address);

struct RLBRequest {
  bool has_name = false;
  std::string name;
  std::string id_text;
  std::string my_address;
  std::string connect_id;
  uint32_t id = 0;
};
enum class RLBRequestCheck {
  ok,
  // RLBID, MyAddress or ClaimId is missing or not a string.
  missing_attributes,
  // RLBID does not begin with a 32-bit id.
  invalid_id,
};
RLBRequestCheck check_rlb_request(const jovalin::Jovalin& record, RLBRequest& out);

// ---- 4: forwarded request ----------------------------------------------------------

// name is null when the server has no description of the client.
void build_rlb_forwarded_request(jovalin::Jovalin& out, const std::string& return_address,
                                 const std::string& connect_id, const char* name,
                                 uint32_t request_id);

struct RLBForwardedRequest {
  std::string my_address;
  std::string connect_id;
  std::string name;  // empty when absent
  std::string request_id_text;
};
// True when Command is 68 and MyAddress, ClaimId and RequestID are strings,
// RequestID an id.
bool read_rlb_forwarded_request(const jovalin::Jovalin& record, RLBForwardedRequest& out);

// ---- 5: hello on the reversed connection ---------------------------------------------

void build_rlb_hello(jovalin::Jovalin& out, const RLBForwardedRequest& request);
// True when ClaimId, RequestID and MyAddress are strings.
bool read_rlb_hello(const jovalin::Jovalin& record, RLBForwardedRequest& out);

// ---- 6: result -----------------------------------------------------------------------

// error is null on success.
void build_rlb_result(jovalin::Jovalin& out, const RLBForwardedRequest& request, bool success,
                      const char* error);

struct RLBResult {
  bool result = false;  // false when absent
  std::string error;    // empty when absent
  std::string request_id_text;
  std::string connect_id;
  bool request_id_valid = false;
  uint32_t request_id = 0;
};
// What the server takes from a record on a target connection that is not a
// heartbeat: absent attributes read as false and empty texts.
void read_rlb_result(const jovalin::Jovalin& record, RLBResult& out);

// ---- 7: reply to the client ----------------------------------------------------------

// error is null when the server has no text to give.
void build_rlb_reply(jovalin::Jovalin& out, bool success, const char* error);
// True when Result is a bool; has_error tells whether ErrorString came.
bool read_rlb_reply(const jovalin::Jovalin& record, bool& success, std::string& error,
                    bool& has_error);

// ---- 8: heartbeat --------------------------------------------------------------------

void build_rlb_heartbeat(jovalin::Jovalin& out);
// The int Command is ALIVE.
bool is_rlb_heartbeat(const jovalin::Jovalin& record);

}  // namespace quarlo
