// Granting and revoking a logon session's use of the interactive window
// station and desktop: the entries each object's list holds afterwards.
#include "quarlo_utils/accounts/access_desktop.h"

#include <gtest/gtest.h>

#include <vector>

#include "quarlo_platform/security/access_lists.h"

namespace {

using namespace quarlo;
using namespace quarlo_platform;

// The parts of an access entry the tests compare; the defaulted equality lets whole lists be
// compared in order.
struct Seen {
  Sid sid;
  uint8_t flags;
  uint32_t mask;
  bool operator==(const Seen&) const = default;
};

// Reads the list afresh from the object on each call, so the tests see what was stored there. An
// object without a list gives an empty vector; otherwise the loop ends at the first index that get
// refuses.
std::vector<Seen> entries_of(const char* name, bool desktop) {
  UserObject* object =
      desktop ? open_desktop(name, kReadControl) : open_window_station(name, kReadControl);
  SecurityDescriptor descriptor;
  EXPECT_TRUE(get_user_object_security(object, kDaclSecurityInformation, &descriptor));
  close_user_object(object);
  std::vector<Seen> seen;
  AccessEntry e;
  for (uint32_t i = 0; descriptor.has_dacl && descriptor.dacl.get(i, &e); ++i) {
    seen.push_back({e.sid, e.flags, e.mask});
  }
  return seen;
}
std::vector<Seen> station() { return entries_of("winsta0", false); }
std::vector<Seen> desktop() { return entries_of("default", true); }

// A logon_id of 0 gives a token without a logon session, which the refusal tests rely on.
Token session(uint64_t logon_id) {
  Token token;
  token.uid = 4321;
  token.gid = 4321;
  token.logon_id = logon_id;
  return token;
}

Sid logon_sid(uint64_t logon_id) {
  const Token token = session(logon_id);
  Sid sid;
  EXPECT_TRUE(logon_sid_of_token(&token, &sid));
  return sid;
}

class DesktopAccess : public ::testing::Test {
 protected:
  // The objects and the flags that record what was added outlive a single test, so both are reset
  // before each one.
  void SetUp() override {
    reset_user_objects_for_tests();
    reset_desktop_access_flags_for_tests();
  }
  // Another account's entry on both objects, which must keep its place.
  void add_other_entries() {
    for (bool is_desktop : {false, true}) {
      UserObject* object = is_desktop ? open_desktop("Default", kReadControl | kWriteDac)
                                      : open_window_station("WinSta0", kReadControl | kWriteDac);
      SecurityDescriptor descriptor;
      ASSERT_TRUE(get_user_object_security(object, kDaclSecurityInformation, &descriptor));
      AccessList list;
      // The new list needs room for the old bytes plus one allowed entry for everyone: 8 bytes of
      // header and mask and a 12-byte identifier make the 20.
      ASSERT_TRUE(list.initialize(descriptor.dacl.bytes_in_use() + 20, kAclRevision));
      AccessEntry e;
      // The old entries are copied first and in order, so the added one comes last.
      for (uint32_t i = 0; descriptor.dacl.get(i, &e); ++i) ASSERT_TRUE(list.append(e));
      ASSERT_TRUE(list.append_allowed(0, 0x1, Sid::everyone()));
      descriptor.dacl = list;
      ASSERT_TRUE(set_user_object_security(object, kDaclSecurityInformation, descriptor));
      close_user_object(object);
    }
  }
};

TEST_F(DesktopAccess, TheLogonIdentifierComesFromTheTokensGroups) {
  // The 64-bit identifier is split into its upper and lower halves, here 1 and 2, which become the
  // last two numbers of the text.
  const Sid sid = logon_sid(0x100000002ull);
  EXPECT_EQ(sid.text(), "S-1-5-5-1-2");
  const Token no_session = session(0);
  Sid none;
  EXPECT_FALSE(logon_sid_of_token(&no_session, &none));
  EXPECT_FALSE(logon_sid_of_token(nullptr, &none));
}

TEST_F(DesktopAccess, GrantsAppendAndOneRevokeRemovesThemAllInOrder) {
  // With another account's entry in place, the test can tell removing the session's entries from
  // emptying the list.
  add_other_entries();
  const std::vector<Seen> station_before = station();
  const std::vector<Seen> desktop_before = desktop();
  const Token user = session(77);
  const Sid sid = logon_sid(77);

  ASSERT_EQ(grant_interactive_desktop_access(&user), 0);
  // A second grant is not merged with the first: each adds two entries to the window station and
  // one to the desktop.
  ASSERT_EQ(grant_interactive_desktop_access(&user), 0);
  std::vector<Seen> station_wanted = station_before;
  std::vector<Seen> desktop_wanted = desktop_before;
  for (int twice = 0; twice < 2; ++twice) {
    station_wanted.push_back({sid, 0x0B, 0xF0000000});
    station_wanted.push_back({sid, 0x04, 0xF037F});
    desktop_wanted.push_back({sid, 0x00, 0xF01FF});
  }
  EXPECT_EQ(station(), station_wanted);
  EXPECT_EQ(desktop(), desktop_wanted);

  // One call must remove four entries from the window station and two from the desktop, leaving
  // the others in their old order.
  ASSERT_EQ(revoke_interactive_desktop_access(&user), 0);
  EXPECT_EQ(station(), station_before);
  EXPECT_EQ(desktop(), desktop_before);
}

TEST_F(DesktopAccess, ATokenWithoutALogonSessionChangesNothing) {
  const std::vector<Seen> station_before = station();
  const Token no_session = session(0);
  // Both calls return 13 before touching either object, so the list stays as it was and the flag
  // stays unset.
  EXPECT_EQ(grant_interactive_desktop_access(&no_session), 13);
  EXPECT_EQ(revoke_interactive_desktop_access(&no_session), 13);
  EXPECT_EQ(station(), station_before);
  EXPECT_FALSE(window_station_entries_added());
}

TEST_F(DesktopAccess, AFailureAtTheDesktopKeepsTheWindowStationEntries) {
  const Token user = session(90);
  // The failure applies to the next security call on the desktop. The window station is handled
  // first, so its part is already done by then.
  fail_next_user_object_security_call_for_tests("default");
  EXPECT_EQ(grant_interactive_desktop_access(&user), 13);
  EXPECT_TRUE(window_station_entries_added());
  EXPECT_FALSE(desktop_entry_added());
  // Two entries were added to the one already there; the desktop still has just its first. Nothing
  // is rolled back, and the flags tell which half was done.
  EXPECT_EQ(station().size(), 3u);
  EXPECT_EQ(desktop().size(), 1u);
}

TEST_F(DesktopAccess, ARevokeAfterAFailureAtTheWindowStationLeavesTheDesktop) {
  const Token user = session(91);
  // The desktop holds an entry for the session that this process never added.
  UserObject* object = open_desktop("default", kReadControl | kWriteDac);
  ASSERT_TRUE(add_ace_to_desktop(object, logon_sid(91)));
  close_user_object(object);
  // Clears whatever the direct call recorded, so the entry looks like one this process did not
  // add.
  reset_desktop_access_flags_for_tests();
  const std::vector<Seen> desktop_before = desktop();

  // The grant stops at the window station and never reaches the desktop, so neither flag is set.
  fail_next_user_object_security_call_for_tests("winsta0");
  EXPECT_EQ(grant_interactive_desktop_access(&user), 13);
  // Revoking follows the flags, not a search for the session's identifier: it reports success, and
  // the matching desktop entry stays.
  EXPECT_EQ(revoke_interactive_desktop_access(&user), 0);
  EXPECT_EQ(desktop(), desktop_before);
}

TEST_F(DesktopAccess, AnObjectWithoutAListGetsRoomForTheHeader) {
  UserObject* object = open_desktop("default", kReadControl | kWriteDac);
  // A descriptor left at its defaults has no list, and storing it takes away the one the desktop
  // had.
  SecurityDescriptor no_list;
  ASSERT_TRUE(set_user_object_security(object, kDaclSecurityInformation, no_list));
  // There is no old list to take a size from, so the space for the header has to be counted as
  // well as that for the entry.
  EXPECT_TRUE(add_ace_to_desktop(object, logon_sid(5)));
  close_user_object(object);
  const std::vector<Seen> wanted = {{logon_sid(5), 0x00, 0xF01FF}};
  EXPECT_EQ(desktop(), wanted);
}

}  // namespace
