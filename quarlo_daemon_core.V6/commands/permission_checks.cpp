// The permission check with its log line and the check of remotely set
// configuration names.
#include <string>

#include "quarlo_daemon_core.V6/commands/command_dispatch.h"
#include "quarlo_daemon_core.V6/commands/command_dispatch_host.h"
#include "quarlo_io/security/permission_levels.h"
#include "quarlo_io/security/sec_man.h"
#include "quarlo_io/sockets/sock.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/logging/repeated_line.h"
#include "quarlo_utils/strings/MyString.h"
#include "quarlo_utils/strings/string_list.h"

namespace quarlo {

// Returns the result of checkAuthorization unchanged, so callers must compare it with 1: any other
// value is a refusal.
int CommandDispatch::VerifyPermission(const char* operation, PermissionLevel level,
                                      const quarlo_sockaddr& peer, const char* user,
                                      uint32_t log_flags) {
  MyString allow_reason;
  MyString deny_reason;
  // The reason for a grant is collected only when D_SECURITY is on, because a grant is not logged
  // otherwise; the reason for a refusal is always collected.
  const bool want_allow_reason = dprintf_category_enabled(D_SECURITY);
  const int granted = host_.getSecMan()->checkAuthorization(
      level, peer, user, want_allow_reason ? &allow_reason : nullptr, &deny_reason);
  if (granted != 1 || want_allow_reason) {
    char ip[48];
    const char* shown = peer.write_ip_text(ip, sizeof(ip), false);
    // A refusal is what any peer gets for each command it sends: kept to the
    // repeated-line limit, unless the caller logs it under a debug category.
    static RepeatedLine denied_line{1000, kPeerLineBurst};
    dprintf_repeated_if(
        granted != 1 && log_flags == D_ALWAYS, denied_line, log_flags,
        "PERMISSION %s to %s from host %s for %s, access level %s: reason: %s\n",
        granted == 1 ? "GRANTED" : "DENIED", user && *user ? user : "unauthenticated user",
        shown ? shown : "(unknown)", operation ? operation : "unspecified operation",
        permission_level_name(level), granted == 1 ? allow_reason.c_str() : deny_reason.c_str());
  }
  return granted;
}

// One level must pass every test for the name to be accepted: it has a settable list, the socket's
// limit allows it, the peer is authorized, and the list matches the name. Passing different tests
// at different levels is not enough.
bool CommandDispatch::checkRemoteConfigName(const char* name, Stream* stream) {
  // Null for a stream that is not a Sock; the loop then skips every level and the name is refused.
  Sock* sock = dynamic_cast<Sock*>(stream);
  for (int level = 1; level < kSettableLevels; ++level) {
    StringList* list = host_.settableAttributeList(level);
    if (!list || !sock) continue;
    const auto permission = static_cast<PermissionLevel>(level);
    if (!sock->permission_allowed_by_limit(permission_level_name(permission))) continue;
    const std::string operation = std::string("remote config ") + name;
    // Authorization comes before the name match, so a refusal at one level can be logged even
    // though a later level accepts the name.
    if (VerifyPermission(operation.c_str(), permission, sock->peer_address(), sock->full_user(),
                         D_ALWAYS) == 1 &&
        list->hasWildcardMatchNoCase(name)) {
      return true;
    }
  }
  const char* ip = stream ? stream->peer_ip_text() : nullptr;
  dprintf(D_ALWAYS, "WARNING: Someone at %s is trying to modify \"%s\"\n", ip ? ip : "(unknown)",
          name);
  dprintf(D_ALWAYS, "WARNING: Potential security problem, request refused\n");
  return false;
}

// Stops at the first refused name, so one bad name refuses the whole list. Null or empty text
// holds no names and returns true.
bool CommandDispatch::checkRemoteConfigNames(const char* names, Stream* stream) {
  const std::string text = names ? names : "";
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string name = text.substr(start, end - start);
    if (!checkRemoteConfigName(name.c_str(), stream)) return false;
    // Steps over the newline: for "A\nB" start goes 0, 2, 4, and 4 ends the loop. A trailing
    // newline adds no empty name, but a blank line in the middle is checked as one.
    start = end + 1;
  }
  return true;
}

}  // namespace quarlo
