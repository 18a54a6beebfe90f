// The remaining administrative commands (the permission probes, the
// reconfiguration, dropping a session, the instance id) and the daemon
// main's small services: the cookie and its refresh.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "quarlo_daemon_core.V6/administration/admin_commands.h"
#include "quarlo_daemon_core.V6/administration/admin_replies.h"
#include "quarlo_daemon_core.V6/administration/admin_request_texts.h"
#include "quarlo_daemon_core.V6/loop/daemon_core.h"
#include "quarlo_io/crypto/crypt_key_utils.h"
#include "quarlo_io/security/sec_man.h"
#include "quarlo_utils/errors/except.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/logging/repeated_line.h"

namespace quarlo {

namespace {

// Each byte becomes two hex digits, so the instance id is 16 characters long.
constexpr int kInstanceIdBytes = 8;
// 127 characters and the NUL.
constexpr int kCookieLength = 128;

// One text for the whole process, created at the first call and shared by the query handler, which
// fills it, and daemon_instance_id, which only reads it.
std::string& instance_id_text() {
  static std::string id;
  return id;
}

}  // namespace

// Empty until the first instance query has been handled; reading it here does not generate an id.
const std::string& daemon_instance_id() { return instance_id_text(); }

int handle_nop(int, Stream* stream) {
  return read_empty_request(stream, "handle_nop", D_FULLDEBUG) ? 1 : 0;
}

// The request is consumed before the choice between now and later. When the core delays
// reconfigurations, only the pending flag is set and the command still counts as handled.
int handle_reconfig(int, Stream* stream) {
  if (!read_empty_request(stream, "handle_reconfig", D_ALWAYS)) return 0;
  DaemonCore* core = DaemonCore::current();
  if (core && core->delaysReconfig()) {
    dprintf(D_FULLDEBUG, "Delaying reconfig.\n");
    core->setReconfigPending(true);
    return 1;
  }
  administration_hooks().reconfigure();
  return 1;
}

int handle_invalidate_key(int, Stream* stream) {
  std::string text;
  stream->decode();
  if (!stream->code(text)) {
    // Each message in this handler has its own static counter, so a flood of one kind does not use
    // up the allowance of another.
    static RepeatedLine no_key_id{1000, kPeerLineBurst};
    dprintf_repeated(no_key_id, D_ALWAYS, "DC_INVALIDATE_KEY: unable to receive key id!.\n");
    return 0;
  }
  if (!stream->end_of_message()) {
    static RepeatedLine no_key_id_end{1000, kPeerLineBurst};
    dprintf_repeated(no_key_id_end, D_ALWAYS,
                     "DC_INVALIDATE_KEY: unable to receive EOM on key %s.\n",
                     text.substr(0, text.find('\n')).c_str());
    return 0;
  }
  InvalidateKeyRequest request;
  if (!parse_invalidate_key_request(text, request)) {
    static RepeatedLine unparseable_request{1000, kPeerLineBurst};
    dprintf_repeated(unparseable_request, D_ALWAYS, "DC_INVALIDATE_KEY: got unparseable jovalin\n");
    return 0;
  }
  DaemonCore* core = DaemonCore::current();
  // The test for an empty family session id matters: without it, a request with an empty key id
  // would equal an unset family id and be refused as the family session.
  if (core && !core->familySessionId.empty() && request.key_id == core->familySessionId) {
    dprintf(D_FULLDEBUG, "DC_INVALIDATE_KEY: Refusing to invalidate family session\n");
    if (!request.connect_sinful.empty()) {
      static RepeatedLine family_refusal{1000, kPeerLineBurst};
      // The advice is printed only when the repeated line itself was let through, so it never
      // stands alone in the log. The refusal below is recorded either way.
      if (dprintf_repeated(family_refusal, D_ALWAYS,
                           "DC_INVALIDATE_KEY: The daemon at %s says it's not in the same family "
                           "of Quarlo daemon processes as me.\n",
                           request.connect_sinful.c_str())) {
        dprintf(D_ALWAYS,
                "  If that is in error, you may need to change how the configuration parameter "
                "SEC_USE_FAMILY_SESSION is set.\n");
      }
      SecMan::addFamilyRefusal(request.connect_sinful, "DC_INVALIDATE_KEY");
    }
    return 0;
  }
  return SecMan::invalidateSession(request.key_id.c_str()) ? 1 : 0;
}

int handle_dc_query_instance(int, Stream* stream) {
  if (!read_empty_request(stream, "handle_dc_query_instance", D_FULLDEBUG)) return 0;
  // The id is made at the first query and kept, so later queries in this process get the same
  // answer.
  std::string& id = instance_id_text();
  if (id.empty()) {
    unsigned char* bytes = crypt_random_key(kInstanceIdBytes);
    ASSERT(bytes);
    char hex[3];
    for (int i = 0; i < kInstanceIdBytes; ++i) {
      // The width of two keeps leading zeros: the byte 10 gives "0a", not "a". Without it the
      // length of the id would vary. The buffer holds two digits and the NUL.
      std::snprintf(hex, sizeof hex, "%02x", bytes[i]);
      id += hex;
    }
    std::free(bytes);
  }
  // Exactly the characters: no terminator, no length.
  stream->encode();
  if (stream->emit_bytes(id.data(), static_cast<int>(id.size())) != static_cast<int>(id.size()) ||
      !stream->end_of_message()) {
    dprintf(D_FULLDEBUG, "handle_dc_query_instance: failed to send instance value\n");
  }
  return 1;
}

// Builds a new cookie of 127 random hex digits and installs it through dc_set_cookie.
void handle_cookie_refresh() {
  static constexpr char kAlphabet[] = "0123456789ABCDEF";
  unsigned char* random = crypt_random_key(kCookieLength - 1);
  if (!random) {
    // The cookie lets a command skip the handshake: never one that could
    // be guessed. The current one stays.
    dprintf(D_ALWAYS, "DaemonCore: no random bytes for a new cookie; keeping the current one\n");
    return;
  }
  unsigned char cookie[kCookieLength];
  for (int i = 0; i < kCookieLength - 1; ++i) {
    // The remainder selects one of 16 digits and never the alphabet's own NUL: a byte of 183 gives
    // 7, the digit "7". Since 16 divides 256 evenly, evenly spread bytes give evenly spread
    // digits, four random bits in each.
    cookie[i] = static_cast<unsigned char>(kAlphabet[random[i] % 16]);
  }
  // The terminator is counted in the length handed over, so the cookie is 128 bytes in all.
  cookie[kCookieLength - 1] = 0;
  std::free(random);
  dc_set_cookie(kCookieLength, cookie);
}

// Returns false when there is no daemon core to hold the cookie.
bool dc_set_cookie(int length, const unsigned char* bytes) {
  DaemonCore* core = DaemonCore::current();
  return core ? core->setCookie(length, bytes) : false;
}

}  // namespace quarlo
