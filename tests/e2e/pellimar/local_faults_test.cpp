// Faults of the host and of the way, made for real: a source whose read
// fails, a DEST whose close fails (the I/O fault shim, preloaded), a DEST
// that is a link leading nowhere, and a proxy or a server nobody listens
// for. No run reports success unless every byte arrived, what the run
// created and could not store whole is gone, and a failure to connect names
// what could not be reached. The shim cuts the waits between tries to a
// thousandth, so 21 tries take a fraction of a second.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/e2e/pellimar/fault_shim.h"
#include "tests/support/local_servers.h"
#include "tests/support/pellimar_run.h"
#include "tests/support/refused_port.h"

namespace quarlo_test {
namespace local_faults_test {
namespace {

namespace fs = std::filesystem;

const size_t kSourceSize = 1000000;
const int kReadBeforeFault = 65536;

struct Row {
  const char* what;
  std::vector<std::string> args;
  std::vector<std::string> env;  // the faults, beside the shim
  int exit_status;
  std::string err;             // standard error, whole
  std::string transfer_error;  // the record's TransferError, whole
  std::string tries;
  std::vector<std::string> absent = {};  // paths that must not be left
  std::vector<std::string> whole = {};   // paths that must hold the source whole
};

bool exists(const std::string& path) {
  struct stat status;
  return lstat(path.c_str(), &status) == 0;
}

class PellimarLocalFaults : public testing::Test {
 protected:
  void SetUp() override {
    source_bytes_ = patterned_bytes(kSourceSize, 23);
    write_file(source_, source_bytes_);
    write_file(served_.file("data.bin"), source_bytes_);
  }

  std::string link_to_nowhere(const std::string& name) {
    const std::string link = work_.file(name);
    EXPECT_EQ(symlink(work_.file(name + ".target").c_str(), link.c_str()), 0);
    return link;
  }

  void run_rows(const std::vector<Row>& rows) {
    for (const Row& row : rows) {
      SCOPED_TRACE(row.what);
      RunResult r = run_pellimar(row.args, with_fault_shim(row.env));
      EXPECT_EQ(r.exit_status, row.exit_status) << r.out << r.err;
      EXPECT_EQ(r.err, row.err);
      PrintedRecord record = parse_printed_record(r.out);
      EXPECT_EQ(record.value("TransferSuccess"), row.exit_status == 0 ? "true" : "false");
      EXPECT_EQ(record.text("TransferError"), row.transfer_error) << r.out;
      EXPECT_EQ(record.value("TransferTries"), row.tries);
      EXPECT_EQ((r.out + r.err).find("s3cret"), std::string::npos);
      for (const std::string& path : row.absent) EXPECT_FALSE(exists(path)) << path;
      for (const std::string& path : row.whole)
        EXPECT_TRUE(read_file(path) == source_bytes_) << path;
    }
  }

