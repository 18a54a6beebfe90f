/*
 * Turns the claim ids of the private inheritance text into sessions in the process-wide cache and
 * opens permission holes for the identities behind them. The parent's session is established as
 * soon as its item is met, while a family claim is only stored in the caller's FamilySessionClaim.
 * establish_family_session works on that claim, so the items have to be run before it; an empty
 * claim makes it create a fresh one. In both cases this daemon's own version is recorded as the
 * remote version in the cached policy.
 */
#include "quarlo_daemon_core.V6/inheritance/inherited_sessions.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "quarlo_io/crypto/crypt_key_utils.h"
#include "quarlo_io/security/ip_verify.h"
#include "quarlo_io/security/permission_levels.h"
#include "quarlo_io/security/sec_man.h"
#include "quarlo_io/security/security_attrs.h"
#include "quarlo_io/sessions/claim_id_parser.h"
#include "quarlo_io/sessions/key_cache.h"
#include "quarlo_utils/errors/except.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/strings/MyString.h"
#include "quarlo_utils/version/version_stamp.h"

namespace quarlo {

namespace {

constexpr const char kSessionKeyPrefix[] = "SessionKey:";
constexpr const char kFamilySessionKeyPrefix[] = "FamilySessionKey:";

// A word shorter than the prefix simply compares unequal, so no length check is needed.
bool starts_with(const std::string& word, const char* prefix) {
  return word.compare(0, strlen(prefix), prefix) == 0;
}

// A claim id a session can be made from: it names a session and carries
// its attributes. The text is a secret and never logged.
bool usable_claim(const ClaimIdParser& claim, const char* what) {
  const char* id = claim.secSessionId();
  if (claim.secSessionInfo() && id && *id) return true;
  dprintf(D_ALWAYS,
          "Ignoring inherited %s: its claim id has no session information, so it names no "
          "session.\n",
          what);
  return false;
}

// Holes are keyed by identity, so this has to be the same identity the session was established
// with.
void punch_holes(const char* identity, std::initializer_list<PermissionLevel> levels) {
  IpVerify* verify = SecMan::ipVerifyInstance();
  const MyString id(identity);
  for (PermissionLevel level : levels) verify->PunchHole(level, id);
}

// The parent's session for this child, made again from its claim id.
void recreate_parent_session(const std::string& claim_text, const char* parent_address) {
  dprintf(D_DAEMONCORE, "Removing session key.\n");
  const ClaimIdParser claim(claim_text.c_str());
  if (!usable_claim(claim, "session key")) return;
  if (!SecMan::EstablishNonNegotiatedSession(DAEMON, claim.secSessionId(), claim.secSessionKey(),
                                             claim.secSessionInfo(), "FAMILY", kParentIdentity,
                                             parent_address, 0, nullptr)) {
    dprintf(D_ALWAYS, "Error: Failed to recreate security session in child daemon.\n");
  }
  // The session was set up without negotiation, so no exchange supplied the peer's version. An
  // entry that cannot be found is only logged here, whereas the family session treats it as fatal.
  KeyCacheEntry* entry = nullptr;
  if (SecMan::sessionCache()->findById(claim.secSessionId(), entry) && entry->policyRecord()) {
    entry->policyAd()->InsertString(ATTR_SEC_REMOTE_VERSION, own_version_string());
  } else {
    dprintf(D_ALWAYS,
            "Inherited security session %s is not in the session cache; its remote version is "
            "not set.\n",
            claim.secSessionId());
  }
  punch_holes(kParentIdentity, {ADMINISTRATOR, DAEMON, CLIENT});
}

}  // namespace

void inherit_private_items(const std::vector<std::string>& words, const char* parent_address,
                           bool use_family_session, FamilySessionClaim& family) {
  for (const std::string& word : words) {
    if (starts_with(word, kSessionKeyPrefix)) {
      recreate_parent_session(word.substr(strlen(kSessionKeyPrefix)), parent_address);
    } else if (starts_with(word, kFamilySessionKeyPrefix)) {
      if (!use_family_session) {
        dprintf(D_DAEMONCORE, "Ignoring inherited family security session\n");
        continue;
      }
      dprintf(D_DAEMONCORE, "Inheriting family security session.\n");
      // The prefix has matched, so the offset stays inside the word; at worst it points at the
      // terminator and the claim is empty.
      const ClaimIdParser claim(word.c_str() + strlen(kFamilySessionKeyPrefix));
      if (!usable_claim(claim, "family security session")) continue;
      // The fields are copied because claim ends with this iteration. A later usable item replaces
      // all three together; an unusable one has already been skipped and leaves the earlier claim
      // whole.
      family.id = claim.secSessionId();
      family.key = claim.secSessionKey();
      family.info = claim.secSessionInfo();
    }
  }
}

// If either key cannot be made the process ends, so no half-filled claim is returned. info stays
// empty, which establish_family_session passes on as null.
FamilySessionClaim fresh_family_session() {
  FamilySessionClaim fresh;
  char* id = crypt_random_hex_key(24);
  char* key = crypt_random_hex_key(24);
  if (!id || !key) EXCEPT("Failed to make random keys for the family security session");
  fresh.id = std::string("family:") + id;
  fresh.key = key;
  // The copy into fresh.key has to come before the buffer is overwritten.
  std::memset(key, 0, strlen(key));
  std::free(id);
  std::free(key);
  return fresh;
}

// The flag governs creation only: an id already present is established even when it is false.
// inherit_private_items leaves family untouched under a false flag, so giving both calls the same
// flag and an empty claim ends in the early return.
bool establish_family_session(FamilySessionClaim& family, bool use_family_session) {
  if (family.id.empty() && use_family_session) {
    dprintf(D_DAEMONCORE, "Creating family security session.\n");
    family = fresh_family_session();
  } else if (!use_family_session) {
    dprintf(D_DAEMONCORE, "Not creating family security session\n");
  }
  if (family.id.empty()) return false;

  // No peer address is given, since the session is shared by the family and not tied to one
  // daemon.
  if (!SecMan::EstablishNonNegotiatedSession(DAEMON, family.id.c_str(), family.key.c_str(),
                                             family.info.empty() ? nullptr : family.info.c_str(),
                                             "FAMILY", kFamilyIdentity, nullptr, 0, nullptr)) {
    dprintf(D_ALWAYS, "ERROR: Failed to create family security session.\n");
    // Emptied so that the caller cannot go on to use the id of a session that does not exist.
    family = FamilySessionClaim();
    return false;
  }
  KeyCacheEntry* entry = nullptr;
  const bool rc = SecMan::sessionCache()->findById(family.id.c_str(), entry);
  // Establishing has just succeeded, so a missing entry or policy means the cache is broken, and
  // the process stops.
  if (!(rc && entry && entry->policyRecord())) {
    EXCEPT("Assertion ERROR on (%s)", "rc && entry && entry->policy()");
  }
  entry->policyAd()->InsertString(ATTR_SEC_REMOTE_VERSION, own_version_string());
  // The family gets the parent's three levels and also the advertise and negotiator ones.
  punch_holes(kFamilyIdentity, {ADMINISTRATOR, DAEMON, ADVERTISE_MASTER, ADVERTISE_SCHEDD,
                                ADVERTISE_STARTD, NEGOTIATOR, CLIENT});
  return true;
}

}  // namespace quarlo
