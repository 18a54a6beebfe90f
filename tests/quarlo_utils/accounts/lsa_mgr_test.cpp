// The stored-password store, with the state root in a temporary directory.
#include "quarlo_utils/accounts/lsa_mgr.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "quarlo_platform/accounts/secrets.h"
#include "quarlo_utils/accounts/wide_text.h"
#include "tests/support/temp_dir.h"

namespace lsa_mgr_test {
namespace {

using namespace quarlo;

// Names the entry that these tests seed and inspect directly. It has to equal the key lsa_mgr
// itself uses: store_file(), clear_text() and the seeded cases would otherwise look at a different
// entry from the one lsa_mgr reads and writes.
constexpr const char* kKey = "X$Rvfvwi_zt018494";

// Points the state root at a new temporary directory for each test, so no test sees the records or
// the machine key of another. The variable must be set before an lsa_mgr or a secrets call runs.
class LsaMgr : public ::testing::Test {
 protected:
  void SetUp() override { setenv("QUARLO_STATE_ROOT", dir.path().c_str(), 1); }
  void TearDown() override { unsetenv("QUARLO_STATE_ROOT"); }
  std::string store_file() const { return dir.path() + "/lsa/key." + kKey; }
  quarlo_test::TempDir dir;
};

// The password stored for a login, "(none)" when there is none.
std::string lookup(const char16_t* login) {
  lsa_mgr store;
  // The result is an array owned by the caller, freed with delete[] below. Null means that no
  // record was found, which is different from an empty string.
  char16_t* password = store.lookupPassword(login);
  if (!password) return "(none)";
  std::string text = utf16_to_utf8(password);
  delete[] password;
  return text;
}

// Uses a new lsa_mgr for each call, as lookup() does, so whatever a later lookup finds has gone
// through the stored data and not through state kept in one object.
bool store(const char16_t* login, const char16_t* password) {
  lsa_mgr manager;
  return manager.storePassword(login, password);
}

// The clear text of the store as UTF-8, "(none)" without a store.
std::string clear_text() {
  // Goes round lsa_mgr and reads the entry with the platform calls, so the expected texts check
  // the exact layout: a leading line feed, then "login|password" and a line feed for each record.
  std::string sealed, clear;
  if (quarlo_platform::lsa_retrieve_private_data(kKey, &sealed) != 0) return "(none)";
  const uint32_t result = quarlo_platform::unprotect_data(sealed, &clear);
  if (result == quarlo_platform::kSecretsNotProtected)
    clear = sealed;
  else if (result != 0)
    return "(unreadable)";
  // Two bytes make one UTF-16 unit, so a store holding just a line feed is 2 bytes and gives 1
  // unit. The length is passed explicitly because the data carries no terminator.
  return utf16_to_utf8(
      std::u16string(reinterpret_cast<const char16_t*>(clear.data()), clear.size() / 2));
}

// Gives the in-memory bytes of the text in host byte order without a terminator, the form in which
// the clear text is kept. Used to seed a store and to search for a password inside one.
std::string wide_bytes(const std::u16string& text) {
  return std::string(reinterpret_cast<const char*>(text.data()), text.size() * 2);
}

// One scenario that starts without a store. The steps check their own return values, and the two
// expected strings are compared after they have run.
struct Case {
  const char* what;
  std::function<void()> steps;
  const char* expected_text;    // the store's clear text afterwards
  const char* expected_output;  // what reached standard output
};

TEST_F(LsaMgr, Records) {
  const Case cases[] = {
      {"two logins",
       [] {
         EXPECT_TRUE(store(u"alice@dom", u"pw1"));
         EXPECT_TRUE(store(u"bob@dom", u"pw2"));
         EXPECT_EQ(lookup(u"alice@dom"), "pw1");
         EXPECT_EQ(lookup(u"BOB@dom"), "pw2");
         EXPECT_EQ(lookup(u"carol@dom"), "(none)");
       },
       "\nalice@dom|pw1\nbob@dom|pw2\n", ""},
      {"a replacement in another letter case leaves one record",
       [] {
         EXPECT_TRUE(store(u"Alice", u"old"));
         EXPECT_TRUE(store(u"bob", u"b"));
         // The match ignores letter case, the old record is taken out and the new one goes to the
         // end with the login as now spelled: "\nAlice|old\nbob|b\n" becomes
         // "\nbob|b\nALICE|new\n".
         EXPECT_TRUE(store(u"ALICE", u"new"));
         EXPECT_EQ(lookup(u"alice"), "new");
         lsa_mgr manager;
         EXPECT_TRUE(manager.isStored(u"aLiCe"));
       },
       "\nbob|b\nALICE|new\n", ""},
      {"a login that is a prefix of another finds its own",
       [] {
         EXPECT_TRUE(store(u"alice", u"long"));
         // A login has to match from the start of a record up to its "|". Otherwise "al" would
         // find or remove the record of "alice", and "a" would find either one.
         EXPECT_TRUE(store(u"al", u"short"));
         EXPECT_EQ(lookup(u"al"), "short");
         EXPECT_EQ(lookup(u"alice"), "long");
         EXPECT_EQ(lookup(u"a"), "(none)");
         lsa_mgr manager;
         EXPECT_TRUE(manager.removePassword(u"al"));
         EXPECT_EQ(lookup(u"alice"), "long");
       },
       "\nalice|long\n", ""},
      {"removing the only record leaves a line feed",
       [] {
         EXPECT_TRUE(store(u"x", u"y"));
         lsa_mgr manager;
         EXPECT_TRUE(manager.removePassword(u"x"));
         EXPECT_FALSE(manager.removePassword(u"x"));
         EXPECT_EQ(lookup(u"x"), "(none)");
         // The line feed that opens the store survives the last removal. The next store must build
         // on it and give "\nz|w\n", not a second empty line in front.
         EXPECT_EQ(clear_text(), "\n");
         EXPECT_TRUE(store(u"z", u"w"));
       },
       "\nz|w\n", ""},
      {"a lookup without a store is silent",
       [] {
         EXPECT_EQ(lookup(u"x"), "(none)");
         lsa_mgr manager;
         EXPECT_FALSE(manager.isStored(u"x"));
         EXPECT_FALSE(manager.removePassword(u"x"));
       },
       "(none)", ""},
      {"a login and a password are needed",
       [] {
         // An empty and a null password are treated alike. Each refusal prints one line, and none
         // of them creates a store, hence "(none)".
         EXPECT_FALSE(store(u"x", u""));
         EXPECT_FALSE(store(u"x", nullptr));
         EXPECT_FALSE(store(u"", u"y"));
       },
       "(none)", "Must specify a Password!\nMust specify a Password!\nMust specify a Login!\n"},
      {"records that could be forged or split are refused",
       [] {
         // A "|" is allowed in a password because the first "|" in a record ends the login:
         // "good|p|ipe" still splits into "good" and "p|ipe". In a login it would move that split.
         EXPECT_TRUE(store(u"good", u"p|ipe"));
         EXPECT_FALSE(store(u"evil|x", u"p"));
         EXPECT_FALSE(store(u"evil\nroot", u"p"));
         // Written as given, this password would end its own record and add a second one,
         // "root|pw". The lookup of "root" below proves that nothing of it was stored.
         EXPECT_FALSE(store(u"evil", u"p\nroot|pw"));
         EXPECT_EQ(lookup(u"root"), "(none)");
         EXPECT_EQ(lookup(u"good"), "p|ipe");
       },
       "\ngood|p|ipe\n",
       "A Login may not hold \"|\" or a line feed!\nA Login may not hold \"|\" or a line feed!\n"
       "A Password may not hold a line feed!\n"},
      {"a damaged store: a doubled record and no final line feed",
       [] {
         // Storing "bob" has to drop both "bob|1" and "BOB|2", and has to end carol's record with
         // a line feed before appending. Without that the text would run together as
         // "carol|cbob|3".
         const std::string damaged = wide_bytes(u"\nbob|1\nBOB|2\ncarol|c");
         ASSERT_EQ(quarlo_platform::lsa_store_private_data(kKey, &damaged), 0u);
         EXPECT_EQ(lookup(u"carol"), "c");
         EXPECT_TRUE(store(u"bob", u"3"));
         EXPECT_EQ(lookup(u"bob"), "3");
       },
       "\ncarol|c\nbob|3\n", ""},
      {"non-ASCII text is kept as UTF-16",
       [] {
         // Stored with a capital É and looked up with a small é, so the case folding has to reach
         // beyond ASCII. The last character takes two UTF-16 units and four UTF-8 bytes, which
         // checks surrogate pairs too.
         EXPECT_TRUE(store(u"\u00c9mile", u"p\u00e4ss\U0001F511"));
         EXPECT_EQ(lookup(u"\u00e9mile"), "p\xC3\xA4ss\xF0\x9F\x94\x91");
       },
       "\n\xC3\x89mile|p\xC3\xA4ss\xF0\x9F\x94\x91\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Every case begins without a store; a record left by the previous case would show up in the
    // expected text.
    quarlo_test::remove_tree(dir.path() + "/lsa");
    testing::internal::CaptureStdout();
    c.steps();
    // Moves output still buffered by stdio into the capture before it is read.
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.expected_output);
    EXPECT_EQ(clear_text(), c.expected_text);
  }
}

TEST_F(LsaMgr, StoreIsSealedOwnerOnlyAndReadsUnprotectedData) {
  ASSERT_TRUE(store(u"alice", u"secret"));
  const std::string bytes = quarlo_test::read_file(store_file());
  EXPECT_EQ(bytes.compare(0, 4, "QPD1"), 0);
  // The password is searched for in its UTF-16 form. A search for the plain ASCII bytes would find
  // nothing even in an unsealed store.
  EXPECT_EQ(bytes.find(wide_bytes(u"secret")), std::string::npos);
  struct stat status {};
  ASSERT_EQ(stat(store_file().c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);

  // Written without protection: read as clear text, and kept on the next store.
  const std::string plain = wide_bytes(u"\nbob|pw\n");
  ASSERT_EQ(quarlo_platform::lsa_store_private_data(kKey, &plain), 0u);
  EXPECT_EQ(lookup(u"bob"), "pw");
  // The first store after reading unprotected data has to keep the old record and seal the whole
  // text, so the header is back in the file afterwards.
  ASSERT_TRUE(store(u"carol", u"c"));
  EXPECT_EQ(clear_text(), "\nbob|pw\ncarol|c\n");
  EXPECT_EQ(quarlo_test::read_file(store_file()).compare(0, 4, "QPD1"), 0);
}

TEST_F(LsaMgr, AStoreThatCannotBeReadIsNeverOverwritten) {
  ASSERT_TRUE(store(u"alice", u"secret"));
  std::string bytes = quarlo_test::read_file(store_file());
  // Flips one bit near the end and leaves the "QPD1" header as it is, so the data still counts as
  // sealed and is not taken for unprotected clear text.
  bytes[bytes.size() - 3] ^= 0x40;  // fails authentication
  quarlo_test::write_file(store_file(), bytes);
  testing::internal::CaptureStdout();
  EXPECT_FALSE(store(u"bob", u"pw"));
  lsa_mgr manager;
  EXPECT_FALSE(manager.removePassword(u"alice"));
  fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "lsa_mgr::storeDataToRegistry() failed!\n");
  // Both calls must leave the file byte for byte as it was. Treating an unreadable store as an
  // empty one would replace alice's record with bob's.
  EXPECT_EQ(quarlo_test::read_file(store_file()), bytes);
}

TEST_F(LsaMgr, RemovingAnswersWhatTheStoreDid) {
  // Seeded without protection so that it can be read without the machine key; only writing it back
  // needs the key.
  const std::string plain = wide_bytes(u"\nx|y\n");
  ASSERT_EQ(quarlo_platform::lsa_store_private_data(kKey, &plain), 0u);
  // A machine key that cannot be read makes every store fail.
  ASSERT_EQ(mkdir((dir.path() + "/protect").c_str(), 0700), 0);
  // A directory stands where the key file belongs, so reading the key fails even for root, which
  // file modes alone would not stop.
  ASSERT_EQ(mkdir((dir.path() + "/protect/machine.key").c_str(), 0700), 0);
  lsa_mgr manager;
  EXPECT_FALSE(manager.removePassword(u"x"));
  EXPECT_EQ(lookup(u"x"), "y");
}

TEST_F(LsaMgr, SealedDataAbove65535BytesIsRefused) {
  // "\nu|" + password + "\n" in UTF-16 plus 39 bytes of header and tag.
  const std::u16string fits(32744, u'a');
  // 3 + 32744 + 1 units make 32748, or 65496 bytes; with the 39 extra bytes the file is exactly
  // 65535. One more unit would make it 65537.
  ASSERT_TRUE(store(u"u", fits.c_str()));
  EXPECT_EQ(quarlo_test::read_file(store_file()).size(), 65535u);
  const std::string before = quarlo_test::read_file(store_file());
  // Replacing the record with a longer one fails whole: the old password
  // stays (never a store emptied of it).
  const std::u16string too_long(32745, u'b');
  EXPECT_FALSE(store(u"u", too_long.c_str()));
  // Compared inside EXPECT_TRUE so that a failure does not print both long strings.
  EXPECT_TRUE(quarlo_test::read_file(store_file()) == before);
  EXPECT_TRUE(lookup(u"u") == std::string(32744, 'a'));
  ASSERT_TRUE(store(u"u", u"short"));
  EXPECT_EQ(clear_text(), "\nu|short\n");
}

TEST_F(LsaMgr, ClearAllAndPrintAll) {
  testing::internal::CaptureStdout();
  lsa_mgr manager;
  manager.printAll();
  ASSERT_TRUE(store(u"alice", u"a"));
  ASSERT_TRUE(store(u"bob", u"b"));
  // The manager was created before the records existed, so printAll() has to read the store at
  // each call. It prints the clear text and one more line feed.
  manager.printAll();
  EXPECT_TRUE(manager.clearAll());
  manager.printAll();
  // Clearing when there is no store counts as success. The stat() below shows that clearing
  // deletes the file instead of leaving an empty one.
  EXPECT_TRUE(manager.clearAll());
  fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "No data to print!\n\nalice|a\nbob|b\n\nNo data to print!\n");
  struct stat status {};
  EXPECT_NE(stat(store_file().c_str(), &status), 0);
}

// Each store reads the whole text, changes it and writes it back. Unless the processes exclude
// each other over that whole span, one would overwrite records the other had just added.
TEST_F(LsaMgr, TwoProcessesStoringAtOnceKeepEveryRecord) {
  constexpr int kEach = 15;
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  pid_t children[2];
  for (int child = 0; child < 2; ++child) {
    children[child] = fork();
    ASSERT_GE(children[child], 0);
    if (children[child] == 0) {
      // The child has to close its own copy of the write end, or its read() would never see the
      // end of the pipe.
      close(go[1]);
      char byte;
      if (read(go[0], &byte, 1) != 0) _exit(3);  // waits for the pipe to close
      for (int i = 0; i < kEach; ++i) {
        const std::string login = "p" + std::to_string(child) + "-" + std::to_string(i);
        std::u16string wide(login.begin(), login.end());
        if (!store(wide.c_str(), u"pw")) _exit(2);
      }
      // _exit() skips destructors and exit handlers, so the child neither removes the shared
      // temporary directory nor goes on with the test run.
      _exit(0);
    }
  }
  close(go[0]);
  // Closing the last write end releases both children together; each read() then returns 0.
  close(go[1]);
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  for (int child = 0; child < 2; ++child) {
    for (int i = 0; i < kEach; ++i) {
      const std::string login = "p" + std::to_string(child) + "-" + std::to_string(i);
      // All 30 logins must be there. A lost update shows up here as "(none)", even when both
      // children reported success.
      EXPECT_EQ(lookup(std::u16string(login.begin(), login.end()).c_str()), "pw") << login;
    }
  }
}

TEST_F(LsaMgr, ConsoleMenuDrivenThroughStandardInput) {
  const std::string input = dir.path() + "/input";
  // Nine choices: add, query, add, print, remove, query, clear, print, and "x", which is not on
  // the list and ends the menu. The lines after "x" must have no effect.
  quarlo_test::write_file(input,
                          "1\naiazp\naqpkgn\n5\nkvypx\n4\nsni\nvm\n9\n5\nzlkdl\n7\nbcfdy\n"
                          "5\n4\nx\n3\nnever read\n");
  // The menu reads the process's standard input, so descriptor 0 is replaced by the file and put
  // back afterwards. The duplicate keeps the original open meanwhile.
  const int saved = dup(0);
  const int fd = open(input.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(dup2(fd, 0), 0);
  close(fd);
  // Drops an end-of-file or error mark left on stdin by earlier reads, which could make the menu
  // stop at once.
  clearerr(stdin);
  testing::internal::CaptureStdout();
  const int result = lsa_console_menu();
  fflush(stdout);
  const std::string output = testing::internal::GetCapturedStdout();
  dup2(saved, 0);
  close(saved);
  clearerr(stdin);
  EXPECT_EQ(result, 0);
  const std::string menu =
      "\n\n1. Add new password\n2. Remove a password\n3. Query\n4. Print all passwords\n"
      "5. Clear all passwords\nExit\n\n> ";
  // The menu text appears nine times, once before each choice. Removing prints nothing after its
  // prompt, and clearing prints nothing at all.
  const std::string expected =
      menu + "Enter Login: Enter Password: " + menu + "Enter Login: Password is secret\n" + menu +
      "Enter Login: Enter Password: " + menu + "\nalice|secret\nbob|pw\n\n" + menu +
      "Enter Login: " + menu + "Enter Login: Password is Not Found\n" + menu + menu +
      "No data to print!\n" + menu;
  EXPECT_EQ(output, expected);
}

TEST(WideText, Utf8ConversionRefusesInvalidSequences) {
  std::u16string wide;
  ASSERT_TRUE(utf8_to_utf16("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x94\x91", &wide));
  EXPECT_EQ(wide, u"a\u00e9\u20ac\U0001F511");
  EXPECT_EQ(utf16_to_utf8(wide), "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x94\x91");
  // In order: a lone continuation byte, a cut-off sequence, a wrong second byte, two overlong
  // forms of "/", the surrogate U+D800, a value above U+10FFFF, and a byte that UTF-8 never uses.
  for (const char* bad : {"\x80", "\xC3", "\xC3(", "\xC0\xAF", "\xE0\x80\xAF", "\xED\xA0\x80",
                          "\xF4\x90\x80\x80", "\xFF"}) {
    EXPECT_FALSE(utf8_to_utf16(bad, &wide)) << bad;
    EXPECT_EQ(to_wide_text(bad), nullptr);
  }
  // to_wide_text() returns an array that the caller frees with delete[], or null for invalid input
  // as checked above.
  char16_t* copy = to_wide_text("x\xC3\xA9");
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(std::u16string(copy), u"x\u00e9");
  delete[] copy;
}

}  // namespace
}  // namespace lsa_mgr_test
