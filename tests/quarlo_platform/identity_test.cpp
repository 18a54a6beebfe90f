/*
 * Covers the parts of the identity code that need no test accounts: looking up users and the host
 * name, converting security identifiers between text and bytes, and the last-error value with its
 * mapping from errno. Lookups are checked against what the host itself reports, and the
 * conversions run from tables of accepted and refused forms.
 */
#include "quarlo_platform/identity/identity.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <vector>

#include "quarlo_platform/identity/last_error.h"

namespace {

using namespace quarlo_platform;

TEST(IdentityNames, UsersAreFoundByIdAndByNameBothWays) {
  UserAccount root;
  ASSERT_TRUE(user_by_id(0, &root));
  EXPECT_EQ(root.name, "root");
  EXPECT_EQ(root.uid, 0u);

  UserAccount again;
  ASSERT_TRUE(user_by_name(root.name.c_str(), &again));
  EXPECT_EQ(again.uid, root.uid);
  EXPECT_EQ(again.gid, root.gid);
  EXPECT_EQ(again.home, root.home);

  UserAccount me;
  ASSERT_TRUE(user_by_id(thread_effective_uid(), &me));
  EXPECT_EQ(me.uid, static_cast<uint32_t>(geteuid()));
}

TEST(IdentityNames, UnknownUsersAreNotFoundWithoutAnError) {
  UserAccount account;
  // Set to a stale error first, so the zero below proves that the lookup clears errno when the
  // user simply does not exist.
  errno = EINVAL;
  EXPECT_FALSE(user_by_name("no-such-user-quarlo", &account));
  EXPECT_EQ(errno, 0);
  EXPECT_FALSE(user_by_name("", &account));
  EXPECT_FALSE(user_by_name(nullptr, &account));
  // This id does not fit a signed 32-bit integer, so it also passes a large unsigned value through
  // the lookup.
  EXPECT_FALSE(user_by_id(4000000000u, &account));
}

TEST(IdentityNames, HostNameIsTheKernelsNodeName) {
  struct utsname host {};
  ASSERT_EQ(uname(&host), 0);
  std::string name;
  ASSERT_TRUE(host_name(&name));
  EXPECT_EQ(name, host.nodename);
}

}  // namespace

