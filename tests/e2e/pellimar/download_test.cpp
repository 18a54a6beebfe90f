// Downloads over every supported protocol from real servers on 127.0.0.1:
// the stored file and the statistics record.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <regex>

#include "tests/support/local_servers.h"
#include "tests/support/pellimar_run.h"

namespace quarlo_test {
namespace download_test {
namespace {

const size_t kResourceSize = 300 * 1024 + 17;

// The attributes a successful download may print (no TransferError, and no
// cache attributes from servers that send no cache headers).
const std::string kRecordNames[] = {"ConnectionTimeSeconds",
                                    "TransferEndTime",
                                    "TransferFileBytes",
                                    "TransferHTTPStatusCode",
                                    "TransferHostName",
                                    "TransferLocalMachineName",
                                    "TransferProtocol",
                                    "TransferStartTime",
                                    "TransferSuccess",
                                    "TransferTotalBytes",
                                    "TransferTries",
                                    "TransferType",
                                    "TransferUrl"};

class PellimarDownload : public testing::Test {
 protected:
  void SetUp() override {
    resource_ = patterned_bytes(kResourceSize);
    write_file(served_.file("data.bin"), resource_);
  }

  // Runs a download to DEST and checks what every successful download shows.
  PrintedRecord expect_download(const std::string& source,
                                const std::vector<std::string>& prefix = {}) {
    const std::string dest = work_.file("out.bin");
    std::vector<std::string> argv = prefix;
    argv.push_back(pellimar_binary());
    argv.push_back(source);
    argv.push_back(dest);
    RunOptions options;
    options.unset_env = {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};
    RunResult r = run_program(argv, options);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.err, "");  // no refused option, no diagnostics
    EXPECT_TRUE(read_file(dest) == resource_);
    PrintedRecord record = parse_printed_record(r.out);
    EXPECT_TRUE(record.malformed.empty()) << r.out;
    std::vector<std::string> names = record.names();
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end())) << r.out;
    // Every name is one of the record's; the local name only when the host
    // could resolve its own name.
    for (const std::string& name : names) {
      EXPECT_TRUE(std::find(std::begin(kRecordNames), std::end(kRecordNames), name) !=
                  std::end(kRecordNames))
          << name;
    }
    if (record.has("TransferLocalMachineName")) {
      EXPECT_NE(record.text("TransferLocalMachineName"), "");
    }
    EXPECT_EQ(record.value("TransferFileBytes"), std::to_string(kResourceSize));
    EXPECT_EQ(record.value("TransferTries"), "1");
    EXPECT_EQ(record.text("TransferType"), "download");
    EXPECT_EQ(record.text("TransferUrl"), source);
    EXPECT_FALSE(record.has("TransferError"));
    for (const char* always : {"ConnectionTimeSeconds", "TransferEndTime", "TransferStartTime",
                               "TransferSuccess", "TransferTotalBytes", "TransferHostName"}) {
      EXPECT_TRUE(record.has(always)) << always;
    }
    EXPECT_EQ(record.value("TransferSuccess"), "true");
    // The classic old-syntax forms: a real in its shortest general form
    // (never bare digits), whole numbers as plain decimals. The real may be
    // negative: for ftp, libcurl stamps its connect time when the data
    // connection opens, which can be after the total time it reports.
    EXPECT_TRUE(std::regex_match(record.value("ConnectionTimeSeconds"),
                                 std::regex(R"(-?([0-9]+\.[0-9]+|[0-9](\.[0-9]+)?E[-+][0-9]+))")))
        << record.value("ConnectionTimeSeconds");
    for (const char* whole : {"TransferStartTime", "TransferEndTime", "TransferTotalBytes"}) {
      EXPECT_TRUE(std::regex_match(record.value(whole), std::regex("[0-9]+"))) << whole;
    }
    EXPECT_LE(std::stoll(record.value("TransferStartTime")),
              std::stoll(record.value("TransferEndTime")));
    return record;
  }

  TempDir served_, work_;
  std::string resource_;
};

