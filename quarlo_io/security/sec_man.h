// SecMan, the security manager: per permission level, what security a
// connection needs (negotiation, authentication, encryption, integrity),
// with which methods and ciphers and for how long, written as a policy
// record; the reconciliation of a client's and a server's records into the
// negotiated one; and the forwarding of authorization to the process's
// IpVerify.
//
// Settings are knobs formed from a level name ("SEC_%s_AUTHENTICATION")
// and looked up along the level's configuration fall-back chain.
//
// Most state is process-wide and used from the main thread only: the
// IpVerify (made by the first SecMan constructed, never deleted), the
// parent daemon's unique id, the per-level method overrides and the resume
// attribute set. A SecMan itself holds only its cached policy record; a
// copy is independent.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "jovalin/expressions/jovalin.h"
#include "jovalin/support/case_blind_names.h"
#include "quarlo_io/security/permission_levels.h"
#include "quarlo_utils/containers/HashTable.h"
#include "quarlo_utils/strings/MyString.h"

namespace quarlo {

class CryptKey;
class ErrorStack;
class IpVerify;
class KeyCache;
class KeyCacheEntry;
class Sock;
class quarlo_sockaddr;
struct StartCommandRequest;
class SecManStartCommand;
template <typename T>
class classy_counted_ptr;
enum StartCommandResult : int;

// How strongly one end wants a feature; read back from the first letter of
// its name.
enum SecRequirement : int {
  SEC_REQ_UNDEFINED = 0,
  SEC_REQ_INVALID = 1,
  SEC_REQ_NEVER = 2,
  SEC_REQ_OPTIONAL = 3,
  SEC_REQ_PREFERRED = 4,
  SEC_REQ_REQUIRED = 5,
};

// The outcome of a negotiation for one feature.
enum SecAction : int {
  SEC_ACT_UNDEFINED = 0,
  SEC_ACT_INVALID = 1,
  SEC_ACT_FAIL = 2,
  SEC_ACT_YES = 3,
  SEC_ACT_NO = 4,
};

// The names, one fixed 10-byte row per value.
extern const char sec_requirement_names[6][10];
extern const char sec_action_names[5][10];
// The name of a value; a value outside the table reads as "INVALID".
const char* sec_requirement_name(int requirement);
const char* sec_action_name(int action);
// By the first letter, upper-cased: F N never, O optional, P preferred,
// R T Y required; anything else (or an empty text) invalid; NULL undefined.
SecRequirement sec_requirement_from_text(const char* text);
// F fail, Y yes, N no; anything else invalid; NULL undefined.
SecAction sec_action_from_text(const char* text);

// Authentication method bits.
enum AuthMethodBit : int {
  AUTH_METHOD_CLAIMTOBE = 2,
  AUTH_METHOD_FS = 4,
  AUTH_METHOD_FS_REMOTE = 8,
  AUTH_METHOD_NTSSPI = 16,
  AUTH_METHOD_GSI = 32,
  AUTH_METHOD_KERBEROS = 64,
  AUTH_METHOD_ANONYMOUS = 128,
  AUTH_METHOD_SSL = 256,
  AUTH_METHOD_PASSWORD = 512,
  AUTH_METHOD_MUNGE = 1024,
  AUTH_METHOD_TOKEN = 2048,
  AUTH_METHOD_SCITOKENS = 4096,
};

// The name of a cipher protocol: "BLOWFISH", "3DES", "AES"; "" for any
// other number.
const char* crypto_protocol_name(int protocol);

class SecMan {
 public:
  SecMan();
  SecMan(const SecMan& other) = default;
  SecMan& operator=(const SecMan& other) = default;
  ~SecMan() = default;

  // ---- levels and actions

  // UNDEFINED when the record has no string value for the attribute.
  static SecRequirement requirementLevelOf(const jovalin::Jovalin& record, const char* attr);
  static SecAction featureActionOf(const jovalin::Jovalin& record, const char* attr);
  // YES for PREFERRED and REQUIRED, NO otherwise.
  static SecAction negotiationAction(SecRequirement requirement);
  // false for REQUIRED and NEVER.
  static bool isNegotiable(SecRequirement requirement);

  // ---- knobs along a level's fall-back chain

  // For each level L of the chain: with a suffix, the format filled with
  // L's name followed by "_" and the suffix; then without. probe is asked
  // about each name and ends the walk by answering true; the name it
  // accepted is appended to found_name (as a "," list item). The format
  // holds one "%s" for the level name ("%%" is a '%').
  static bool lookupSecurityKnob(const char* format, PermissionLevel level, MyString* found_name,
                                 const char* suffix,
                                 const std::function<bool(const char* knob)>& probe);
  // The first value found (malloc'd, the caller frees it), or NULL.
  static char* securityKnobString(const char* format, PermissionLevel level,
                                  MyString* found_name = nullptr, const char* suffix = nullptr);
  // true with *value set when a knob was found.
  static bool securityKnobInt(const char* format, PermissionLevel level, int* value,
                              MyString* found_name = nullptr, const char* suffix = nullptr);
  // The knob's requirement; the default when unset; a value that is not a
  // requirement ends the process.
  // setting: read by requirementSetting
  static SecRequirement requirementSetting(const char* format, PermissionLevel level,
                                           SecRequirement default_value);

