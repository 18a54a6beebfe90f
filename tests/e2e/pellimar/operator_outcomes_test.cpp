// What an operator finds after a run that met a fault: no credential of the
// URLs in -diagnostic's account or the record, no success where the bytes
// did not all arrive, no file left behind that looks like the download, and
// the system's reason beside an upload source that cannot be used. Each row
// is a command, its exit status and its standard error, and what it left.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "quarlo_utils/strings/base64.h"
#include "tests/support/local_servers.h"
#include "tests/support/pellimar_run.h"

namespace quarlo_test {
namespace operator_outcomes_test {
namespace {

const size_t kResourceSize = 200 * 1000 + 3;

class PellimarOperatorOutcomes : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"http_proxy", "all_proxy", "ALL_PROXY"}) unsetenv(name);
    resource_ = patterned_bytes(kResourceSize, 9);
    write_file(served_.file("data.bin"), resource_);
  }

  // pellimar with `args`, its standard output as the shell's `redirection`
  // leaves it (">&-" closes it).
  static RunResult run_redirected(const std::string& redirection,
                                  const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" " + redirection,
                                     pellimar_binary()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv);
  }

  TempDir served_, work_;
  std::string resource_;
};

std::string base64_of(const std::string& text) {
  return quarlo::base64_encode_bytes(reinterpret_cast<const unsigned char*>(text.data()),
                                     text.size());
}

