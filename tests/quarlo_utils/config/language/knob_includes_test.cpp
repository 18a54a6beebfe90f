// Include statements against real files and real child processes.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "quarlo_utils/config/language/knob_parser.h"
#include "quarlo_utils/config/language/knob_sources.h"
#include "quarlo_utils/config/language/logical_line_reader.h"
#include "quarlo_utils/config/language/macro_stream.h"
#include "quarlo_utils/config/load/config_local_sources.h"
#include "quarlo_utils/errors/error_stack.h"
#include "tests/support/knob_table_views.h"
#include "tests/support/temp_dir.h"

namespace quarlo {
namespace knob_includes_test {
namespace {

using quarlo_test::read_file;
using quarlo_test::TempDir;
using quarlo_test::write_file;

// Runs each parse against a temporary directory of its own, which holds the included files,
// scripts, caches and the run counter. The directory lasts for the whole test while the table is
// rebuilt by every parse() call, so a cache written by one parse can be found by the next.
class KnobIncludeTest : public ::testing::Test {
 protected:
  void TearDown() override { reset_logical_line_buffer(); }

  int parse(const std::string& text, unsigned options = 0) {
    // The metadata must be kept because source_of() looks up each knob's source through it.
    init_knob_table(table, KNOB_TABLE_KEEP_META);
    // Set before the text is read, so that statements can write $(TMP) for the temporary
    // directory.
    insert_knob("TMP", dir.path().c_str(), table, source, context, false);
    insert_knob("EMPTY", "", table, source, context, false);
    // This list is shared by the process. Emptying it makes the counts checked by the tests those
    // of a single parse.
    config_local_sources().removeAll();
    add_knob_source("main.conf", table, source);
    MacroStreamBuffer stream(text.c_str(), -1, source);
    errmsg.clear();
    return parse_knob_stream(stream, table, options, context, errmsg);
  }
  std::optional<std::string> knob(const char* name) { return quarlo_test::knob_text(table, name); }
  // Every message reported, oldest first.
  std::vector<std::string> messages() {
    std::vector<std::string> out = quarlo_test::reported_messages(table);
    // Guarantees at least one element, so front() and back() may be called even when nothing was
    // reported; the comparison then fails against an empty text.
    if (out.empty()) out.emplace_back();
    return out;
  }
  const char* source_of(const char* name) {
    const KnobItem* item = find_knob_item(name, nullptr, table);
    // Returns a readable placeholder for a missing knob, so a string comparison shows what went
    // wrong instead of following a null pointer.
    return item ? table.source_names[knob_meta_of(table, item)->source] : "(no such knob)";
  }
  // Lines of the counter file: how often a counting command ran.
  int runs() {
    // Before the first run the file does not exist; the read then fails at once and the count is
    // 0.
    std::ifstream counter(dir / "counter");
    int count = 0;
    for (std::string line; std::getline(counter, line);) ++count;
    return count;
  }
  // A command that counts its runs, prints output and exits with code: a
  // script run by /bin/sh.
  std::string counting_command(const std::string& output, int code) {
    // The running number gives every command its own script, so a test can hold a succeeding and a
    // failing one side by side.
    const std::string script = dir / ("script" + std::to_string(++scripts));
    // The output becomes a printf format inside single quotes, so it must not contain a single
    // quote, and a backslash followed by n turns into a newline when the script runs. The /
    // operator binds tighter than +, so the counter path is built before the pieces are joined.
    write_file(script, "echo run >> " + dir / "counter" + "\nprintf '" + output + "'\nexit " +
                           std::to_string(code) + "\n");
    // No trailing pipe is added; a caller that includes the command without the command keyword
    // has to append " |" itself.
    return "/bin/sh " + script;
  }