  // ---- policy records

  // The level's requirements for each feature as its policy record is
  // built from them: read from the configuration (authentication REQUIRED
  // when forced, all NEVER for the raw protocol), then raised and lowered
  // by their dependencies. false when they contradict each other.
  struct Requirements {
    SecRequirement authentication;
    SecRequirement encryption;
    SecRequirement integrity;
    SecRequirement negotiation;
  };
  static bool resolveRequirements(PermissionLevel level, bool raw_protocol,
                                  bool force_authentication, Requirements& requirements);
  // The level's method lists as a start or a reconfiguration's trial reads
  // them. A configured list that names no method this build can use, where
  // the level requires what the list is for (authentication; encryption or
  // integrity for the ciphers), ends the process through a fatal error
  // naming the setting: every command at that level would be refused. Names
  // the build does not know beside ones it does go to `unknown`, one line
  // each (the setting, its value and the names), for the caller to log.
  static void checkMethodSettings(PermissionLevel level, std::vector<std::string>& unknown);

  // Writes this process's policy for the level into record (not emptied
  // first). false, after the reason is logged, when the settings cannot
  // be met. A null record is fatal.
  static bool FillInSecurityPolicyAd(PermissionLevel level, jovalin::Jovalin* record,
                                     bool raw_protocol, bool use_tmp_session,
                                     bool force_authentication);
  // The policy record built for these arguments, rebuilt when one of them
  // changes or the configuration was reloaded since (reloadConfig); *record
  // points into this SecMan when the result is true.
  bool CachedSecurityPolicyAd(PermissionLevel level, jovalin::Jovalin*& record, bool raw_protocol,
                              bool use_tmp_session, bool force_authentication);
  // The negotiated record (the caller owns it), or null when one feature
  // cannot be agreed or an evaluation of either record ended at the
  // evaluator's bound.
  static jovalin::Jovalin* ReconcileSecurityPolicyAds(const jovalin::Jovalin& client,
                                                      const jovalin::Jovalin& server);
  // "TrustDomain" from TRUST_DOMAIN, and the token method's metadata when
  // "AuthMethods" names it.
  static void addAuthenticationMetadata(jovalin::Jovalin& record);

  // ---- method and cipher lists

  static std::string authMethodsFor(PermissionLevel level);
  static std::string defaultAuthMethods(PermissionLevel level);
  static std::string filterAuthMethods(PermissionLevel level, const char* list);
  static int authMethodBit(const char* name);
  static int authMethodMask(const char* list);
  // The level's override, "" when it has none.
  static std::string tagAuthMethodsFor(PermissionLevel level);
  static void setTagAuthMethods(PermissionLevel level, const std::vector<std::string>& names);
  // Forgets every override (the session tag changed).
  static void clearTagAuthMethods();

  static std::string defaultCryptoMethods() { return "AES,BLOWFISH,3DES"; }
  static std::string filterCryptoMethods(const char* list);
  // The first known cipher of the list.
  static int cryptoProtocolFromList(const char* list);
  // The first older cipher of the list, else "AES" when it names AES, else "".
  static std::string cryptoMethodFromList(const char* list);
  // The names both lists hold, in the second (server's) list's order.
  static std::string intersectMethodLists(const char* client_list, const char* server_list);

  // ---- commands

  // Runs the client's half of the security handshake for one command
  // (sec_man_start_command.h).
  StartCommandResult startCommand(const StartCommandRequest& request);

  // ---- forwarding

  // 1 allowed, 0 denied, by the process's IpVerify.
  int checkAuthorization(PermissionLevel level, const quarlo_sockaddr& peer, const char* user,
                         MyString* allow_reason, MyString* deny_reason);
  // SEC_%s_AUTHENTICATION_TIMEOUT along the chain; -1 when unset.
  static int authenticationTimeoutFor(PermissionLevel level);
  // Runs the socket's one authentication, blocking, with the level's
  // methods and time-out: 1 authenticated, 0 failed (the reasons pushed on
  // errors). The second form also takes the session key the server sends.
  // A null socket ends the process.
  static int authenticateForPermission(Sock* s, PermissionLevel level, ErrorStack* errors);
  static int authenticateForPermissionWithKey(Sock* s, CryptKey*& key, PermissionLevel level,
                                              ErrorStack* errors);
  // The authorization tables, the certificate map and every SecMan's cached
  // policy record are read again when next used; nothing is read now.
  static void reloadConfig();

  // The parent daemon's unique id: read once from the environment, then
  // what storeParentUniqueId stored; NULL when none.
  static const char* parentUniqueId();
  // Replaces the stored id; false (none kept) for NULL or "".
  static bool storeParentUniqueId(const char* text);

