// The logon-token cache: keys, eviction and the listing. Tokens are the
// calling process's own, so any user may run these.
#include "quarlo_utils/accounts/token_cache.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "quarlo_platform/identity/identity.h"
#include "quarlo_utils/accounts/uids.h"

namespace {

using namespace quarlo;
using quarlo_platform::Token;

// Opens a separate token on each call, so two tokens for one key can be told apart by pointer. The
// caller has to close it unless a cache took it over.
Token* new_token() { return quarlo_platform::token_for_user(static_cast<uint32_t>(getuid())); }

TEST(TokenCache, UserNamesKeepTheirCaseAndDomainsDoNot) {
  TokenCache cache;
  Token* token = new_token();
  ASSERT_TRUE(cache.storeToken("u", "dom", token));
  EXPECT_EQ(cache.getToken("u", "dom"), token);
  EXPECT_EQ(cache.getToken("u", "DOM"), token);
  EXPECT_EQ(cache.getToken("U", "dom"), nullptr);

  // A pair that already has a token keeps it; the offer stays the caller's.
  Token* offered = new_token();
  // Counted after the second token is opened, so the equal count below shows that the refused
  // store closed nothing and opened nothing.
  const long open = quarlo_platform::open_token_count();
  // True means that the pair has a token, not that this one was taken; only the pointer and count
  // checks show who holds what.
  EXPECT_TRUE(cache.storeToken("u", "Dom", offered));
  EXPECT_EQ(cache.getToken("u", "dom"), token);
  EXPECT_EQ(cache.size(), 1);
  EXPECT_EQ(quarlo_platform::open_token_count(), open);
  quarlo_platform::close_token(offered);

  Token* other = new_token();
  EXPECT_TRUE(cache.storeToken("U", "dom", other));
  EXPECT_EQ(cache.getToken("U", "DOM"), other);
  EXPECT_EQ(cache.size(), 2);
}

TEST(TokenCache, AnEleventhTokenEvictsTheOldestAndClosesIt) {
  TokenCache cache;
  const long open_before = quarlo_platform::open_token_count();
  for (int n = 0; n < 11; ++n) {
    const std::string user = "user" + std::to_string(n);
    ASSERT_TRUE(cache.storeToken(user.c_str(), "dom", new_token()));
  }
  EXPECT_EQ(cache.size(), TokenCache::kCapacity);
  // Eleven tokens were opened and the cache closed one, user0's, which leaves ten more than
  // before.
  EXPECT_EQ(quarlo_platform::open_token_count(), open_before + 10);
  EXPECT_EQ(cache.getToken("user0", "dom"), nullptr);
  for (int n = 1; n < 11; ++n) {
    EXPECT_NE(cache.getToken(("user" + std::to_string(n)).c_str(), "dom"), nullptr) << n;
  }

  // Eviction goes by age, not by table order: user1 is the oldest now.
  cache.removeOldest();
  EXPECT_EQ(cache.getToken("user1", "dom"), nullptr);
  EXPECT_EQ(cache.size(), 9);
  // Nine tokens are left after user0 and user1 went, and clear() has to close them all to bring
  // the count back to its start.
  cache.clear();
  EXPECT_EQ(quarlo_platform::open_token_count(), open_before);
  cache.removeOldest();  // an empty cache is left alone
  EXPECT_EQ(cache.size(), 0);
}

TEST(TokenCache, ListsEveryKeyOnItsOwnLine) {
  TokenCache cache;
  EXPECT_EQ(cache.listText(), "");
  cache.storeToken("alice", "Lab", new_token());
  cache.storeToken("Bob", "lab.example", new_token());
  const std::string text = cache.listText();
  // The order of the lines is left open: the total length, 10 + 16 characters, together with the
  // two searches proves that both lines are there and nothing else.
  EXPECT_EQ(text.size(), std::string("alice@LAB\nBob@LAB.EXAMPLE\n").size());
  EXPECT_NE(text.find("alice@LAB\n"), std::string::npos);
  EXPECT_NE(text.find("Bob@LAB.EXAMPLE\n"), std::string::npos);
}

TEST(TokenCache, ClosingTheJobUsersTokenForgetsTheJobUser) {
  reset_uids_for_tests();
  TokenCache cache;
  Token* token = new_token();
  cache.storeToken("u", "dom", token);
  // The job-user record now holds the same pointer that the cache owns. Once the cache closes that
  // token, a record that kept the pointer would refer to a closed token.
  set_job_user_token(token);
  remember_job_user("u", "dom", true);
  set_user_ids_inited(true);
  cache.removeOldest();
  EXPECT_EQ(job_user_token(), nullptr);
  EXPECT_FALSE(user_ids_inited());
  EXPECT_EQ(job_user_name(), nullptr);
}

}  // namespace