TEST_F(PellimarDownload, Http) {
  NginxServer nginx(served_.path());
  ASSERT_TRUE(nginx.ok());
  const std::string host = "127.0.0.1:" + std::to_string(nginx.http_port());
  PrintedRecord record = expect_download("http://" + host + "/data.bin");
  EXPECT_EQ(record.value("TransferHTTPStatusCode"), "200");
  EXPECT_EQ(record.text("TransferProtocol"), "http");
  EXPECT_EQ(record.text("TransferHostName"), host);
  EXPECT_EQ(record.value("TransferTotalBytes"), std::to_string(kResourceSize));
}

TEST_F(PellimarDownload, HttpsWithTheTestAuthorityTrusted) {
  TestCertificateAuthority ca;
  NginxServer nginx(served_.path(), &ca);
  ASSERT_TRUE(nginx.ok());
  const std::string url = "https://127.0.0.1:" + std::to_string(nginx.https_port()) + "/data.bin";
  PrintedRecord record = expect_download(url, trusting_bundle(ca.trust_bundle(), {}));
  EXPECT_EQ(record.value("TransferHTTPStatusCode"), "200");
  EXPECT_EQ(record.text("TransferProtocol"), "https");

  // A scheme with a prefix and '+' fetches the plain https URL; it names no protocol.
  PrintedRecord prefixed = expect_download("quarlo+" + url, trusting_bundle(ca.trust_bundle(), {}));
  EXPECT_FALSE(prefixed.has("TransferProtocol"));
}

TEST_F(PellimarDownload, HttpsRefusesAServerItCannotVerify) {
  TestCertificateAuthority ca;
  NginxServer nginx(served_.path(), &ca);
  ASSERT_TRUE(nginx.ok());
  const std::string url = "https://127.0.0.1:" + std::to_string(nginx.https_port()) + "/data.bin";
  RunResult r = run_pellimar({url, work_.file("out.bin")});
  EXPECT_EQ(r.exit_status, 1);
  PrintedRecord record = parse_printed_record(r.out);
  EXPECT_EQ(record.value("TransferTries"), "1");  // not a retryable failure
  EXPECT_EQ(record.text("TransferError").rfind("Client library encountered an error: ", 0), 0u)
      << r.out;
}

TEST_F(PellimarDownload, Ftp) {
  FtpServer ftp(served_.path());
  ASSERT_TRUE(ftp.ok());
  PrintedRecord record =
      expect_download("ftp://127.0.0.1:" + std::to_string(ftp.port()) + "/data.bin");
  EXPECT_EQ(record.value("TransferHTTPStatusCode"), "226");  // the last ftp reply
  EXPECT_EQ(record.text("TransferProtocol"), "ftp");
  EXPECT_EQ(record.text("TransferHostName"), "127.0.0.1:" + std::to_string(ftp.port()));
}

TEST_F(PellimarDownload, FileUrl) {
  const std::string source = "file://" + served_.file("data.bin");
  PrintedRecord record = expect_download(source);
  EXPECT_FALSE(record.has("TransferHTTPStatusCode"));
  EXPECT_EQ(record.text("TransferProtocol"), "file");
  // Three slashes: the first element of the path stands as the host.
  const std::string path = served_.path().substr(1);
  EXPECT_EQ(record.text("TransferHostName"), path.substr(0, path.find('/')));
}