  static IpVerify* ipVerifyInstance();
  // The request attributes sent when a cached session is resumed.
  static const jovalin::NameSet& resumeAttributes();
  // UDP commands that are making their session over TCP, by command-map
  // key; other commands to the same key wait for them.
  static HashTable<MyString, classy_counted_ptr<SecManStartCommand>> tcp_auth_in_progress;

  // ---- security sessions
  //
  // Sessions live in key caches kept per session tag (the empty tag is the
  // default cache); the current tag's cache is the one every call below
  // uses, except the purge, which sweeps them all. The command map names
  // the session a client uses for a command to an address: its keys are
  // "{tag,address,<command>}" while a tag is set, else "{address,<command>}".

  // Makes the tag's cache current; a real change of tag also forgets the
  // token owner and the per-level method overrides.
  static void switchSessionCache(const std::string& tag);
  static const std::string& sessionTag();
  static KeyCache* sessionCache();
  // The identity whose tokens the token method uses; empty for the process.
  static const std::string& tokenOwner();
  static void setTokenOwner(const std::string& owner);
  static HashTable<MyString, MyString>& commandMap();
  // Peers that refused this daemon's family session: it is not offered to
  // them again.
  static const std::set<std::string>& familyRefusals();
  // Records a refusal. A peer can name any address, so the set is bounded:
  // at most kMaxFamilyRefusals addresses of at most kMaxFamilyRefusalBytes
  // each; false for one not recorded (the family session is then offered
  // to it again, and refused again), which is logged, led by `who`.
  static bool addFamilyRefusal(const std::string& address, const char* who = "SECMAN");
  static constexpr size_t kMaxFamilyRefusals = 1024;
  static constexpr size_t kMaxFamilyRefusalBytes = 1024;
  // "host:pid:time", made on the first call and fixed from then on.
  static const char* processUniqueId();

  // The session when cached and not expired; an expired one is removed.
  static bool lookupNonExpiredSession(const char* session_id, KeyCacheEntry*& entry);
  // Removes a session and its command keys; the daemon family's session
  // keeps itself (only its command keys go). Always true.
  static bool invalidateSession(const char* session_id);
  // Removes the "{address,<command>}" keys of the session's ValidCommands.
  static void removeCommandMappings(const KeyCacheEntry* entry);
  static void dropSessionsOfHost(const char* address);
  static void dropSessionsOfProcess(const char* parent_unique_id, int pid);
  // Invalidates every expired session of every cache.
  static void purgeExpiredSessions();
  // Empties the current cache and the command map.
  static void forgetAllSessions();

  // Appends "[Name=value;...]" of the session's shareable attributes to out.
  static bool ExportSecSessionInfo(const char* session_id, MyString& out);
  // Takes an exported text into policy; nothing changes unless all of it
  // parses. A null or empty text imports nothing and succeeds.
  static bool ImportSecSessionInfo(const char* session_info, jovalin::Jovalin& policy);
  // A session made by agreement: both ends derive the same keys from the
  // private key text. peer_address may be null; duration 0 means none
  // unless the exported info sets "SessionExpires".
  static bool EstablishNonNegotiatedSession(PermissionLevel level, const char* sesid,
                                            const char* private_key, const char* exported_info,
                                            const char* auth_method, const char* peer_identity,
                                            const char* peer_address, int duration,
                                            const jovalin::Jovalin* policy_input);
  static bool SetSessionExpiration(const char* session_id, int64_t expiration);
  static void SetSessionLingerFlag(const char* session_id);
  // The session's identity attributes (proxy, token, pool) copied into record.
  static bool getSessionPolicy(const char* session_id, jovalin::Jovalin& record);
  static bool getSessionStringAttribute(const char* session_id, const char* name, std::string& out);
  // Logs the key's first bytes when SEC_DEBUG_PRINT_KEYS is true.
  static void debugPrintKey(uint32_t flags, const CryptKey* key);
  // Inserts a clone of the source's expression; false when it has none.
  static bool copyPolicyAttribute(jovalin::Jovalin& target, const jovalin::Jovalin& source,
                                  const char* name);
  static bool copyPolicyAttributeAs(jovalin::Jovalin& target, const char* target_name,
                                    const jovalin::Jovalin& source, const char* source_name);

  // ---- test resets of the process-wide state
  // Every cache, tag, map and set of the sessions back to their start.
  static void resetSessionsForTests();
  static void resetIpVerifyForTests();
  static void resetParentUniqueIdForTests();
  static void resetResumeAttributesForTests();

 private:
  // ReconcileSecurityPolicyAds's work, before it looks for evaluations cut
  // short.
  static jovalin::Jovalin* reconcilePolicies(const jovalin::Jovalin& client,
                                             const jovalin::Jovalin& server);
  // Every SecMan's cached policy record is stale once this moves on.
  static void forgetCachedPolicies();
  int cached_level_ = 15;
  uint64_t cached_generation_ = 0;
  bool cached_raw_protocol_ = false;
  bool cached_use_tmp_session_ = false;
  bool cached_force_authentication_ = false;
  jovalin::Jovalin cached_policy_;
  bool cached_result_ = true;
};

}  // namespace quarlo
