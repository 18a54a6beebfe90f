// The plugin's command line: the capability request and the shapes that only
// earn the usage text.
#include <gtest/gtest.h>

#include "tests/support/local_servers.h"
#include "tests/support/pellimar_run.h"
#include "tests/support/temp_dir.h"

namespace quarlo_test {
namespace {

TEST(PellimarCommandLine, CapabilityRecordIsExactlyThreeLines) {
  RunResult r = run_pellimar({"-jovalin"});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.out,
            "PluginVersion = \"0.1\"\n"
            "PluginType = \"FileTransfer\"\n"
            "SupportedMethods = \"http,https,ftp,file\"\n");
  EXPECT_EQ(r.err, "");
}

TEST(PellimarCommandLine, WrongShapesPrintUsageOnStandardOutput) {
  const std::vector<std::vector<std::string>> shapes = {
      {},                        // nothing
      {"file:///etc/hostname"},  // SOURCE alone
      {"-JOVALIN"},              // the capability word is case-sensitive
      {"-jovalin "},
      {"file:///etc/hostname", "out", "-verbose"},  // third word not "-diagnostic"
      {"file:///etc/hostname", "out", "extra", "-diagnostic"},
  };
  for (const auto& args : shapes) {
    SCOPED_TRACE(testing::PrintToString(args));
    RunResult r = run_pellimar(args);
    EXPECT_EQ(r.exit_status, 1);
    // The usage's first line; the forms that follow it are the operator
    // messages' test.
    EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1),
              "Usage: " + pellimar_binary() + " SOURCE DEST\n");
    EXPECT_EQ(r.err, "");
  }
}

TEST(PellimarCommandLine, CapabilityWordWithASecondArgumentIsATransfer) {
  // "-jovalin" is then SOURCE: a local file to upload, which does not exist.
  RunResult r = run_pellimar({"-jovalin", "http://127.0.0.1:9/x"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(
      r.err,
      "ERROR: File -jovalin could not be opened\nERROR: -jovalin: No such file or directory\n");
  EXPECT_EQ(r.out, "");
}

TEST(PellimarCommandLine, DiagnosticSwitchIsTheThirdArgumentAndLaterOnesAreIgnored) {
  TempDir work;
  const std::string source = "file://" + source_dir() + "/README.md";
  const std::string dest = work.file("copy");
  RunResult r = run_pellimar({source, dest, "-diagnostic", "ignored"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.err.rfind("fetching " + source + " to " + dest + "\n", 0), 0u) << r.err;
  EXPECT_TRUE(read_file(dest) == read_file(source_dir() + "/README.md"));
}

}  // namespace
}  // namespace quarlo_test
