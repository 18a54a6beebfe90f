// The OAuth store of credentials, on a temporary credential directory. The
// credential monitor is played by the tests: they write its ".use" files.
#include "quarlo_utils/secrets/oauth_credentials.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <map>
#include <string>

#include "quarlo_platform/clock/clock.h"
#include "quarlo_utils/secrets/store_cred.h"
#include "quarlo_utils/settings/param_lookup.h"
#include "tests/support/file_times.h"
#include "tests/support/temp_dir.h"

namespace oauth_credentials_test {
namespace {

using namespace quarlo;
using quarlo_test::file_exists;
using quarlo_test::read_file;
using quarlo_test::set_mtime;
using quarlo_test::TempDir;
using quarlo_test::write_file;

constexpr int kAdd = STORE_CRED_USER_OAUTH | STORE_CRED_OP_ADD;
constexpr int kDelete = STORE_CRED_USER_OAUTH | STORE_CRED_OP_DELETE;
constexpr int kQuery = STORE_CRED_USER_OAUTH | STORE_CRED_OP_QUERY;
// A JSON object, because scopes and audience can only be merged into one; tests of other bytes
// pass their own.
constexpr const char* kToken = R"({"access_token":"abc.def","expires_in":3600})";

// A request record from attribute name and string value pairs.
jovalin::Jovalin request_of(const std::map<std::string, std::string>& strings) {
  jovalin::Jovalin request;
  for (const auto& [name, value] : strings) request.InsertString(name, value);
  return request;
}

// The integer attributes of a return record.
std::map<std::string, long long> times_of(const jovalin::Jovalin& record) {
  std::map<std::string, long long> times;
  for (const auto& attribute : record) {
    int64_t value = 0;
    // Attributes that do not evaluate to an integer are left out. Comparing the whole map
    // therefore also catches an integer attribute that should not be there.
    if (record.ComputeAttrInt64(attribute.first, value)) times[attribute.first] = value;
  }
  return times;
}

// Fixture around store_oauth_cred with one temporary credential directory. store() builds the
// request record from name and value pairs, runs one call and leaves the outputs in returned_ and
// ccfile_. The wall clock is not fixed here; tests that compare times set them on the files with
// set_mtime.
class OAuthStore : public ::testing::Test {
 protected:
  void SetUp() override {
    clear_config_knobs();
    insert_config_knob("SEC_CREDENTIAL_DIRECTORY_OAUTH", dir_.path().c_str());
  }
  void TearDown() override { clear_config_knobs(); }

  long long store(const char* user, int mode, const std::map<std::string, std::string>& request,
                  const std::string& bytes = kToken) {
    const jovalin::Jovalin record = request_of(request);
    // Both outputs are reset before the call, so what a test reads afterwards comes from this call
    // and not from an earlier one.
    returned_ = jovalin::Jovalin();
    ccfile_ = "left over";
    return store_oauth_cred(user, reinterpret_cast<const unsigned char*>(bytes.data()),
                            static_cast<int>(bytes.size()), mode, &record, returned_, ccfile_);
  }
  std::string file(const std::string& name) const { return dir_.file(name); }

