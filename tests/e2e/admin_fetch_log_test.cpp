// DC_FETCH_LOG and DC_PURGE_LOG from a real client: plain logs by name and
// extension, history files, the per-job history directory and its purge.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "quarlo_daemon_client/commands/command_table.h"
#include "tests/e2e/admin_command_clients.h"
#include "tests/support/temp_dir.h"

namespace admin_fetch_log_test {
namespace {

using quarlo_test::HandshakeClient;
using quarlo_test::TestDaemon;

// What a fetch answered: its result code, then each file's bytes (with the
// entry names of the directory type), "<...>" for what failed.
struct Fetched {
  int result = -100;
  std::vector<std::string> items;
};

std::string received_file(quarlo::ReliSock& sock, const quarlo_test::TempDir& scratch, int n) {
  const std::string path = scratch / ("got" + std::to_string(n));
  int64_t size = 0;
  if (sock.get_file(size, path.c_str(), false) < 0) return "<no file>";
  return quarlo_test::read_file(path);
}

Fetched fetch(HandshakeClient& client, const TestDaemon& daemon, int type, const std::string& name,
              int files) {
  Fetched out;
  quarlo_test::TempDir scratch;
  auto sock = quarlo_test::start_admin_command(client, daemon, quarlo::DC_FETCH_LOG);
  if (!sock) return out;
  std::string text = name;
  sock->encode();
  if (!sock->code(type) || !sock->code(text) || !sock->end_of_message()) return out;
  sock->decode();
  if (!sock->code(out.result)) {
    out.result = -101;  // no answer at all
    return out;
  }
  if (type == 2) {
    // Each entry comes after a 1; the 0 after the last is the result.
    while (out.result == 1) {
      std::string entry;
      sock->code(entry);
      out.items.push_back(entry + "=" + received_file(*sock, scratch, out.items.size()));
      if (!sock->code(out.result)) out.result = -102;
    }
  } else {
    for (int i = 0; i < files; ++i) out.items.push_back(received_file(*sock, scratch, i));
  }
  if (!sock->end_of_message()) out.items.push_back("<no end>");
  return out;
}

TEST(AdminFetchLog, PlainLogsByNameAndExtension) {
  HandshakeClient client;
  quarlo_test::TempDir logs;
  quarlo_test::write_file(logs / "Master", std::string("master\0bytes\n", 13));
  quarlo_test::write_file(logs / "Master.old", "older\n");
  TestDaemon daemon(quarlo_test::admin_daemon_options({"MASTER_LOG=" + logs / "Master"}));
  ASSERT_TRUE(daemon.ok());
  const struct {
    int type;
    const char* name;
    int result;
    std::vector<std::string> items;
  } cases[] = {
      {0, "MASTER", 0, {std::string("master\0bytes\n", 13)}},
      {0, "MASTER.old", 0, {"older\n"}},
      {0, "NOSUCH", 1, {}},
      {0, "MASTER.missing", 2, {}},
      {0, "MASTER\\x", 1, {}},  // no dot: the parameter is "MASTER\x_LOG"
      {0, "MASTER.\\x", -101, {}},
      {0, "MASTER./../x", -101, {}},
      {7, "MASTER", 3, {}},
  };
  for (const auto& c : cases) {
    const Fetched got = fetch(client, daemon, c.type, c.name, static_cast<int>(c.items.size()));
    EXPECT_EQ(c.result, got.result) << c.name;
    EXPECT_EQ(c.items, got.items) << c.name;
  }
  EXPECT_TRUE(daemon.log_has("invalid file extension specified by user: ext=./../x"));
  EXPECT_TRUE(daemon.log_has("I don't know about log type 7!"));
  // The daemon serves on.
  EXPECT_EQ(0, fetch(client, daemon, 0, "MASTER.old", 1).result);
}

void set_mtime(const std::string& path, time_t when) {
  const timeval times[2] = {{when, 0}, {when, 0}};
  ASSERT_EQ(0, utimes(path.c_str(), times));
}

TEST(AdminFetchLog, HistoryFilesAndThePerJobDirectory) {
  HandshakeClient client;
  quarlo_test::TempDir dir;
  quarlo_test::write_file(dir / "history", "current\n");
  quarlo_test::write_file(dir / "history.20240101T000000", "oldest\n");
  quarlo_test::write_file(dir / "history.20250101T000000", "newer\n");
  const std::string jobs = dir / "jobs";
  mkdir(jobs.c_str(), 0755);
  quarlo_test::write_file(jobs + "/job.1", "one\n");
  quarlo_test::write_file(jobs + "/unreadable", "secret\n");
  chmod((jobs + "/unreadable").c_str(), 0);
  // Entries that do not open as regular files, even for root: a link to
  // nothing and a FIFO (whose open must not hold up the daemon).
  ASSERT_EQ(0, symlink((jobs + "/nowhere").c_str(), (jobs + "/dangling").c_str()));
  ASSERT_EQ(0, mkfifo((jobs + "/fifo").c_str(), 0644));
  mkdir((jobs + "/subdir").c_str(), 0755);
  quarlo_test::write_file(jobs + "/subdir/inner", "inner\n");
  TestDaemon daemon(quarlo_test::admin_daemon_options(
      {"HISTORY=" + dir / "history", "STARTD.PER_JOB_HISTORY_DIR=" + jobs}));
  ASSERT_TRUE(daemon.ok());

  const Fetched history = fetch(client, daemon, 1, "", 3);
  EXPECT_EQ(0, history.result);
  EXPECT_EQ((std::vector<std::string>{"oldest\n", "newer\n", "current\n"}), history.items);

  // Only readable regular files are listed (as root the daemon reads even
  // the mode-0 file).
  const Fetched listed = fetch(client, daemon, 2, "", 0);
  EXPECT_EQ(0, listed.result);
  EXPECT_NE(listed.items.end(), std::find(listed.items.begin(), listed.items.end(), "job.1=one\n"));
  for (const std::string& item : listed.items) {
    for (const char* skipped : {"subdir", "dangling", "fifo"}) {
      EXPECT_NE(0u, item.rfind(skipped, 0)) << item;
    }
    if (geteuid() != 0) {
      EXPECT_NE(0u, item.rfind("unreadable", 0)) << item;
    }
  }

  // The purge removes what is older than the cut-off, trees included.
  const time_t now = time(nullptr);
  set_mtime(jobs + "/job.1", now - 1000);
  set_mtime(jobs + "/subdir", now - 1000);
  quarlo_test::write_file(jobs + "/fresh", "fresh\n");
  auto purge = quarlo_test::start_admin_command(client, daemon, quarlo::DC_PURGE_LOG);
  ASSERT_NE(nullptr, purge);
  int64_t cutoff = now - 500;
  purge->encode();
  ASSERT_TRUE(purge->code(cutoff) && purge->end_of_message());
  int result = -1;
  purge->decode();
  ASSERT_TRUE(purge->code(result) && purge->end_of_message());
  EXPECT_EQ(1, result);
  struct stat status {};
  EXPECT_NE(0, stat((jobs + "/job.1").c_str(), &status));
  EXPECT_NE(0, stat((jobs + "/subdir").c_str(), &status));
  EXPECT_EQ(0, stat((jobs + "/fresh").c_str(), &status));

  // Type 3 is the same purge after a fetch request.
  set_mtime(jobs + "/fresh", now - 1000);
  auto typed = quarlo_test::start_admin_command(client, daemon, quarlo::DC_FETCH_LOG);
  ASSERT_NE(nullptr, typed);
  int type = 3;
  std::string ignored = "ignored";
  typed->encode();
  ASSERT_TRUE(typed->code(type) && typed->code(ignored) && typed->end_of_message());
  ASSERT_TRUE(typed->code(cutoff) && typed->end_of_message());
  typed->decode();
  ASSERT_TRUE(typed->code(result) && typed->end_of_message());
  EXPECT_EQ(1, result);
  EXPECT_NE(0, stat((jobs + "/fresh").c_str(), &status));
}

}  // namespace
}  // namespace admin_fetch_log_test
