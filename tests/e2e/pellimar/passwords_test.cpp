// A password in SOURCE never appears in what the plugin prints: the record
// shows every URL as "user:***@", whatever protocol and outcome.
#include <gtest/gtest.h>

#include "tests/support/local_servers.h"
#include "tests/support/pellimar_run.h"

namespace quarlo_test {
namespace {

TEST(PellimarPasswords, RecordAndDiagnosticsShowUserButNoPassword) {
  TempDir served, work;
  write_file(served.file("data.bin"), patterned_bytes(10000));
  NginxServer nginx(served.path());
  ASSERT_TRUE(nginx.ok());
  FtpServer ftp(served.path());
  ASSERT_TRUE(ftp.ok());
  ScriptedHttpServer scripted(served.path());
  ASSERT_TRUE(scripted.ok());
  const std::string web = "127.0.0.1:" + std::to_string(nginx.http_port());
  const std::string files = "127.0.0.1:" + std::to_string(ftp.port());
  const std::string script = "127.0.0.1:" + std::to_string(scripted.port());

  struct Case {
    std::string source;
    std::string password;  // never printed
    std::string shown_url;
    std::string shown_host;
    int exit_status;
  };
  const Case cases[] = {
      {"http://alice:secret@" + web + "/data.bin", "secret",
       "http://alice:***@" + web + "/data.bin", "alice:***@" + web, 0},
      {"ftp://anonymous:secret@" + files + "/data.bin", "secret",
       "ftp://anonymous:***@" + files + "/data.bin", "anonymous:***@" + files, 0},
      // Refused by the server: the record of a failure hides it too.
      {"http://alice:secret@" + script + "/status/401", "secret",
       "http://alice:***@" + script + "/status/401", "alice:***@" + script, 1},
      // An '@' inside the password, which libcurl refuses unencoded: it runs
      // to the authority's last '@'.
      {"http://alice:p@ss@" + web + "/data.bin", "p@ss", "http://alice:***@" + web + "/data.bin",
       "alice:***@" + web, 1},
      // An unencoded '/' inside the password: no valid URL, but hidden all the same.
      {"http://alice:se/cret@" + web + "/data.bin", "se/cret",
       "http://alice:***@" + web + "/data.bin", "alice:***@" + web, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    RunResult r = run_pellimar({c.source, work.file("out.bin"), "-diagnostic"});
    EXPECT_EQ(r.exit_status, c.exit_status) << r.out << r.err;
    PrintedRecord record = parse_printed_record(r.out);
    EXPECT_EQ(record.text("TransferUrl"), c.shown_url);
    EXPECT_EQ(record.text("TransferHostName"), c.shown_host);
    EXPECT_EQ(r.out.find(c.password), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find(c.password), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("fetching " + c.shown_url + " to "), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace quarlo_test
