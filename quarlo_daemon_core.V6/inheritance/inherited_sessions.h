// The security sessions a child daemon takes over from its parent: the one
// the parent made for this child (SessionKey items), and the family
// session every daemon of the family shares (FamilySessionKey, or a fresh
// one when none was handed down). Free functions over the process's session
// cache, so that they run without a daemon core too.
#pragma once

#include <string>
#include <vector>

namespace quarlo {

// The peer identities of a daemon family's sessions.
inline constexpr const char kParentIdentity[] = "quarlo@parent";
inline constexpr const char kFamilyIdentity[] = "quarlo@family";

// The family session as the private text handed it down, or as made here.
struct FamilySessionClaim {
  std::string id;
  std::string key;
  std::string info;  // the exported attributes; empty for a fresh session
};

// Runs the private text's items in order. Each "SessionKey:" item
// re-creates the parent's session at DAEMON level for "quarlo@parent" at
// parent_address (null: none) and opens that identity's holes; the last
// usable "FamilySessionKey:" item goes into family unless
// use_family_session is false. An item whose claim id has no session
// information or no session id is logged and skipped. Other words are
// ignored.
void inherit_private_items(const std::vector<std::string>& words, const char* parent_address,
                           bool use_family_session, FamilySessionClaim& family);

// Establishes the family session: the inherited one, or a fresh random one
// when family.id is empty and use_family_session holds; opens the holes of
// "quarlo@family". False (family emptied) when there is none or it could
// not be made.
bool establish_family_session(FamilySessionClaim& family, bool use_family_session);

// "family:" and 48 random lower-case hex characters; the key is another 48.
FamilySessionClaim fresh_family_session();

}  // namespace quarlo