namespace {

using quarlo_platform::Sid;

TEST(SecurityIdentifiers, TextAndBinaryFormsAgree) {
  struct Case {
    const char* text;
    std::vector<uint8_t> bytes;
  };
  // The bytes are a revision, a count of sub-authorities, a six-byte big-endian authority, then
  // each sub-authority as four little-endian bytes. So 545, which is 0x221, becomes 0x21, 2, 0, 0.
  // The last two rows reach the largest sub-authority and the largest authority, the latter with
  // no sub-authorities at all.
  const Case cases[] = {
      {"S-1-5-18", {1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0}},
      {"S-1-1-0", {1, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}},
      {"S-1-5-32-545", {1, 2, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0, 0x21, 2, 0, 0}},
      {"S-1-22-1-4294967295", {1, 2, 0, 0, 0, 0, 0, 22, 1, 0, 0, 0, 0xff, 0xff, 0xff, 0xff}},
      {"S-1-281474976710655", {1, 0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Sid from_text, from_bytes;
    ASSERT_TRUE(Sid::from_text(c.text, &from_text));
    EXPECT_EQ(from_text.text(), c.text);
    EXPECT_EQ(from_text.bytes(), c.bytes);
    ASSERT_TRUE(Sid::from_bytes(c.bytes.data(), c.bytes.size(), &from_bytes));
    EXPECT_EQ(from_bytes, from_text);
  }
  EXPECT_EQ(Sid::local_system().text(), "S-1-5-18");
  EXPECT_EQ(Sid::everyone().text(), "S-1-1-0");
  EXPECT_EQ(Sid::users().text(), "S-1-5-32-545");
  // The superuser gets the local system identifier instead of S-1-22-1-0; the next line shows the
  // general form for other uids.
  EXPECT_EQ(Sid::for_uid(0), Sid::local_system());
  EXPECT_EQ(Sid::for_uid(1000).text(), "S-1-22-1-1000");
}

TEST(SecurityIdentifiers, MalformedFormsAreRefused) {
  // Some entries sit just past a limit: 4294967296 is one more than 32 bits hold, 281474976710656
  // one more than 48 bits, and the longest has sixteen sub-authorities. Others check that signs,
  // spaces and a trailing newline are not skipped as a lenient number parser would.
  const char* texts[] = {
      "",
      "S",
      "S-1",
      "S-2-5-18",
      "S-1-5-",
      "S-1-5--18",
      "S-1--5",
      "X-1-5-18",
      "S-1-5-18 ",
      " S-1-5-18",
      "S-1-5-+18",
      "S-1-5-4294967296",
      "S-1-281474976710656",
      "S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15-16",
      "S-1-5-18\n",
  };
  for (const char* text : texts) {
    Sid sid;
    EXPECT_FALSE(Sid::from_text(text, &sid)) << "\"" << text << "\"";
  }
  Sid sid;
  EXPECT_FALSE(Sid::from_text(nullptr, &sid));

  const std::vector<std::vector<uint8_t>> binaries = {
      {},
      {1, 0, 0, 0, 0, 0, 0},                     // shorter than a header
      {2, 0, 0, 0, 0, 0, 0, 5},                  // revision 2
      {1, 1, 0, 0, 0, 0, 0, 5},                  // a sub-authority missing
      {1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0, 0},  // a byte too many
      {1, 16, 0, 0, 0, 0, 0, 5},                 // more than 15 sub-authorities
  };
  for (const std::vector<uint8_t>& bytes : binaries) {
    EXPECT_FALSE(Sid::from_bytes(bytes.data(), bytes.size(), &sid)) << bytes.size();
  }
  // Twelve bytes would be a fitting length for one sub-authority, so only the null pointer can be
  // the reason to refuse.
  EXPECT_FALSE(Sid::from_bytes(nullptr, 12, &sid));
  EXPECT_FALSE(Sid().valid());
  EXPECT_EQ(Sid().text(), "");
}

TEST(LastError, HostErrnosMapToTheNumbersTheRuntimeTests) {
  using namespace quarlo_platform;
  struct Case {
    int host_errno;
    uint32_t code;
  };
  // EACCES and EPERM share one code, so mapping back cannot tell them apart and yields EACCES.
  // EHOSTDOWN stands for errnos that end up as the general failure.
  const Case cases[] = {
      {0, kErrorSuccess},          {ENOENT, kErrorFileNotFound},     {EACCES, kErrorAccessDenied},
      {EPERM, kErrorAccessDenied}, {EINVAL, kErrorInvalidParameter}, {EEXIST, kErrorFileExists},
      {ENOSPC, kErrorDiskFull},    {EHOSTDOWN, kErrorGenFailure},
  };
  for (const Case& c : cases) {
    errno = 1234;
    EXPECT_EQ(set_last_error_from_errno(c.host_errno), c.code) << c.host_errno;
    EXPECT_EQ(errno, 1234);  // errno itself is left alone
    EXPECT_EQ(last_error(), c.code);
    EXPECT_EQ(last_error_errno(), c.host_errno);
  }
  EXPECT_EQ(errno_for_error_code(kErrorAccessDenied), EACCES);
  EXPECT_EQ(errno_for_error_code(kErrorNoToken), 0);
  EXPECT_EQ(emulated_error_text(kErrorFileNotFound), nullptr);

  // Each thread keeps its own.
  set_last_error(kErrorNoToken);
  // The new thread starts at success although its creator has just set an error, and what it
  // records must not reach the creator.
  std::thread([] {
    EXPECT_EQ(last_error(), kErrorSuccess);
    set_last_error_from_errno(ENOENT);
  }).join();
  EXPECT_EQ(last_error(), kErrorNoToken);
  // A code set directly has no host errno behind it, so the EHOSTDOWN recorded by the last table
  // row must be gone.
  EXPECT_EQ(last_error_errno(), 0);
}

}  // namespace
