// A destination on a full file system: every write, flush and close of the
// output is checked, and a run that could not store every byte fails.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "tests/support/local_servers.h"
#include "tests/support/pellimar_run.h"

namespace quarlo_test {
namespace {

// The tmpfs holds 1 MiB; the resource needs a few hundred bytes more.
const char kTmpfsSize[] = "1m";
const size_t kTooLarge = 1049000;

// Runs pellimar in a private mount namespace where `mount_point` is a fresh
// 1 MiB tmpfs, with `dest` (relative to it) as DEST; "-" sends standard
// output into the tmpfs file "stdout". What the run left in the tmpfs is
// copied to `copy` before the namespace goes.
RunResult run_on_small_tmpfs(const std::string& mount_point, const std::string& source,
                             const std::string& dest, const std::string& copy) {
  const std::string script =
      "m=$0; dest=$1; copy=$2; shift 2\n"
      "mount -t tmpfs -o size=" +
      std::string(kTmpfsSize) +
      " quarlo-full \"$m\" || exit 99\n"
      "if [ \"$dest\" = - ]; then \"$@\" - > \"$m/stdout\"; s=$?; out=\"$m/stdout\"\n"
      "else \"$@\" \"$m/$dest\"; s=$?; out=\"$m/$dest\"; fi\n"
      "if [ -e \"$out\" ]; then cat \"$out\" > \"$copy\" || exit 98; fi\n"
      "exit $s\n";
  std::vector<std::string> argv = {"unshare", "--mount",   "--", "sh", "-c",
                                   script,    mount_point, dest, copy, pellimar_binary(),
                                   source};
  RunOptions options;
  options.unset_env = {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};
  return run_program(argv, options);
}

class PellimarFullDisk : public testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  }
  TempDir served_, mount_point_, work_;
};

TEST_F(PellimarFullDisk, DownloadThatDoesNotFitFailsOverEveryProtocol) {
  const std::string resource = patterned_bytes(kTooLarge, 11);
  write_file(served_.file("data.bin"), resource);
  NginxServer nginx(served_.path());
  ASSERT_TRUE(nginx.ok());
  FtpServer ftp(served_.path());
  ASSERT_TRUE(ftp.ok());
  const std::string sources[] = {
      "http://127.0.0.1:" + std::to_string(nginx.http_port()) + "/data.bin",
      "ftp://127.0.0.1:" + std::to_string(ftp.port()) + "/data.bin",
      "file://" + served_.file("data.bin"),
  };
  for (const std::string& source : sources) {
    SCOPED_TRACE(source);
    const std::string copy = work_.file("copy");
    unlink(copy.c_str());
    RunResult r = run_on_small_tmpfs(mount_point_.path(), source, "out.bin", copy);
    EXPECT_EQ(r.exit_status, 1) << r.out << r.err;
    PrintedRecord record = parse_printed_record(r.out);
    EXPECT_EQ(record.value("TransferSuccess"), "false") << r.out;
    EXPECT_EQ(record.text("TransferError"),
              "Client library encountered an error: Failed writing received data to "
              "disk/application");
    EXPECT_EQ(record.value("TransferTries"), "1");  // a full disk is not retried
    // The DEST the run created and could not fill is gone.
    EXPECT_NE(access(copy.c_str(), F_OK), 0);
  }
}

TEST_F(PellimarFullDisk, DownloadThatFitsIsStoredWhole) {
  // The same rig with a resource that fits shows that only the space decides.
  const std::string resource = patterned_bytes(600 * 1000, 12);
  write_file(served_.file("data.bin"), resource);
  const std::string copy = work_.file("copy");
  RunResult r = run_on_small_tmpfs(mount_point_.path(), "file://" + served_.file("data.bin"),
                                   "out.bin", copy);
  EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
  EXPECT_EQ(parse_printed_record(r.out).value("TransferSuccess"), "true");
  EXPECT_TRUE(read_file(copy) == resource);
}

TEST_F(PellimarFullDisk, StandardOutputOnAFullDiskFails) {
  // The body does not fit; or the body fits and the record after it does not.
  struct Case {
    const char* what;
    size_t size;
  };
  const Case cases[] = {{"body too large", kTooLarge}, {"record does not fit", 1048576 - 100}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string resource = patterned_bytes(c.size, 13);
    write_file(served_.file("data.bin"), resource);
    const std::string copy = work_.file("copy");
    RunResult r =
        run_on_small_tmpfs(mount_point_.path(), "file://" + served_.file("data.bin"), "-", copy);
    EXPECT_EQ(r.exit_status, 1) << r.err;
    // Whatever reached the stream is a true beginning of the resource.
    const std::string stored = read_file(copy);
    const size_t body = std::min(stored.size(), resource.size());
    EXPECT_TRUE(stored.compare(0, body, resource, 0, body) == 0);
  }
}

}  // namespace
}  // namespace quarlo_test
