// What a person running the plugin by hand reads: the usage when help is
// asked for or the call is wrong, the path and the system's reason beside a
// local failure, and with -diagnostic which try failed and when the next
// comes. The texts the callers know stay as they are.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <sstream>

#include "tests/support/local_servers.h"
#include "tests/support/machine_speed.h"
#include "tests/support/pellimar_run.h"
#include "tests/support/refused_port.h"

namespace quarlo_test {
namespace operator_messages_test {
namespace {

// What a row expects on standard output.
enum class Out {
  kUsage,    // the usage, whole
  kNothing,  // not a byte
  kRecord,   // a record whose TransferError is the row's
};

struct Row {
  const char* what;
  std::vector<std::string> args;
  int exit_status;
  std::string err;  // standard error, whole
  Out out;
  std::string transfer_error = "";
};

void expect_usage(const std::string& out) {
  const std::string program = pellimar_binary();
  // The first line is the one callers know, argv[0] and all.
  EXPECT_EQ(out.substr(0, out.find('\n') + 1), "Usage: " + program + " SOURCE DEST\n");
  for (const std::string& form :
       {program + " SOURCE DEST -diagnostic\n", program + " -jovalin\n", program + " --help\n",
        std::string("  URL FILE "), std::string("  URL - "), std::string("  FILE URL "),
        std::string("  -diagnostic "), std::string("21 tries at most")}) {
    EXPECT_NE(out.find(form), std::string::npos) << "no \"" << form << "\" in:\n" << out;
  }
}

TEST(PellimarOperatorMessages, EachCallEndsWithItsStatusAndSaysWhy) {
  TempDir work;
  const std::string readme = "file://" + source_dir() + "/README.md";
  const std::string missing = work.file("absent.bin");
  const std::string no_folder = work.file("no-folder/out.bin");
  const std::string read_error =
      "Client library encountered an error: Couldn't read a file:// file";
  const Row rows[] = {
      {"help asked for", {"--help"}, 0, "", Out::kUsage},
      {"help asked for, short", {"-h"}, 0, "", Out::kUsage},
      {"no arguments", {}, 1, "", Out::kUsage},
      {"SOURCE alone", {readme}, 1, "", Out::kUsage},
      {"a third word that is not -diagnostic",
       {readme, work.file("out"), "--help"},
       1,
       "",
       Out::kUsage},
      // Help is asked for alone: with DEST, "--help" is a local file to upload.
      {"help with DEST",
       {"--help", "http://127.0.0.1:9/x"},
       1,
       "ERROR: File --help could not be opened\nERROR: --help: No such file or directory\n",
       Out::kNothing},
      {"file URL of a missing file",
       {"file://" + missing, work.file("out")},
       1,
       "ERROR: could not read " + missing + ": No such file or directory\n",
       Out::kRecord,
       read_error},
      {"file URL, percent-encoded",
       {"file://" + work.file("a%20b.bin"), work.file("out")},
       1,
       "ERROR: could not read " + work.file("a b.bin") + ": No such file or directory\n",
       Out::kRecord,
       read_error},
      {"DEST in a missing folder",
       {readme, no_folder},
       1,
       "ERROR: could not open output file " + no_folder + "\nERROR: " + no_folder +
           ": No such file or directory\n",
       Out::kNothing},
      {"DEST a folder",
       {readme, work.path()},
       1,
       "ERROR: could not open output file " + work.path() + "\nERROR: " + work.path() +
           ": Is a directory\n",
       Out::kNothing},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    RunResult r = run_pellimar(row.args);
    EXPECT_EQ(r.exit_status, row.exit_status);
    EXPECT_EQ(r.err, row.err);
    switch (row.out) {
      case Out::kUsage: expect_usage(r.out); break;
      case Out::kNothing: EXPECT_EQ(r.out, ""); break;
      case Out::kRecord:
        EXPECT_EQ(parse_printed_record(r.out).text("TransferError"), row.transfer_error) << r.out;
        break;
    }
  }
  // A wrong call shows the same usage as a call for help.
  EXPECT_EQ(run_pellimar({}).out, run_pellimar({"--help"}).out);
  // Help that could not be written out is no success.
  RunResult full =
      run_program({"/bin/sh", "-c", "exec \"$0\" --help >/dev/full", pellimar_binary()});
  EXPECT_EQ(full.exit_status, 1);
}

std::vector<std::string> lines_starting(const std::string& text, const std::string& start) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(start, 0) == 0) lines.push_back(line);
  }
  return lines;
}

// The whole count of 21 tries, with their real waits, is the slow test's
// (tests/slow/refused_connection_test.cpp); here the first two, a second or
// so apart, and the silence of a run without -diagnostic beside them.
TEST(PellimarOperatorMessages, DiagnosticRetriesSayWhichTryAndWhenTheNextComes) {
  for (const char* name : {"http_proxy", "all_proxy", "ALL_PROXY"}) unsetenv(name);
  RefusedPort refused;
  const std::string url = "http://127.0.0.1:" + std::to_string(refused.port()) + "/data.bin";
  TempDir work;
  BackgroundProcess diagnosed, quiet;
  ASSERT_TRUE(diagnosed.start({pellimar_binary(), url, work.file("a.bin"), "-diagnostic"},
                              work.file("diagnosed.err")));
  ASSERT_TRUE(quiet.start({pellimar_binary(), url, work.file("b.bin")}, work.file("quiet.err")));
  PeerDeadline deadline(30000);
  while (read_file(work.file("diagnosed.err")).find("next in 2 s\n") == std::string::npos &&
         !deadline.passed()) {
    usleep(50 * 1000);
  }
  diagnosed.stop();
  quiet.stop();
  const std::string err = read_file(work.file("diagnosed.err"));
  EXPECT_EQ(lines_starting(err, "try "),
            (std::vector<std::string>{"try 1 of 21, next in 1 s", "try 2 of 21, next in 2 s"}))
      << err;
  EXPECT_EQ(lines_starting(err, "curl_easy_perform returned CURLcode 7: ").size(), 2u) << err;
  EXPECT_EQ(read_file(work.file("quiet.err")), "");
}

}  // namespace
}  // namespace operator_messages_test
}  // namespace quarlo_test