  int scripts = 0;
  TempDir dir;
  KnobTable table;
  KnobSource source;
  KnobLookupContext context;
  std::string errmsg;
};

TEST_F(KnobIncludeTest, FilesAreReadWhereTheStatementStands) {
  write_file(dir / "a.conf", "B = from a\nC = $(C) c\n");
  // The file is processed in the middle of main.conf: its "C = $(C) c" sees the earlier value main
  // and becomes "main c", and D, which comes after the include, already sees B.
  EXPECT_EQ(parse("A = 1\nC = main\ninclude : $(TMP)/a.conf\nD = $(B)\n", KNOB_PARSE_EXPAND_FULLY),
            0);
  EXPECT_EQ(knob("B"), "from a");
  EXPECT_EQ(knob("C"), "main c");
  EXPECT_EQ(knob("D"), "from a");
  EXPECT_STREQ(source_of("B"), (dir / "a.conf").c_str());
  // Once the include is finished, later knobs are attributed to the outer source again.
  EXPECT_STREQ(source_of("D"), "main.conf");
  EXPECT_EQ(config_local_sources().number(), 1);
  EXPECT_TRUE(config_local_sources().hasString((dir / "a.conf").c_str()));
}

TEST_F(KnobIncludeTest, MissingSourcesFailUnlessIfExist) {
  EXPECT_EQ(parse("include ifexist : /no/such/file\nA = 1\n"), 0);
  EXPECT_EQ(knob("A"), "1");
  // The plural spelling is accepted too, and a program that cannot be found is skipped just like a
  // missing file.
  EXPECT_EQ(parse("include ifexists command : /no/such/program\nA = 1\n"), 0);
  EXPECT_EQ(knob("A"), "1");
  EXPECT_EQ(parse("include : /no/such/file\nA = 1\n"), -1);
  EXPECT_EQ(knob("A"), std::nullopt);
  // Include errors are reported on the table's error stack; the message argument stays empty.
  EXPECT_EQ(errmsg, "");
  EXPECT_EQ(messages().back(),
            "Error \"/no/such/file\", Line 0, Include Depth 1: can't open file (No such file or "
            "directory)\n");
}

// Only a regular file is a source that ends: a device that never does, a
// directory, or a FIFO nobody writes to takes the "can't open file" path at
// once (skipped with ifexist), and the statements after it still count.
TEST_F(KnobIncludeTest, SourcesThatAreNoRegularFilesCannotBeOpened) {
  const std::string fifo = dir / "fifo";
  // Nobody opens this FIFO for writing, so a plain blocking open for reading would hang the test.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {std::string("/dev/zero"), dir.path(), fifo}) {
    SCOPED_TRACE(path);
    const std::string reason = path == dir.path() ? "Is a directory" : "not a regular file";
    EXPECT_EQ(parse("include ifexist : " + path + "\nA = 1\n"), 0);
    EXPECT_EQ(knob("A"), "1");
    EXPECT_EQ(parse("include : " + path + "\nA = 1\n"), -1);
    EXPECT_EQ(knob("A"), std::nullopt);
    EXPECT_EQ(
        messages().back(),
        "Error \"" + path + "\", Line 0, Include Depth 1: can't open file (" + reason + ")\n");
    int exit_code = 0;
    std::string why;
    // Copying a source into a cache file applies the same check as reading it directly, but
    // returns null and words its message as "input file".
    EXPECT_EQ(copy_source_into_file(source, path.c_str(), false, (dir / "copy").c_str(), table,
                                    exit_code, why),
              nullptr);
    EXPECT_EQ(why, "can't open input file (" + reason + ")");
  }
}

// A NUL byte ends its physical line; the line after it is a statement of
// its own.
TEST_F(KnobIncludeTest, ANulByteEndsItsLineOnly) {
  // The length must be given because the literal contains a NUL, at which the string would
  // otherwise end. It is 7 characters of "NUL = x", the NUL, "y" and a newline, then 10 for the
  // second line: 20.
  write_file(dir / "nul.conf", std::string("NUL = x\0y\nAFTER = z\n", 20));
  EXPECT_EQ(parse("include : $(TMP)/nul.conf\n"), 0);
  EXPECT_EQ(knob("NUL"), "x");
  EXPECT_EQ(knob("AFTER"), "z");
}

TEST_F(KnobIncludeTest, CommandOutputIsIncluded) {
  EXPECT_EQ(parse("include : \"/bin/printf 'A=1\\nB = two words\\n'\" |\n"), 0) << errmsg;
  EXPECT_EQ(knob("A"), "1");
  EXPECT_EQ(knob("B"), "two words");
  EXPECT_EQ(parse("include command : /bin/printf A=5\n"), 0);
  EXPECT_EQ(knob("A"), "5");
  // The recorded source name ends in " |" although the statement used the command keyword and no
  // pipe.
  EXPECT_STREQ(source_of("A"), "/bin/printf A=5 |");
}

TEST_F(KnobIncludeTest, CommandsThatFailOrAreNoCommandsEndTheParse) {
  // Prints a good assignment before it fails. Direct command output is parsed before the exit code
  // is judged, so A is set although the parse returns -1.
  const std::string exits_3 = counting_command("A=1\\n", 3);
  const struct {
    const char* what;
    std::string text;
    std::optional<std::string> a;
    std::string message;
  } cases[] = {
      {"a command exiting 3 after good output", "include : " + exits_3 + " |\n", "1",
       "Error \"" + exits_3 + " |\": command terminated with exit code 3\n"},
      {"a pipe into another program", "include : /bin/echo A=1 | more\n", std::nullopt,
       "Error \"/bin/echo A=1 | more\", Line 0, Include Depth 1: not a valid command, | must be "
       "at the end\n\n"},
      {"a program that does not exist", "include : /no/such/program |\n", std::nullopt,
       "Error \"/no/such/program |\", Line 0, Include Depth 1: not a valid command, errno=2 : "
       "No such file or directory\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse(c.text), -1) << c.what;
    EXPECT_EQ(knob("A"), c.a) << c.what;
    // The first message is the one that names the cause.
    EXPECT_EQ(messages().front(), c.message) << c.what;
  }
}

TEST_F(KnobIncludeTest, CommandOutputIsCachedIntoAFile) {
  const std::string cache = dir / "cache";
  const std::string command = counting_command("A=5\\n", 0);
  // Used twice unchanged, so the only difference between the two parses is whether the cache file
  // exists.
  const std::string statement = "include command into $(TMP)/cache : " + command + "\n";
  EXPECT_EQ(parse(statement), 0) << errmsg;
  EXPECT_EQ(knob("A"), "5");
  EXPECT_EQ(runs(), 1);
  EXPECT_EQ(read_file(cache), "A=5\n");
  // On the first load the knob is attributed to the command; the second load, further down, names
  // the cache file instead.
  EXPECT_STREQ(source_of("A"), (command + " |").c_str());

  // The cache is read without running the command.
  EXPECT_EQ(parse(statement), 0);
  EXPECT_EQ(knob("A"), "5");
  EXPECT_EQ(runs(), 1);
  EXPECT_STREQ(source_of("A"), cache.c_str());

  // A failed copy leaves no partial cache behind.
  std::remove(cache.c_str());
  // With the cache gone the command has to run, which brings the counter to 2.
  const std::string failing = counting_command("A=1\\n", 3);
  EXPECT_EQ(parse("include command into $(TMP)/cache : " + failing + "\n"), -1);
  EXPECT_EQ(runs(), 2);
  // Unlike output included directly, output bound for a cache is parsed only after the copy has
  // succeeded, so nothing from the failing command reaches the table.
  EXPECT_EQ(knob("A"), std::nullopt);
  EXPECT_EQ(messages().back(),
            "Error \"" + failing + "\", Line 0, Include Depth 1: exited with error 3\n");
  EXPECT_FALSE(std::ifstream(cache).good());
}

// A file-size limit below the command's output: the copy fails at a write
// or at the close, and no partial cache is left to be read next time.
TEST_F(KnobIncludeTest, AFullDiskFailsTheCacheCopy) {
  const std::string cache = dir / "cache";
  // The size limit applies to a whole process, so only a child takes it on and the test program
  // itself keeps its own.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // By default this signal would kill the child at the first write past the limit. Ignored, the
    // write fails with an error number instead, which the copy can report.
    signal(SIGXFSZ, SIG_IGN);
    rlimit limit{4096, 4096};
    setrlimit(RLIMIT_FSIZE, &limit);
    // The numbers 1 to 30000 with their newlines take 168894 bytes, far beyond the limit of 4096.
    const int result = parse("include command into $(TMP)/cache : /usr/bin/seq 1 30000\n");
    const bool reported = messages().back().find("write error 27 during copy") != std::string::npos;
    // Failed expectations in the child would not reach the parent, so the verdict travels as the
    // exit code. _exit also skips destructors, which leaves the temporary directory to the parent.
    _exit(result == -1 && reported && !std::ifstream(cache).good() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // A child killed by a signal has no exit code, so this must hold before the code is read.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(std::ifstream(cache).good());
}

// A cache that is a link or another account's file could hand anyone the
// configuration: it is not read, the command runs, and its output replaces
// it as an owner-only file of the reader's.
TEST_F(KnobIncludeTest, ACacheThatIsALinkOrAnotherAccountsIsNotRead) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
  const std::string cache = dir / "cache";
  const std::string planted = dir / "planted";
  const struct {
    const char* what;
    std::function<void()> plant;
  } cases[] = {
      {"a link", [&] { ASSERT_EQ(symlink(planted.c_str(), cache.c_str()), 0); }},
      {"another account's file",
       [&] {
         write_file(cache, "A=planted\n");
         ASSERT_EQ(chown(cache.c_str(), 65534, 65534), 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears what the previous case left, since symlink() fails when the name already exists.
    // Removing a link leaves its target alone.
    std::remove(cache.c_str());
    write_file(planted, "A=planted\n");
    c.plant();
    const std::string command = counting_command("A=5\n", 0);
    // The counter file carries over from case to case, so only the difference shows whether this
    // command ran.
    const int runs_before = runs();
    EXPECT_EQ(parse("include command into $(TMP)/cache : " + command + "\n"), 0) << errmsg;
    EXPECT_EQ(knob("A"), "5");
    EXPECT_EQ(runs(), runs_before + 1);
    struct stat st {};
    // lstat looks at the name itself, so a link still in place fails the regular-file check
    // instead of being followed.
    ASSERT_EQ(lstat(cache.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, 0u);
    // The mask covers the group and other bits: mode 0600 gives 0, while 0644 would give 044 and
    // fail.
    EXPECT_EQ(st.st_mode & 077, 0u);
    EXPECT_EQ(read_file(cache), "A=5\n");
    // The linked file must be unchanged, which shows that the output replaced the link and was not
    // written through it.
    EXPECT_EQ(read_file(planted), "A=planted\n");
  }
}

TEST_F(KnobIncludeTest, CacheDestinationsAreChecked) {
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"include command into x| : /bin/echo\n",
       "Error \"main.conf\", Line 1, destination for 'include into' may not be a script\n"},
      {"include command into $(EMPTY) : /bin/echo\n",
       "Error \"main.conf\", Line 1, destination for 'include into' expanded to ''\n"},
      {"include command into : /bin/echo\n",
       "Error \"main.conf\", Line 1: unexpected keyword(s) 'command into' after include expected "
       "filename after keyword 'into'\n"},
      {"include nonsense : /bin/echo\n",
       "Error \"main.conf\", Line 1: unexpected keyword(s) 'nonsense' after include \n"},
      {"include : /no/such/dir/cache\n",
       "Error \"/no/such/dir/cache\", Line 0, Include Depth 1: can't open file (No such file or "
       "directory)\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse(c.text), -1) << c.text;
    EXPECT_EQ(messages().back(), c.message) << c.text;
  }
  // Here the statement is well formed and the failure comes from creating the cache, so the
  // message names the command as the source and the destination as the file that could not be
  // written.
  EXPECT_EQ(parse("include command into /no/such/dir/cache : /bin/echo A=1\n"), -1);
  EXPECT_EQ(messages().back(),
            "Error \"/bin/echo A=1\", Line 0, Include Depth 1: can't open '/no/such/dir/cache' for "
            "write\n");
}

TEST_F(KnobIncludeTest, IncludesNestNineteenDeep) {
  // f1 includes f2 ... each file sets its own knob.
  const auto chain = [&](int files) {
    // For 3 files, f1 sets K1 and includes f2, f2 sets K2 and includes f3, and f3 only sets K3.
    // Each knob comes before the include, so it is set even when the deeper file is refused.
    for (int i = 1; i <= files; ++i) {
      std::string text = "K" + std::to_string(i) + " = " + std::to_string(i) + "\n";
      if (i < files) text += "include : " + dir / ("f" + std::to_string(i + 1)) + "\n";
      write_file(dir / ("f" + std::to_string(i)), text);
    }
    return "include : " + dir / "f1" + "\n";
  };
  EXPECT_EQ(parse(chain(19)), 0) << errmsg;
  EXPECT_EQ(knob("K19"), "19");
  EXPECT_EQ(config_local_sources().number(), 19);

  // The twentieth level is refused with its own result, -2. The files down to f19 have already
  // been read up to their include line, so K19 exists and K20 does not.
  EXPECT_EQ(parse(chain(20)), -2);
  EXPECT_EQ(knob("K19"), "19");
  EXPECT_EQ(knob("K20"), std::nullopt);
  EXPECT_EQ(messages().front(),
            "Error \"" + dir / "f20" + "\", Line 0, Include Depth 20: includes nested too deep\n");
}

TEST_F(KnobIncludeTest, IncludesCanBeRefused) {
  write_file(dir / "a.conf", "A = 1\n");
  EXPECT_EQ(parse("B = 1\ninclude : " + dir / "a.conf" + "\n", KNOB_PARSE_NO_INCLUDE), -1);
  EXPECT_EQ(knob("A"), std::nullopt);
  EXPECT_EQ(messages().back(),
            "Error \"main.conf\", Line 2, include statement is not allowed in this context\n");
  // Includes with '=' are assignments.
  EXPECT_EQ(parse("include = 5\n", KNOB_PARSE_NO_INCLUDE), 0);
  EXPECT_EQ(knob("include"), "5");
}

TEST_F(KnobIncludeTest, NoChildOutlivesItsLoad) {
  for (int load = 0; load < 4; ++load) {
    // Without this the later loads would read the cache and the command would start no child.
    std::remove((dir / "cache").c_str());
    parse(
        "include : /bin/printf A=1 |\n"
        "include command into $(TMP)/cache : " +
        counting_command("B=2\\n", 0) + "\n");
    // The failing commands matter as much as the good ones: their children have to be collected on
    // the error paths too.
    parse("include : " + counting_command("A=1\\n", 3) + " |\n");
    parse("include command into $(TMP)/cache2 : " + counting_command("A=1\\n", 4) + "\n");
  }
  int status = 0;
  errno = 0;
  // With no children left, waitpid fails with ECHILD. A child still running would give 0, and one
  // that ended uncollected would give its process id.
  EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  // Each of the 4 loads runs 3 counting commands; /bin/printf does not touch the counter.
  EXPECT_EQ(runs(), 12);
}

// Works without the fixture, opening and closing a source directly so that the effect of the close
// can be seen on its own.
TEST(KnobSourceTest, ASourceCommandIsWaitedForOnClose) {
  KnobTable table;
  init_knob_table(table, 0);
  KnobSource source;
  std::string errmsg;
  FILE* file = open_knob_source(source, "\"/bin/sh -c 'printf x; exit 7'\"", true, table, errmsg);
  ASSERT_NE(file, nullptr) << errmsg;
  EXPECT_TRUE(source.command);
  EXPECT_EQ(fgetc(file), 'x');
  // The last argument is the parse result so far. A 0 becomes -1 because the command exited with
  // 7, which is known only once it has been waited for.
  EXPECT_EQ(close_knob_source(file, source, table, 0), -1);
  EXPECT_EQ(std::string(table.error_stack->messageAt(0)),
            "Error \"\"/bin/sh -c 'printf x; exit 7'\" |\": command terminated with exit code 7\n");
  // A parse that already failed keeps its own result.
  file = open_knob_source(source, "/bin/false |", false, table, errmsg);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(close_knob_source(file, source, table, -3), -3);
}

}  // namespace
}  // namespace knob_includes_test
}  // namespace quarlo
