/*
 * Reads a session's policy record once into plain members, so that resumed exchanges need not
 * evaluate its attributes again. The constructor does all the reading and keeps a reference to the
 * record, by which KeyCacheEntry::resumedPolicy() tells whether the view is still current.
 */
#include "quarlo_io/sessions/resumed_policy.h"

#include <utility>

#include "quarlo_io/security/sec_man.h"
#include "quarlo_utils/strings/string_list.h"

namespace quarlo {

ResumedPolicy::ResumedPolicy(std::shared_ptr<const jovalin::Jovalin> policy)
    : record(std::move(policy)) {
  // Reads go through record, since the policy parameter is empty after the move.
  const jovalin::Jovalin& r = *record;
  using Text = std::string ResumedPolicy::*;
  // Pairs each attribute with the member that receives it; another plain text attribute needs only
  // a row here.
  static const std::pair<const char*, Text> kTexts[] = {
      {"ServerCommandSock", &ResumedPolicy::server_command_sock},
      {"CryptoMethods", &ResumedPolicy::crypto_methods},
      {"User", &ResumedPolicy::user},
      {"AuthenticatedName", &ResumedPolicy::authenticated_name},
      {"AuthMethods", &ResumedPolicy::auth_methods},
      {"RemoteVersion", &ResumedPolicy::remote_version}};
  for (const auto& [name, text] : kTexts) r.ComputeAttrString(name, this->*text);
  // The flag tells a record without the attribute from one whose text is empty.
  limited = r.ComputeAttrString("LimitAuthorization", limit_authorization);
  if (limited) limit_levels = levelsOf(limit_authorization);
  r.ComputeAttrBoolExact("TriedAuthentication", tried_authentication);
  authentication = SecMan::featureActionOf(r, "Authentication");
  encryption = SecMan::featureActionOf(r, "Encryption");
  integrity = SecMan::featureActionOf(r, "Integrity");
  if (!remote_version.empty())
    peer_version = std::make_unique<VersionStamp>(remote_version.c_str());
}

// A limit of "READ,WRITE" gives "READ", then "WRITE".
std::vector<std::string> ResumedPolicy::levelsOf(const std::string& limit) {
  StringList entries(limit.c_str(), " ,");
  std::vector<std::string> levels;
  entries.rewind();
  while (const char* entry = entries.next()) levels.emplace_back(entry);
  return levels;
}

}  // namespace quarlo