  TempDir served_, work_;
  std::string source_ = work_.file("source.bin");
  std::string source_bytes_;
};

// A source whose read fails after 64 KiB, by file, over http and from a
// file URL; and DEST closed with a lost write.
TEST_F(PellimarLocalFaults, ReadAndCloseFailuresAreNeverSuccesses) {
  NginxServer nginx(served_.path());
  ASSERT_TRUE(nginx.ok());
  ScriptedHttpServer scripted(served_.path());
  ASSERT_TRUE(scripted.ok());
  const std::string http = "http://127.0.0.1:" + std::to_string(nginx.http_port());
  const std::vector<std::string> read_fault = {
      "QUARLO_FAULT_READ_PATH=" + source_,
      "QUARLO_FAULT_READ_AFTER=" + std::to_string(kReadBeforeFault)};
  const std::string unread =
      "Could not read " + source_ + " after 65536 of 1000000 bytes: Input/output error";
  // The download goes to a file of the run's own beside DEST, whose close
  // fails: every close in DEST's folder fails.
  TempDir closing;
  const std::string closed = closing.file("closed.bin");
  const std::string closed_before = closing.file("closed-before.bin");
  write_file(closed_before, "there before the run\n");
  const std::string unwritten =
      "Client library encountered an error: Failed writing received data to disk/application";
  const std::vector<Row> rows = {
      {"upload to a file URL, source read fails",
       {source_, "file://" + work_.file("uploaded.bin")},
       read_fault,
       1,
       "ERROR: " + unread + "\n",
       unread,
       "1"},
      {"upload over http, source read fails: no stall, no retry",
       {source_, scripted.url("/upload/stored.bin")},
       read_fault,
       1,
       "ERROR: " + unread + "\n",
       unread,
       "1"},
      {"download of a file URL whose read fails",
       {"file://" + source_, work_.file("from-file.bin")},
       read_fault,
       1,
       "ERROR: could not read " + source_ + ": Input/output error\n",
       "Client library encountered an error: Couldn't read a file:// file",
       "1"},
      {"download whose new DEST fails to close",
       {http + "/data.bin", closed},
       {"QUARLO_FAULT_CLOSE_IN=" + closing.path()},
       1,
       "ERROR: could not write output file " + closed + ": Input/output error\n",
       unwritten,
       "1",
       {closed}},
      {"download whose DEST was there before and fails to close: it stays as it was",
       {http + "/data.bin", closed_before},
       {"QUARLO_FAULT_CLOSE_IN=" + closing.path()},
       1,
       "ERROR: could not write output file " + closed_before + ": Input/output error\n",
       unwritten,
       "1"},
      {"the same download without a fault",
       {http + "/data.bin", work_.file("whole.bin")},
       {},
       0,
       "",
       "",
       "1",
       {},
       {work_.file("whole.bin")}},
  };
  run_rows(rows);
  EXPECT_EQ(read_file(closed_before), "there before the run\n");
  // Nothing of the download is left beside DEST.
  EXPECT_EQ(std::distance(fs::directory_iterator(closing.path()), fs::directory_iterator()), 1);
  // Of a source that failed, at most the bytes read before the fault left;
  // a download of it leaves nothing.
  EXPECT_LE(read_file(work_.file("uploaded.bin")).size(), size_t(kReadBeforeFault));
  EXPECT_FALSE(exists(work_.file("from-file.bin")));
  // The server stores what the body held when the connection ended.
  EXPECT_LE(read_file(served_.file("uploads/stored.bin")).size(), size_t(kReadBeforeFault));
}

// A file URL's file is read to its end whatever its size said: the size
// /proc gives is 0, and /proc/self/mem's first read fails (EIO), the
// plugin's own memory being unmapped there. A failed read fails the run
// with its reason and leaves DEST as it was; a file whose size said 0 and
// that holds more is copied whole.
TEST_F(PellimarLocalFaults, AFileUrlIsReadToItsEndWhateverItsSizeSaid) {
  const std::string link = work_.file("mem-link");
  ASSERT_EQ(symlink("/proc/self/mem", link.c_str()), 0);
  const std::string unread = "Client library encountered an error: Couldn't read a file:// file";
  struct Case {
    std::string path;
    int exit_status;
    std::string err;
  };
  const Case cases[] = {
      {"/proc/self/mem", 1, "ERROR: could not read /proc/self/mem: Input/output error\n"},
      {link, 1, "ERROR: could not read " + link + ": Input/output error\n"},
      {"/proc/self/status", 0, ""},
      {source_, 0, ""},
  };
  for (const Case& c : cases) {
    for (bool before : {true, false}) {
      SCOPED_TRACE(c.path + (before ? ", DEST there before" : ""));
      const std::string dest = work_.file("copy.bin");
      unlink(dest.c_str());
      if (before) write_file(dest, "there before the run\n");
      RunResult r = run_pellimar({"file://" + c.path, dest});
      EXPECT_EQ(r.exit_status, c.exit_status);
      EXPECT_EQ(r.err, c.err);
      const PrintedRecord record = parse_printed_record(r.out);
      if (c.exit_status != 0) {
        EXPECT_EQ(record.text("TransferError"), unread) << r.out;
        EXPECT_EQ(record.value("TransferTries"), "1");
        EXPECT_EQ(exists(dest), before);
        if (before) {
          EXPECT_EQ(read_file(dest), "there before the run\n");
        }
        continue;
      }
      const std::string copy = read_file(dest);
      EXPECT_EQ(record.value("TransferFileBytes"), std::to_string(copy.size())) << r.out;
      if (c.path == source_) {
        EXPECT_TRUE(copy == source_bytes_);
      } else {
        EXPECT_EQ(copy.rfind("Name:\tpellimar\n", 0), 0u) << copy;
      }
    }
  }
}

// DEST a link that leads nowhere: a failed run removes the file it created
// at the link's target, and the link stays as it was.
TEST_F(PellimarLocalFaults, ALinkToNowhereGetsNoFileFromAFailedRun) {
  NginxServer nginx(served_.path());
  ASSERT_TRUE(nginx.ok());
  FtpServer ftp(served_.path());
  ASSERT_TRUE(ftp.ok());
  const std::string http = "http://127.0.0.1:" + std::to_string(nginx.http_port());
  const std::string link_404 = link_to_nowhere("404.bin");
  const std::string link_ftp = link_to_nowhere("ftp.bin");
  const std::string link_ok = link_to_nowhere("ok.bin");
  const std::vector<Row> rows = {
      {"404",
       {http + "/absent.bin", link_404},
       {},
       1,
       "",
       "Server returned HTTP error code 404",
       "1",
       {link_404 + ".target"}},
      {"ftp login refused",
       {"ftp://alice:s3cret@127.0.0.1:" + std::to_string(ftp.port()) + "/data.bin", link_ftp},
       {},
       1,
       "",
       "Client library encountered an error: Login denied",
       "1",
       {link_ftp + ".target"}},
      {"a download that succeeds fills the target",
       {http + "/data.bin", link_ok},
       {},
       0,
       "",
       "",
       "1",
       {},
       {link_ok + ".target"}},
  };
  run_rows(rows);
  for (const std::string& link : {link_404, link_ftp, link_ok}) {
    struct stat status;
    EXPECT_TRUE(lstat(link.c_str(), &status) == 0 && S_ISLNK(status.st_mode)) << link;
  }
}

// Nobody listens: every try fails to connect, and the record names the
// address, the proxy's when the way goes through one.
TEST_F(PellimarLocalFaults, AFailureToConnectNamesWhatCouldNotBeReached) {
  RefusedPort server, proxy;
  const std::string server_port = std::to_string(server.port());
  const std::string proxy_port = std::to_string(proxy.port());
  const std::string refused = "Client library encountered an error: Couldn't connect to server: ";
  const std::string dest = work_.file("never.bin");
  const std::vector<Row> rows = {
      {"no proxy",
       {"http://127.0.0.1:" + server_port + "/data.bin", dest},
       {},
       1,
       "",
       refused + "could not reach 127.0.0.1 port " + server_port,
       "21",
       {dest}},
      {"https_proxy at a closed port",
       {"https://127.0.0.1:" + server_port + "/data.bin", dest},
       {"https_proxy=http://alice:s3cret@127.0.0.1:" + proxy_port + "/"},
       1,
       "",
       refused + "could not reach 127.0.0.1 port " + proxy_port +
           " (the proxy https_proxy=http://alice:***@127.0.0.1:" + proxy_port + "/)",
       "21",
       {dest}},
  };
  run_rows(rows);
}

}  // namespace
}  // namespace local_faults_test
}  // namespace quarlo_test