TEST_F(PellimarOperatorOutcomes, NoFormOfTheUrlsCredentialIsShown) {
  NginxServer nginx(served_.path());
  ASSERT_TRUE(nginx.ok());
  FtpServer ftp(served_.path());
  ASSERT_TRUE(ftp.ok());
  ScriptedHttpServer scripted(served_.path());
  ASSERT_TRUE(scripted.ok());
  const std::string password = "Pa55-w0rd.x9";
  const std::string web = "127.0.0.1:" + std::to_string(nginx.http_port());
  const std::string files = "127.0.0.1:" + std::to_string(ftp.port());
  const std::string script = "127.0.0.1:" + std::to_string(scripted.port());
  const std::string upload = work_.file("upload.bin");
  write_file(upload, "a few bytes\n");
  struct Row {
    const char* what;
    std::vector<std::string> args;
    std::string user;
    std::string redacted;  // what shows that the form was there, hidden
  };
  const Row rows[] = {
      {"http: Authorization: Basic",
       {"http://alice:" + password + "@" + web + "/data.bin", work_.file("web.bin"), "-diagnostic"},
       "alice",
       "Authorization: Basic ***\r\n"},
      {"ftp: the PASS command",
       {"ftp://anonymous:" + password + "@" + files + "/data.bin", work_.file("ftp.bin"),
        "-diagnostic"},
       "anonymous",
       "> PASS ***\r\n"},
      {"a redirect whose Location carries the credentials",
       {"http://alice:" + password + "@" + script + "/redirect/data.bin", work_.file("moved.bin"),
        "-diagnostic"},
       "alice",
       "< Location: http://alice:***@" + script + "/file/data.bin\r\n"},
      // The reply body, shown with -diagnostic, echoes the credentials.
      {"an upload",
       {upload, "http://alice:" + password + "@" + script + "/echo/x.bin", "-diagnostic"},
       "alice",
       "Authorization: Basic ***\r\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    RunResult r = run_pellimar(row.args);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_NE(r.err.find(row.redacted), std::string::npos) << r.err;
    for (const std::string& form : {password, row.user + ":" + password,
                                    base64_of(row.user + ":" + password), "PASS " + password}) {
      EXPECT_EQ(r.out.find(form), std::string::npos) << form << " in the record:\n" << r.out;
      EXPECT_EQ(r.err.find(form), std::string::npos) << form << " on standard error:\n" << r.err;
    }
    EXPECT_EQ(parse_printed_record(r.out).value("TransferSuccess"), "true") << r.out;
  }
  EXPECT_TRUE(read_file(work_.file("moved.bin")) == resource_);
}

TEST_F(PellimarOperatorOutcomes, NothingSucceedsThatDidNotReachStandardOutput) {
  NginxServer nginx(served_.path());
  ASSERT_TRUE(nginx.ok());
  const std::string url = "http://127.0.0.1:" + std::to_string(nginx.http_port()) + "/data.bin";
  const std::string dest = work_.file("out.bin");
  const std::string closed = "Bad file descriptor";
  const std::string full = "No space left on device";
  const std::string body = "ERROR: could not write to standard output: ";
  const std::string record = "ERROR: could not write the statistics record to standard output: ";
  struct Row {
    const char* what;
    std::string redirection;
    std::string dest;
    std::string err;
  };
  const Row rows[] = {
      // The library's socket would otherwise take number 1 and get the bytes.
      {"to \"-\", standard output closed", ">&-", "-",
       body + closed + "\n" + record + closed + "\n"},
      {"to \"-\", standard output full", ">/dev/full", "-",
       body + full + "\n" + record + full + "\n"},
      // The file is whole; the record, the run's verdict, is lost, and said so.
      {"to a file, standard output closed", ">&-", dest, record + closed + "\n"},
      {"to a file, standard output full", ">/dev/full", dest, record + full + "\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    unlink(dest.c_str());
    RunResult r = run_redirected(row.redirection, {url, row.dest});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, row.err);
    if (row.dest != "-") {
      EXPECT_TRUE(read_file(dest) == resource_);
    }
  }
}

TEST_F(PellimarOperatorOutcomes, AFailedDownloadLeavesNoFileThatLooksLikeIt) {
  struct Row {
    const char* what;
    std::string path;
    std::string before;  // DEST's bytes before the run; "-" for no DEST
    std::string after;   // DEST's bytes after it; "-" for no DEST
    std::string error;
  };
  const Row rows[] = {
      {"404, DEST created", "/status/404", "-", "-", "Server returned HTTP error code 404"},
      {"500, DEST created", "/status/500", "-", "-", "Server returned HTTP error code 500"},
      // A file that was there keeps what it held: an error page is no download.
      {"404, DEST there before", "/status/404", "old bytes", "old bytes",
       "Server returned HTTP error code 404"},
      // The resumed request is answered 500: the half that was kept for
      // resuming goes with the run, and no DEST is made of it.
      {"500 on resuming", "/cut/fail/data.bin", "-", "-", "Server returned HTTP error code 500"},
      {"500 on resuming, DEST there before", "/cut/fail/data.bin", "old bytes", "old bytes",
       "Server returned HTTP error code 500"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string dest = work_.file("out.bin");
    unlink(dest.c_str());
    if (row.before != "-") write_file(dest, row.before);
    // Each row its own server, so the path's first request is this run's.
    ScriptedHttpServer server(served_.path());
    ASSERT_TRUE(server.ok());
    RunResult r = run_pellimar({server.url(row.path), dest});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(parse_printed_record(r.out).text("TransferError"), row.error) << r.out;
    EXPECT_EQ(file_exists(dest), row.after != "-");
    if (row.after != "-") {
      EXPECT_TRUE(read_file(dest) == row.after);
    }
  }
}

// A file URL's path that is no regular file: a folder would read as an
// empty file reported a success, and a fifo nobody writes to would hold the
// open for ever. Both are refused before DEST is opened.
TEST_F(PellimarOperatorOutcomes, AFileSourceThatIsNoRegularFileIsRefusedBeforeDest) {
  const std::string fifo = work_.file("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct Row {
    std::string path;
    std::string reason;
    bool existed;  // DEST was there before the run
  };
  const Row rows[] = {
      {served_.path(), "Is a directory", false},
      {fifo, "not a regular file", false},
      {fifo, "not a regular file", true},
      {"/dev/zero", "not a regular file", false},
      {work_.file("missing.bin"), "No such file or directory", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    const std::string dest = work_.file("out.bin");
    unlink(dest.c_str());
    if (row.existed) write_file(dest, "old bytes");
    RunOptions options;
    options.timeout_seconds = 30;
    RunResult r = run_pellimar({"file://" + row.path, dest}, options);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, "ERROR: could not read " + row.path + ": " + row.reason + "\n");
    const PrintedRecord record = parse_printed_record(r.out);
    EXPECT_EQ(record.value("TransferSuccess"), "false") << r.out;
    EXPECT_EQ(record.text("TransferError"),
              "Client library encountered an error: Couldn't read a file:// file")
        << r.out;
    EXPECT_EQ(record.value("TransferTries"), "1") << r.out;
    EXPECT_EQ(file_exists(dest), row.existed);
    if (row.existed) {
      EXPECT_EQ(read_file(dest), "old bytes");
    }
  }
}

TEST_F(PellimarOperatorOutcomes, AnUploadSourceThatCannotBeUsedSaysWhy) {
  ScriptedHttpServer server(served_.path());
  ASSERT_TRUE(server.ok());
  const std::string missing = work_.file("missing.bin");
  const std::string opened = "could not be opened\n";
  struct Row {
    std::string source;
    std::string err;
  };
  const Row rows[] = {
      {missing, "ERROR: File " + missing + " " + opened + "ERROR: " + missing +
                    ": No such file or directory\n"},
      {work_.path(), "ERROR: File " + work_.path() + " " + opened + "ERROR: " + work_.path() +
                         ": Is a directory\n"},
      {"/dev/null", "ERROR: File /dev/null " + opened + "ERROR: /dev/null: not a regular file\n"},
      {"gopher://127.0.0.1/x",
       "ERROR: File gopher://127.0.0.1/x " + opened +
           "ERROR: gopher://127.0.0.1/x: unknown URL scheme \"gopher\" (pellimar takes http, "
           "https, ftp and file); as a local file: No such file or directory\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.source);
    RunResult r = run_pellimar({row.source, server.url("/upload/x.bin")});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, row.err);
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace
}  // namespace operator_outcomes_test
}  // namespace quarlo_test
