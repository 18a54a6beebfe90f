// Every way a download can end, each with DEST there before the run and
// without: DEST changes only by a whole transfer. After a signal before the
// first byte or in the middle of the body, a refused connection, an error
// reply, a connection reset in the middle of the body, the stall bound, a
// full disk or a write error, a DEST that was there holds every byte it
// held, with its mode and owner, and one that was not is not; nothing of
// the download is left beside it. A whole download replaces DEST and keeps
// its mode and owner. The table of what each row left is printed.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <semaphore>
#include <sstream>

#include "tests/e2e/pellimar/fault_shim.h"
#include "tests/support/local_servers.h"
#include "tests/support/machine_speed.h"
#include "tests/support/pellimar_run.h"
#include "tests/support/refused_port.h"

namespace quarlo_test {
namespace run_endings_test {
namespace {

namespace fs = std::filesystem;

const size_t kResourceSize = 200 * 1000 + 3;
const std::string kEarlier = "an earlier download, kept\n";
const mode_t kEarlierMode = 0640;
const uid_t kEarlierOwner = 65534;  // nobody: not the run's own account
// The small file system of the full-disk rows, and what fills it: a DEST of
// 600 kB there before leaves no room for a second copy of 600 kB; a
// download of more than 1 MiB does not fit at all.
const char kTmpfsSize[] = "1m";
const size_t kFitsOnce = 600 * 1000;
const size_t kTooLarge = 1049000;

enum class Ending {
  kSignalBeforeBody,  // the request has arrived, no byte has come
  kSignalMidBody,     // part of the body is stored, the server stalls
  kRun,               // the run ends by itself
  kEveryTry,          // ... after 21 tries, each failed the same way
  kSmallTmpfs,        // ... with DEST on a full file system
};

struct Row {
  std::string what;
  Ending ending;
  std::string path;  // the server's answer, before the run's own resource; "" none
  int signal = 0;
  bool shim = false;                  // the fault shim, with `env`'s faults
  std::vector<std::string> env = {};  // "{FOLDER}" stands for DEST's folder
  size_t size = kResourceSize;
  int exit_status = 1;
  std::string transfer_error = "";  // the record's, from its start
  std::string err = "";             // standard error, whole; "{DEST}" stands for DEST
  bool fits_alone = false;          // without DEST there before, the run succeeds
};

// One run of a row: DEST, alone in a folder of its own, there before the
// run or not; a resource of its own on the server, so that no two runs
// share a count of requests.
struct RowRun {
  const Row* row;
  bool before;
  std::string name;  // of the resource, and of DEST's folder
  std::string folder;
  std::string resource;
  std::string earlier;  // DEST's bytes before, when `before`
};

// What a row left.
struct Outcome {
  int exit_status = -1;  // 128 + signal number when a signal ended it
  std::string err;
  std::string transfer_error;
  std::string tries;  // the record's count of tries
  bool dest_there = false;
  std::string dest_bytes;
  unsigned mode = 0, uid = 0, gid = 0;
  std::vector<std::string> folder;  // the names in DEST's folder
};

bool wait_until(const std::function<bool()>& ready) {
  PeerDeadline deadline(30000);
  while (!ready()) {
    if (deadline.passed()) return false;
    usleep(20 * 1000);
  }
  return true;
}

std::vector<std::string> names_in(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The staged file beside DEST holds part of the body.
bool body_started(const std::string& folder) {
  for (const auto& entry : fs::directory_iterator(folder)) {
    std::error_code ignored;
    if (entry.path().filename() != "out.bin" && entry.file_size(ignored) > 0) return true;
  }
  return false;
}

void replace_all(std::string& text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

class PellimarRunEndings : public testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "an owner of its own and a small tmpfs need root";
  }

  void put_earlier(const std::string& dest, const std::string& bytes) {
    write_file(dest, bytes);
    ASSERT_EQ(chmod(dest.c_str(), kEarlierMode), 0);
    ASSERT_EQ(chown(dest.c_str(), kEarlierOwner, kEarlierOwner), 0);
  }

  void read_dest(const std::string& folder, Outcome& outcome) {
    const std::string dest = folder + "/out.bin";
    struct stat status;
    outcome.dest_there = stat(dest.c_str(), &status) == 0;
    if (outcome.dest_there) {
      outcome.dest_bytes = read_file(dest);
      outcome.mode = status.st_mode & 07777;
      outcome.uid = status.st_uid;
      outcome.gid = status.st_gid;
    }
    outcome.folder = names_in(folder);
  }

  // What a run printed and left: its status, its record's error and tries,
  // and DEST as the folder (or the report of one) shows it.
  Outcome outcome_of(const RunResult& r, const std::string& dest_folder) {
    Outcome outcome;
    outcome.exit_status = r.exit_status;
    outcome.err = r.err;
    const PrintedRecord record = parse_printed_record(r.out);
    outcome.transfer_error = record.text("TransferError");
    outcome.tries = record.value("TransferTries");
    read_dest(dest_folder, outcome);
    return outcome;
  }

  // A run ended by a signal once the row's moment has come.
  Outcome signalled(const RowRun& run, const std::string& url) {
    Outcome outcome;
    BackgroundProcess plugin;
    const std::string err_path = run.folder + ".err";
    if (!plugin.start({pellimar_binary(), url, run.folder + "/out.bin"}, err_path)) return outcome;
    const std::string hits = server_->url("/hits" + run.row->path + "/" + run.name);
    const bool came = wait_until([&]() {
      if (run.row->ending == Ending::kSignalMidBody) return body_started(run.folder);
      return run_program({"curl", "-s", hits}).out == "1";
    });
    EXPECT_TRUE(came) << run.row->what;
    kill(plugin.pid(), run.row->signal);
    EXPECT_TRUE(wait_until([&]() { return !plugin.running(); })) << run.row->what;
    if (plugin.wait_status() && WIFSIGNALED(*plugin.wait_status())) {
      outcome.exit_status = 128 + WTERMSIG(*plugin.wait_status());
    } else if (plugin.wait_status()) {
      outcome.exit_status = WEXITSTATUS(*plugin.wait_status());
    }
    outcome.err = read_file(err_path);
    read_dest(run.folder, outcome);
    return outcome;
  }

  // A run on a small tmpfs of its own, mounted over DEST's folder in a
  // private mount namespace: what it left there is copied out before the
  // namespace goes.
  Outcome on_small_tmpfs(const RowRun& run, const std::string& url) {
    const std::string earlier = run.folder + ".earlier", report = run.folder + ".report";
    if (run.before) put_earlier(earlier, run.earlier);
    const std::string script =
        "m=$0; earlier=$1; report=$2; shift 2\n"
        "mount -t tmpfs -o size=" +
        std::string(kTmpfsSize) +
        " quarlo-full \"$m\" || exit 99\n"
        "if [ -e \"$earlier\" ]; then cp -p \"$earlier\" \"$m/out.bin\" || exit 98; fi\n"
        "\"$@\" \"$m/out.bin\"; s=$?\n"
        "mkdir \"$report\" && cp -pr \"$m/.\" \"$report/\" || exit 97\n"
        "exit $s\n";
    RunOptions options;
    options.unset_env = {"http_proxy", "all_proxy", "ALL_PROXY"};
    options.timeout_seconds = 60;
    RunResult r = run_program({"unshare", "--mount", "--", "sh", "-c", script, run.folder, earlier,
                               report, pellimar_binary(), url},
                              options);
    return outcome_of(r, report);
  }

  // A run that ends by itself.
  Outcome ran(const RowRun& run, const std::string& url) {
    std::vector<std::string> env = run.row->env;
    for (std::string& setting : env) replace_all(setting, "{FOLDER}", run.folder);
    RunOptions options;
    if (run.row->shim) options = with_fault_shim(env);
    // 21 tries of a second's stall each take half a minute on a quiet
    // machine and up to four times as long beside other tests.
    options.timeout_seconds = 240;
    RunResult r = run_pellimar({url, run.folder + "/out.bin"}, options);
    return outcome_of(r, run.folder);
  }

  Outcome run_one(const RowRun& run) {
    const Row& row = *run.row;
    const std::string url =
        row.path.empty()
            ? "http://127.0.0.1:" + std::to_string(refused_.port()) + "/x.bin"
            : server_->url(row.path + "/" + run.name + (row.path == "/reset" ? "?at=4096" : ""));
    if (row.ending == Ending::kSmallTmpfs) return on_small_tmpfs(run, url);
    if (run.before) put_earlier(run.folder + "/out.bin", run.earlier);
    if (row.signal != 0) return signalled(run, url);
    return ran(run, url);
  }

  TempDir served_, work_;
  std::unique_ptr<ScriptedHttpServer> server_;
  RefusedPort refused_;
};

std::string describe_dest(bool there, size_t bytes, unsigned mode, unsigned uid, unsigned gid) {
  if (!there) return "absent";
  char text[96];
  snprintf(text, sizeof text, "%zu bytes, mode %04o, owner %u:%u", bytes, mode, uid, gid);
  return text;
}

// The lines of a text, one cell of the table.
std::string lines_of(std::string text) {
  if (!text.empty() && text.back() == '\n') text.pop_back();
  replace_all(text, "\n", " / ");
  return text;
}

TEST_F(PellimarRunEndings, DestChangesOnlyByAWholeTransfer) {
  const std::string error = "Client library encountered an error: ";
  const std::string unwritten = error + "Failed writing received data to disk/application";
  const std::string no_room =
      "ERROR: could not write output file {DEST}: No space left on device\n";
  const std::vector<Row> rows = {
      {"SIGINT before the first byte", Ending::kSignalBeforeBody, "/silent/1", SIGINT},
      {"SIGTERM before the first byte", Ending::kSignalBeforeBody, "/silent/1", SIGTERM},
      {"SIGHUP before the first byte", Ending::kSignalBeforeBody, "/silent/1", SIGHUP},
      {"SIGINT mid-body", Ending::kSignalMidBody, "/cut/stall", SIGINT},
      {"SIGTERM mid-body", Ending::kSignalMidBody, "/cut/stall", SIGTERM},
      {"SIGHUP mid-body", Ending::kSignalMidBody, "/cut/stall", SIGHUP},
      {.what = "refused connection",
       .ending = Ending::kEveryTry,
       .path = "",
       .shim = true,
       .transfer_error = error + "Couldn't connect to server: could not reach 127.0.0.1 port " +
                         std::to_string(refused_.port())},
      {.what = "error reply 404",
       .ending = Ending::kRun,
       .path = "/status/404",
       .transfer_error = "Server returned HTTP error code 404"},
      {.what = "reset mid-body",
       .ending = Ending::kEveryTry,
       .path = "/reset",
       .shim = true,
       .transfer_error = error + "Failure when receiving data from the peer"},
      {.what = "stall bound (1 s here)",
       .ending = Ending::kEveryTry,
       .path = "/silent/100",
       .shim = true,
       .env = {"QUARLO_TEST_STALL_SECONDS=1"},
       .transfer_error = error + "Timeout was reached"},
      {.what = "write error after 64 KiB",
       .ending = Ending::kRun,
       .path = "/file",
       .shim = true,
       .env = {"QUARLO_FAULT_WRITE_IN={FOLDER}", "QUARLO_FAULT_WRITE_AFTER=65536"},
       .transfer_error = unwritten,
       .err = "ERROR: could not write output file {DEST}: Input/output error\n"},
      {.what = "full disk: 1 MiB, DEST 600 kB, download 600 kB",
       .ending = Ending::kSmallTmpfs,
       .path = "/file",
       .size = kFitsOnce,
       .transfer_error = unwritten,
       .err = no_room + "{KEPT}",
       .fits_alone = true},
      {.what = "full disk: 1 MiB, download 1049 kB",
       .ending = Ending::kSmallTmpfs,
       .path = "/file",
       .size = kTooLarge,
       .transfer_error = unwritten,
       .err = no_room + "{KEPT}"},
      {.what = "whole body", .ending = Ending::kRun, .path = "/file", .exit_status = 0},
  };
  // Every row twice, DEST there before and not.
  std::vector<RowRun> runs;
  for (const Row& row : rows) {
    for (bool before : {true, false}) {
      RowRun run;
      run.row = &row;
      run.before = before;
      run.name = "run" + std::to_string(runs.size());
      run.folder = work_.file(run.name);
      fs::create_directory(run.folder);
      run.resource = patterned_bytes(row.size, 40 + runs.size());
      run.earlier = row.ending == Ending::kSmallTmpfs ? patterned_bytes(kFitsOnce, 31) : kEarlier;
      write_file(served_.file(run.name), run.resource);
      runs.push_back(std::move(run));
    }
  }
  server_ = std::make_unique<ScriptedHttpServer>(served_.path());
  ASSERT_TRUE(server_->ok());

  // The runs of 21 tries, which mostly wait, all at once from the start;
  // the others a few at a time beside them.
  std::counting_semaphore<> slots(4);
  std::vector<std::future<Outcome>> outcomes;
  for (const RowRun& run : runs) {
    const bool waits = run.row->ending == Ending::kEveryTry;
    outcomes.push_back(std::async(std::launch::async, [&, waits]() {
      if (!waits) slots.acquire();
      Outcome outcome = run_one(run);
      if (!waits) slots.release();
      return outcome;
    }));
  }

  std::ostringstream table;
  table << "| how the run ends | DEST before | exit | DEST after | message |\n"
        << "|---|---|---|---|---|\n";
  for (size_t i = 0; i < runs.size(); ++i) {
    const RowRun& run = runs[i];
    const Row& row = *run.row;
    const Outcome outcome = outcomes[i].get();
    SCOPED_TRACE(row.what + (run.before ? ", DEST there before" : ", no DEST before"));
    const std::string dest = run.folder + "/out.bin";
    std::string err = row.err;
    replace_all(err, "{DEST}", dest);
    replace_all(err, "{KEPT}",
                run.before ? "ERROR: " + dest +
                                 " is kept as it was: the file system has no room for the "
                                 "download beside it\n"
                           : "");
    const bool whole = row.exit_status == 0 || (row.fits_alone && !run.before);
    const int exit_status = row.signal != 0 ? 128 + row.signal : whole ? 0 : row.exit_status;
    EXPECT_EQ(outcome.exit_status, exit_status);
    if (whole) {
      EXPECT_EQ(outcome.err, "");
      EXPECT_EQ(outcome.transfer_error, "");
    } else if (row.signal == 0) {
      EXPECT_EQ(outcome.tries, row.ending == Ending::kEveryTry ? "21" : "1");
      EXPECT_EQ(outcome.err, err);
      // The row's text begins the record's (a time-out says for how long).
      if (row.transfer_error.empty()) {
        EXPECT_EQ(outcome.transfer_error, "");
      } else {
        EXPECT_EQ(outcome.transfer_error.substr(0, row.transfer_error.size()), row.transfer_error);
      }
    }
    // Nothing of the download is left beside DEST.
    EXPECT_EQ(outcome.folder, outcome.dest_there ? std::vector<std::string>{"out.bin"}
                                                 : std::vector<std::string>{});
    if (exit_status == 0) {
      EXPECT_TRUE(outcome.dest_bytes == run.resource);
    } else if (run.before) {
      EXPECT_TRUE(outcome.dest_there && outcome.dest_bytes == run.earlier);
    } else {
      EXPECT_FALSE(outcome.dest_there);
    }
    if (run.before) {
      EXPECT_EQ(outcome.mode, unsigned(kEarlierMode));
      EXPECT_EQ(outcome.uid, unsigned(kEarlierOwner));
      EXPECT_EQ(outcome.gid, unsigned(kEarlierOwner));
    }
    const std::string message = row.signal != 0       ? "ended by the signal"
                                : outcome.err.empty() ? outcome.transfer_error
                                                      : lines_of(outcome.err);
    table << "| " << row.what << (row.ending == Ending::kEveryTry ? ", 21 tries" : "") << " | "
          << describe_dest(run.before, run.earlier.size(), kEarlierMode, kEarlierOwner,
                           kEarlierOwner)
          << " | " << outcome.exit_status << " | "
          << describe_dest(outcome.dest_there, outcome.dest_bytes.size(), outcome.mode, outcome.uid,
                           outcome.gid)
          << (outcome.dest_there && exit_status != 0 ? ", as before" : "") << " | " << message
          << " |\n";
  }
  printf("%s", table.str().c_str());
}

}  // namespace
}  // namespace run_endings_test
}  // namespace quarlo_test