TEST_F(PellimarDownload, StandardOutputReceivesTheBodyThenTheRecord) {
  NginxServer nginx(served_.path());
  ASSERT_TRUE(nginx.ok());
  const std::string url = "http://127.0.0.1:" + std::to_string(nginx.http_port()) + "/data.bin";
  RunResult r = run_pellimar({url, "-"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  ASSERT_GE(r.out.size(), kResourceSize);
  EXPECT_EQ(r.out.substr(0, kResourceSize), resource_);
  PrintedRecord record = parse_printed_record(r.out.substr(kResourceSize));
  EXPECT_TRUE(record.malformed.empty());
  EXPECT_EQ(record.value("TransferHTTPStatusCode"), "200");
}

TEST_F(PellimarDownload, OutputThatCannotBeOpenedPrintsNoRecord) {
  NginxServer nginx(served_.path());
  ASSERT_TRUE(nginx.ok());
  const std::string url = "http://127.0.0.1:" + std::to_string(nginx.http_port()) + "/data.bin";
  const std::string dest = work_.file("missing-dir/out.bin");
  RunResult r = run_pellimar({url, dest, "-diagnostic"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out, "");
  // The diagnostic line comes first, whether or not the open then succeeds.
  EXPECT_EQ(r.err, "fetching " + url + " to " + dest + "\nERROR: could not open output file " +
                       dest + "\nERROR: " + dest + ": No such file or directory\n");
}

// The download replaces DEST through a file made beside it: a DEST the run
// may not write, and one whose folder takes no new file, are refused as an
// output that cannot be opened, before any request, and stay as they were.
// Run as an account of its own (nobody), for which permissions count.
TEST_F(PellimarDownload, ADestTheRunCannotReplaceIsRefusedBeforeAnyRequest) {
  if (geteuid() != 0) GTEST_SKIP() << "running as another account needs root";
  ScriptedHttpServer server(served_.path());
  ASSERT_TRUE(server.ok());
  const uid_t nobody = 65534;
  ASSERT_EQ(chmod(work_.path().c_str(), 0755), 0);
  // A folder of nobody's with root's file; a folder of root's with nobody's.
  const std::string theirs = work_.file("theirs"), ours = work_.file("ours");
  ASSERT_EQ(mkdir(theirs.c_str(), 0755), 0);
  ASSERT_EQ(chown(theirs.c_str(), nobody, nobody), 0);
  ASSERT_EQ(mkdir(ours.c_str(), 0755), 0);
  const std::string unwritable = theirs + "/out.bin", unreplaceable = ours + "/out.bin";
  write_file(unwritable, "root's bytes\n");
  write_file(unreplaceable, "nobody's bytes\n");
  ASSERT_EQ(chown(unreplaceable.c_str(), nobody, nobody), 0);
  struct Case {
    std::string dest;
    std::string reason;
  };
  const Case cases[] = {
      {unwritable, "ERROR: " + unwritable + ": Permission denied\n"},
      {unreplaceable, "ERROR: " + unreplaceable + ": no file can be made beside it in " + ours +
                          ", to take its place when whole: Permission denied\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dest);
    const std::string before = read_file(c.dest);
    RunResult r = run_program({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                               pellimar_binary(), server.url("/file/data.bin"), c.dest});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "ERROR: could not open output file " + c.dest + "\n" + c.reason);
    EXPECT_EQ(read_file(c.dest), before);
    EXPECT_EQ(run_program({"curl", "-s", server.url("/hits/file/data.bin")}).out, "0");
  }
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(theirs),
                          std::filesystem::directory_iterator()),
            1);
}

// A failed download leaves no empty DEST it created itself: an empty file
// would look like the start of a download to resume. A DEST that was there
// before the run stays, and so does one the run wrote bytes into.
TEST_F(PellimarDownload, AFailedRunRemovesTheEmptyOutputItCreated) {
  NginxServer nginx(served_.path());
  ASSERT_TRUE(nginx.ok());
  const std::string http = "http://127.0.0.1:" + std::to_string(nginx.http_port());
  // nginx answers a missing file with 404 and a page of its own, which a
  // DEST the run created never receives: it is removed too.
  struct Case {
    const char* name;
    std::string source;
    bool dest_before;   // DEST exists (empty) before the run
    const char* error;  // the record's TransferError
    bool dest_after;    // DEST exists after the run
    std::string err;    // standard error
  };
  const std::string unread =
      "ERROR: could not read " + served_.file("absent.bin") + ": No such file or directory\n";
  const Case cases[] = {
      {"missing file, new DEST", "file://" + served_.file("absent.bin"), false,
       "Client library encountered an error: Couldn't read a file:// file", false, unread},
      {"missing file, DEST there before", "file://" + served_.file("absent.bin"), true,
       "Client library encountered an error: Couldn't read a file:// file", true, unread},
      {"404, new DEST", http + "/absent.bin", false, "Server returned HTTP error code 404", false,
       ""},
  };
  RunOptions options;
  options.timeout_seconds = 60;
  options.unset_env = {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dest = work_.file("failed.bin");
    ::unlink(dest.c_str());
    if (c.dest_before) write_file(dest, "");
    RunResult r = run_pellimar({c.source, dest}, options);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(parse_printed_record(r.out).text("TransferError"), c.error) << r.out;
    EXPECT_EQ(::access(dest.c_str(), F_OK) == 0, c.dest_after);
  }
}

// The forms a proxy setting may take are hide_url_password's own table
// (tests/quarlo_filetransfer_plugins); here, that the record's note uses
// it, in both forms, and comes whenever the variable is set. Each run is
// a sanitizer program's start and end, nearly all of this test's work.
TEST_F(PellimarDownload, ProxyNoteHidesThePassword) {
  // A file URL that fails: the proxy is named in the error, not used.
  const std::string source = "file://" + served_.file("absent.bin");
  struct Case {
    const char* proxy;
    const char* shown;
  };
  const Case cases[] = {
      {"http://alice:s3cret@127.0.0.1:3128/", "http://alice:***@127.0.0.1:3128/"},
      {"alice:s3cret@127.0.0.1:3128", "alice:***@127.0.0.1:3128"},
      {"", ""},
  };
  // A run of a missing file takes a second at most on a quiet machine: one
  // that takes a minute is held, and is told apart from the others.
  RunOptions options;
  options.timeout_seconds = 60;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.proxy);
    options.set_env = {std::string("http_proxy=") + c.proxy};
    RunResult r = run_pellimar({source, work_.file("out.bin")}, options);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out.find("s3cret"), std::string::npos) << r.out;
    const std::string error = parse_printed_record(r.out).text("TransferError");
    EXPECT_EQ(error.rfind("Client library encountered an error: ", 0), 0u) << r.out;
    const std::string note = std::string(" using http_proxy=") + c.shown;
    ASSERT_GE(error.size(), note.size());
    EXPECT_EQ(error.substr(error.size() - note.size()), note);
  }

  // A successful transfer carries no error, so no note either.
  write_file(served_.file("absent.bin"), "now here\n");
  options.set_env = {"http_proxy=http://alice:s3cret@127.0.0.1:3128/"};
  RunResult ok = run_pellimar({source, work_.file("out.bin")}, options);
  EXPECT_EQ(ok.exit_status, 0);
  EXPECT_FALSE(parse_printed_record(ok.out).has("TransferError"));
}

TEST_F(PellimarDownload, FileUrlNamingTheOutputIsRefusedAndTheFileKept) {
  const std::string path = served_.file("data.bin");
  const std::string link = work_.file("link.bin");
  ASSERT_EQ(symlink(path.c_str(), link.c_str()), 0);
  write_file(served_.file("a b.bin"), resource_);
  struct Case {
    std::string source;
    std::string dest;
  };
  const Case cases[] = {
      {"file://" + path, path},
      {"file://" + path, link},         // the same file through a link
      {"quarlo+file://" + path, path},  // a prefixed scheme
      {"file://" + served_.file("a%20b.bin"), served_.file("a b.bin")},  // an encoded path
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source + " to " + c.dest);
    RunResult r = run_pellimar({c.source, c.dest});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, "");
    const std::string url = c.source.substr(c.source.find("file://"));
    EXPECT_EQ(r.err, "ERROR: source " + url + " is the output file " + c.dest + "\n");
    EXPECT_TRUE(read_file(c.dest) == resource_);
  }
  // A copy elsewhere is an ordinary download.
  expect_download("file://" + path);
}

}  // namespace
}  // namespace download_test
}  // namespace quarlo_test