  TempDir dir_;
  jovalin::Jovalin returned_;
  std::string ccfile_;
};

TEST_F(OAuthStore, AddNamesTheFileByServiceAndHandle) {
  struct Case {
    std::map<std::string, std::string> request;
    const char* service_file;
  };
  // The file name is the service, then an underscore and the handle if there is one. A missing
  // service falls back to "scitokens", and an empty handle counts as none, giving "mytok" and not
  // "mytok_".
  const Case cases[] = {
      {{{"Service", "mytok"}, {"Handle", "work"}}, "mytok_work"},
      {{{"Handle", "work"}}, "scitokens_work"},
      {{{"Service", "mytok"}}, "mytok"},
      {{}, "scitokens"},
      {{{"Service", "mytok"}, {"Handle", ""}}, "mytok"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(store("alice", kAdd, c.request), STORE_CRED_SUCCESS) << c.service_file;
    const std::string base = file("alice/") + c.service_file;
    EXPECT_EQ(read_file(base + ".top"), kToken);
    EXPECT_EQ(ccfile_, base + ".use");
    struct stat status {};
    ASSERT_EQ(stat((base + ".top").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    EXPECT_FALSE(file_exists(base + ".top.tmp"));
    // Two rows share the name "mytok"; without the removal the later one could pass on the file of
    // the earlier one.
    ASSERT_EQ(unlink((base + ".top").c_str()), 0);
  }
  EXPECT_FALSE(file_exists(file("alice/scitokens.top.tmp")));
}

TEST_F(OAuthStore, ScopesAndAudienceAreWrittenIntoTheStoredJson) {
  EXPECT_EQ(
      store("alice", kAdd,
            {{"Service", "mytok"}, {"Scopes", "read:/data write:/out"}, {"Audience", "https://x"}}),
      STORE_CRED_SUCCESS);
  const std::string stored = read_file(file("alice/mytok.top"));
  ASSERT_FALSE(stored.empty());
  // The rewritten JSON ends in a newline, whereas a token stored without scopes or audience keeps
  // its bytes exactly.
  EXPECT_EQ(stored.back(), '\n');
  const nlohmann::json json = nlohmann::json::parse(stored);
  EXPECT_EQ(json.at("access_token"), "abc.def");
  EXPECT_EQ(json.at("expires_in"), 3600);
  EXPECT_EQ(json.at("scopes"), "read:/data write:/out");
  EXPECT_EQ(json.at("audience"), "https://x");

  EXPECT_EQ(store("alice", kAdd, {{"Service", "only"}, {"Scopes", "read"}}), STORE_CRED_SUCCESS);
  const nlohmann::json only = nlohmann::json::parse(read_file(file("alice/only.top")));
  EXPECT_EQ(only.at("scopes"), "read");
  // An audience that was not asked for is left out of the JSON, not stored as an empty string.
  EXPECT_FALSE(only.contains("audience"));
}

TEST_F(OAuthStore, BytesThatAreNotAJsonObjectFailWhenScopesAreAsked) {
  // Four ways to miss a JSON object: no JSON, an array, text after the object, and a raw NUL
  // inside a string. The last needs its length of 11 spelled out, or the string would end at the
  // NUL.
  for (const std::string& bytes :
       {std::string("not json"), std::string("[1,2]"), std::string("{\"a\":1} trailing"),
        std::string("{\"a\":\"x\0y\"}", 11)}) {
    EXPECT_EQ(store("alice", kAdd, {{"Service", "mytok"}, {"Scopes", "read"}}, bytes),
              STORE_CRED_JSON_ERROR)
        << bytes;
    // The refusal comes before anything is written under the final name.
    EXPECT_FALSE(file_exists(file("alice/mytok.top")));
  }
  // Without scopes or audience the bytes are stored as they are.
  EXPECT_EQ(store("alice", kAdd, {{"Service", "mytok"}}, "not json"), STORE_CRED_SUCCESS);
  EXPECT_EQ(read_file(file("alice/mytok.top")), "not json");
}

TEST_F(OAuthStore, QueryOfEveryService) {
  EXPECT_EQ(store("bob", kQuery, {}), STORE_CRED_NONE_STORED) << "no user directory";
  // This also shows that the query did not create the directory, since mkdir would then fail.
  ASSERT_EQ(mkdir(file("bob").c_str(), 0700), 0);
  write_file(file("bob/other.txt"), "");
  EXPECT_EQ(store("bob", kQuery, {}), STORE_CRED_NONE_STORED) << "no .top file";

  // Service a gets both files and b lacks its ".use", so a single unprocessed service is enough to
  // make the whole answer STORE_CRED_NOT_PROCESSED.
  write_file(file("bob/a.top"), kToken);
  write_file(file("bob/b.top"), kToken);
  write_file(file("bob/a.use"), "");
  set_mtime(file("bob/a.top"), 1700000001);
  set_mtime(file("bob/b.top"), 1700000002);
  set_mtime(file("bob/a.use"), 1700000003);
  EXPECT_EQ(store("bob", kQuery, {}), STORE_CRED_NOT_PROCESSED);
  // A query without a service keys the times by file name. other.txt is absent because it is
  // neither a ".top" nor a ".use" file.
  const std::map<std::string, long long> expected = {
      {"a.top", 1700000001}, {"b.top", 1700000002}, {"a.use", 1700000003}};
  EXPECT_EQ(times_of(returned_), expected);

  write_file(file("bob/b.use"), "");
  EXPECT_EQ(store("bob", kQuery, {}), STORE_CRED_SUCCESS);
}

// The stored scopes and audience are compared first, then the monitor's file is looked for. The
// mismatch rows run while no ".use" file exists, yet they report the mismatch and not
// STORE_CRED_NOT_PROCESSED.
TEST_F(OAuthStore, QueryOfOneServiceChecksScopesAndTheMonitor) {
  EXPECT_EQ(store("carol", kQuery, {{"Service", "mytok"}}), STORE_CRED_NONE_STORED);
  ASSERT_EQ(store("carol", kAdd, {{"Service", "mytok"}, {"Scopes", "read"}, {"Audience", "aud"}}),
            STORE_CRED_SUCCESS);
  set_mtime(file("carol/mytok.top"), 1700000010);

  struct Case {
    std::map<std::string, std::string> request;
    long long expected;
  };
  // Leaving out an audience that was stored is a mismatch too, not a wildcard, and the comparison
  // is case-sensitive.
  const Case mismatches[] = {
      {{{"Service", "mytok"}, {"Scopes", "write"}, {"Audience", "aud"}}, STORE_CRED_SCOPE_MISMATCH},
      {{{"Service", "mytok"}, {"Scopes", "read"}}, STORE_CRED_SCOPE_MISMATCH},
      {{{"Service", "mytok"}, {"Scopes", "READ"}, {"Audience", "aud"}}, STORE_CRED_SCOPE_MISMATCH},
  };
  for (const Case& c : mismatches) EXPECT_EQ(store("carol", kQuery, c.request), c.expected);

  const std::map<std::string, std::string> same = {
      {"Service", "mytok"}, {"Scopes", "read"}, {"Audience", "aud"}};
  EXPECT_EQ(store("carol", kQuery, same), STORE_CRED_NOT_PROCESSED);
  EXPECT_EQ(ccfile_, file("carol/mytok.use"));
  // With a service named, the keys differ from the query above: "Top", the service and "Time" for
  // the ".top" file, and the bare service name for the ".use" file.
  EXPECT_EQ(times_of(returned_), (std::map<std::string, long long>{{"TopmytokTime", 1700000010}}));

  write_file(file("carol/mytok.use"), "");
  set_mtime(file("carol/mytok.use"), 1700000020);
  EXPECT_EQ(store("carol", kQuery, same), STORE_CRED_SUCCESS);
  EXPECT_EQ(times_of(returned_), (std::map<std::string, long long>{{"TopmytokTime", 1700000010},
                                                                   {"mytok", 1700000020}}));

  // The query parses the stored file even when the request names no scopes, so bytes that an add
  // accepted as they were can still fail here.
  write_file(file("carol/broken.top"), "not json");
  EXPECT_EQ(store("carol", kQuery, {{"Service", "broken"}}), STORE_CRED_JSON_ERROR);
}

TEST_F(OAuthStore, DeleteOfOneServiceOrOfTheWholeUser) {
  for (const char* name : {"a", "b"}) {
    ASSERT_EQ(store("dave", kAdd, {{"Service", name}}), STORE_CRED_SUCCESS);
    write_file(file("dave/") + name + ".use", "");
  }
  // "davey" begins with "dave", so this file shows that deleting a user does not reach a longer
  // name.
  ASSERT_EQ(store("davey", kAdd, {{"Service", "a"}}), STORE_CRED_SUCCESS);

  EXPECT_EQ(store("dave", kDelete, {{"Service", "a"}}), STORE_CRED_SUCCESS);
  EXPECT_FALSE(file_exists(file("dave/a.top")));
  EXPECT_FALSE(file_exists(file("dave/a.use")));
  EXPECT_TRUE(file_exists(file("dave/b.top")));

  // Without a service or handle the delete covers the user's whole directory, including service b.
  EXPECT_EQ(store("dave", kDelete, {}), STORE_CRED_SUCCESS);
  EXPECT_FALSE(file_exists(file("dave")));
  EXPECT_TRUE(file_exists(file("davey/a.top")));
  EXPECT_EQ(store("dave", kDelete, {}), STORE_CRED_SUCCESS) << "nothing left to delete";
}

TEST_F(OAuthStore, UnsafeNamesTouchNothing) {
  // From a user directory, "../victim" leads to this file, one level up.
  write_file(file("victim.top"), "victim");
  struct Case {
    const char* user;
    std::map<std::string, std::string> request;
  };
  // As users, "." and the empty name would mean the credential directory itself and ".." its
  // parent, so an unchecked delete of a whole user could remove far more than one user. The "erin"
  // rows have a good user and a bad service or handle.
  const Case cases[] = {
      {"a b", {}},
      {"../x", {}},
      {".", {}},
      {"..", {}},
      {"", {}},
      {"erin", {{"Service", "../victim"}}},
      {"erin", {{"Service", "a b"}}},
      {"erin", {{"Service", "mytok"}, {"Handle", "../../victim"}}},
      {"erin", {{"Handle", "a/b"}}},
  };
  for (const Case& c : cases) {
    for (int mode : {kAdd, kDelete, kQuery}) {
      EXPECT_EQ(store(c.user, mode, c.request), STORE_CRED_BAD_ARGUMENTS) << c.user << " " << mode;
    }
  }
  EXPECT_EQ(read_file(file("victim.top")), "victim");
  // The service and handle are checked before an add makes the user directory.
  EXPECT_FALSE(file_exists(file("erin")));
  EXPECT_TRUE(file_exists(dir_.path()));
}

TEST_F(OAuthStore, UnsetDirectoryIsAConfigurationError) {
  clear_config_knobs();
  for (int mode : {kAdd, kDelete, kQuery}) {
    EXPECT_EQ(store("frank", mode, {{"Service", "mytok"}}), STORE_CRED_CONFIG_ERROR) << mode;
  }
}

TEST_F(OAuthStore, AUserDirectoryThatCannotBeMadeIsAConfigurationError) {
  // The credential directory itself does not exist. An add makes the user directory beneath it but
  // not the missing parent, so the call fails and leaves nothing behind.
  insert_config_knob("SEC_CREDENTIAL_DIRECTORY_OAUTH", file("missing").c_str());
  EXPECT_EQ(store("gina", kAdd, {{"Service", "mytok"}}), STORE_CRED_CONFIG_ERROR);
  EXPECT_EQ(ccfile_, "");
  EXPECT_FALSE(file_exists(file("missing")));
}

// The local entry: the user text names the user and its domain.
TEST_F(OAuthStore, LocalStoreDispatchesByTheModesType) {
  std::string ccfile;
  // The copy supplies the length and must outlive the raw pointer taken from it below.
  const std::string token = kToken;
  const auto* bytes = reinterpret_cast<const unsigned char*>(token.data());
  const int length = static_cast<int>(token.size());
  const jovalin::Jovalin request = request_of({{"Service", "mytok"}});
  EXPECT_EQ(store_cred_local("hank@example.org", kAdd, bytes, length, &request, ccfile),
            STORE_CRED_SUCCESS);
  EXPECT_EQ(read_file(file("hank/mytok.top")), kToken);
  EXPECT_EQ(ccfile, file("hank/mytok.use"));

  struct Case {
    const char* user;
    int mode;
    long long expected;
  };
  // The pool user is refused here whether the mode says OAuth or password. Other users need a name
  // and a domain around the "@", so "hank" and "@example.org" are bad arguments, while the last
  // three rows have a good user and fail because of the mode.
  const Case refused[] = {
      {"quarlo_pool@example.org", kAdd, STORE_CRED_BAD_ARGUMENTS},
      {"quarlo_pool", STORE_CRED_USER_PWD, STORE_CRED_BAD_ARGUMENTS},
      {"hank", kAdd, STORE_CRED_BAD_ARGUMENTS},
      {"@example.org", kAdd, STORE_CRED_BAD_ARGUMENTS},
      {"hank@example.org", STORE_CRED_LEGACY_PWD, STORE_CRED_FAILURE},
      {"hank@example.org", STORE_CRED_LEGACY_PWD | STORE_CRED_OP_QUERY, STORE_CRED_FAILURE},
      {"hank@example.org", 0x2c, STORE_CRED_FAILURE},
  };
  for (const Case& c : refused) {
    EXPECT_EQ(store_cred_local(c.user, c.mode, bytes, length, &request, ccfile), c.expected)
        << c.user << " " << c.mode;
  }
}

TEST(PoolUser, IsTheNameBeforeTheDomain) {
  struct Case {
    const char* user;
    bool pool;
    int at;
  };
  // The second output is the index of the "@", or -1 if there is none or the user is null:
  // "quarlo_pool" has 11 characters, so its "@" is at 11. The name must match in full and in case,
  // and a pool name after the "@" does not count.
  const Case cases[] = {
      {"quarlo_pool", true, -1},
      {"quarlo_pool@dom", true, 11},
      {"quarlo_pool2@dom", false, 12},
      {"quarlo_poo@dom", false, 10},
      {"QUARLO_POOL@dom", false, 11},
      {"x@quarlo_pool", false, 1},
      {nullptr, false, -1},
  };
  for (const Case& c : cases) {
    // No row expects 99, so an index the call failed to set would show up.
    int at = 99;
    EXPECT_EQ(is_pool_user(c.user, &at), c.pool) << (c.user ? c.user : "null");
    EXPECT_EQ(at, c.at) << (c.user ? c.user : "null");
  }
}

}  // namespace
}  // namespace oauth_credentials_test
