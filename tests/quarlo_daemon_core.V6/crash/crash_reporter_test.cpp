#include "quarlo_daemon_core.V6/crash/crash_reporter.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quarlo_platform/faults/modules.h"
#include "quarlo_platform/processes/processes.h"
#include "tests/support/temp_dir.h"

// The faults themselves. They run in a fresh copy of this test program that
// was started with the reporter switched on, and never return. C names keep
// them easy to find in a report's call stack.
extern "C" {

struct ThreeWords {
  long first, second, third;  // `third` lies 0x10 bytes in
};

// Frame pointers kept in every build, for the frame-pointer form of the
// report.
#define KEEPS_FRAME_POINTER __attribute__((optimize("no-omit-frame-pointer")))

__attribute__((noinline, no_sanitize("address", "undefined"))) KEEPS_FRAME_POINTER void
crash_by_writing_through_null() {
  volatile ThreeWords* volatile record = nullptr;
  record->third = 1;
}

__attribute__((noinline, no_sanitize("address", "undefined"))) long
crash_by_reading_through_null() {
  volatile ThreeWords* volatile record = nullptr;
  return record->third;
}

__attribute__((noinline, no_sanitize("undefined"))) int crash_by_dividing_by_zero(int divisor) {
  volatile int dividend = 7;
  return dividend / divisor;
}

// Deeper than any stack: the recursion only ends in the fault.
volatile int overflow_depth_limit = 1 << 30;

__attribute__((noinline, no_sanitize("address", "undefined"))) int crash_by_overflowing_the_stack(
    int depth) {
  volatile char frame[4096];
  frame[0] = static_cast<char>(depth);
  if (depth >= overflow_depth_limit) return frame[0];
  return crash_by_overflowing_the_stack(depth + 1) + frame[0];
}

__attribute__((noinline)) void crash_by_trapping() { __asm__ volatile("int3"); }

__attribute__((noinline)) void crash_by_sending_segv_to_self() { kill(getpid(), SIGSEGV); }

}  // extern "C"

namespace {

using quarlo::CrashReporter;
using quarlo::process_crash_reporter;

constexpr char kScenarioVariable[] = "QUARLO_TEST_CRASH_SCENARIO";
constexpr char kReportVariable[] = "QUARLO_TEST_CRASH_REPORT";

void note_previous_handler(int) {
  static const char kLine[] = "previous handler ran\n";
  const ssize_t ignored = write(STDERR_FILENO, kLine, sizeof kLine - 1);
  (void)ignored;
  _exit(42);
}

__attribute__((noinline)) KEEPS_FRAME_POINTER void run_crash_scenario(const std::string& scenario) {
  CrashReporter& reporter = process_crash_reporter();
  if (const char* report = getenv(kReportVariable)) reporter.setReportPath(report);

  if (scenario == "null-write") crash_by_writing_through_null();
  if (scenario == "null-read") crash_by_reading_through_null();
  if (scenario == "divide") crash_by_dividing_by_zero(0);
  if (scenario == "stack-overflow") crash_by_overflowing_the_stack(0);
  if (scenario == "trap") crash_by_trapping();
  if (scenario == "sent-segv") crash_by_sending_segv_to_self();
  if (scenario == "frame-pointers") {
    CrashReporter::useFramePointerWalk(true);
    reporter.setReportPid(4242);
    crash_by_writing_through_null();
  }
  if (scenario == "disabled") {
    reporter.disable();
    crash_by_writing_through_null();
  }
  if (scenario == "previous-handler") {
    // A handler that was there before the reporter still gets the fault.
    reporter.disable();
    signal(SIGSEGV, note_previous_handler);
    reporter.enable();
    crash_by_writing_through_null();
  }
  fprintf(stderr, "scenario %s did not crash\n", scenario.c_str());
  _exit(99);
}

// In a child started by CrashingChild, the scenario runs once main has
// started, before any test.
class CrashScenarioRunner : public testing::Environment {
 public:
  void SetUp() override {
    if (const char* scenario = getenv(kScenarioVariable)) run_crash_scenario(scenario);
  }
};
[[maybe_unused]] testing::Environment* const crash_scenario_runner =
    testing::AddGlobalTestEnvironment(new CrashScenarioRunner);

using quarlo_test::read_file;

struct ChildResult {
  int status = 0;
  std::string report;  // empty when no report was written
  bool report_written = false;
  std::string error_output;
};

// Runs a scenario in a fresh copy of this program with the reporter on from
// start-up. The sanitizer's own fault handling is off in the child, so that
// the reporter hands faults on to the default action.
ChildResult run_crashing_child(const std::string& scenario, const std::string& switch_value = "on",
                               bool report_path_writable = true) {
  const quarlo_test::TempDir directory;
  const std::string report =
      report_path_writable ? directory / "child.RPT" : directory / "missing/child.RPT";
  const std::string errors = directory / "stderr";

  char program[4096];
  EXPECT_TRUE(quarlo_platform::executable_path(program, sizeof program));
  std::string asan =
      "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:"
      "handle_sigtrap=0:detect_leaks=0";
  if (const char* inherited = getenv("ASAN_OPTIONS")) asan = std::string(inherited) + ":" + asan;

  const pid_t child = fork();
  if (child == 0) {
    setenv("QUARLO_CRASH_REPORTER", switch_value.c_str(), 1);
    setenv(kScenarioVariable, scenario.c_str(), 1);
    setenv(kReportVariable, report.c_str(), 1);
    setenv("ASAN_OPTIONS", asan.c_str(), 1);
    const rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    const int fd = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, STDERR_FILENO);
    const int null_output = open("/dev/null", O_WRONLY);
    dup2(null_output, STDOUT_FILENO);
    execl(program, program, "--gtest_filter=ExceptionCodeName.*", static_cast<char*>(nullptr));
    _exit(127);
  }
  ChildResult result;
  waitpid(child, &result.status, 0);
  result.report_written = access(report.c_str(), F_OK) == 0;
  if (result.report_written) result.report = read_file(report);
  result.error_output = read_file(errors);
  return result;
}

bool died_by(const ChildResult& child, int signal) {
  return WIFSIGNALED(child.status) && WTERMSIG(child.status) == signal;
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The call-stack lines of a report.
std::vector<std::string> stack_lines(const std::string& report) {
  std::vector<std::string> lines;
  std::istringstream in(report.substr(report.find("\nCall stack:\n")));
  std::string line;
  while (std::getline(in, line)) {
    const bool starts_with_address =
        line.size() > 18 && line.find_first_not_of("0123456789ABCDEF") == 16;
    if (starts_with_address) lines.push_back(line);
  }
  return lines;
}

TEST(CrashReport, FaultsLeaveAReportWithTheCrashingFunctionAndStillKillTheChild) {
  struct Case {
    const char* scenario;
    int signal;
    const char* exception_line;
    const char* function;
  };
  const Case cases[] = {
      {"null-write", SIGSEGV,
       "Exception code: C0000005 ACCESS_VIOLATION WRITE at 0000000000000010\n",
       "crash_by_writing_through_null+"},
      {"null-read", SIGSEGV, "Exception code: C0000005 ACCESS_VIOLATION READ at 0000000000000010\n",
       "crash_by_reading_through_null+"},
      {"divide", SIGFPE, "Exception code: C0000094 INT_DIVIDE_BY_ZERO\n",
       "crash_by_dividing_by_zero+"},
      {"trap", SIGTRAP, "Exception code: 80000003 BREAKPOINT\n", "crash_by_trapping+"},
      {"stack-overflow", SIGSEGV, "Exception code: C00000FD STACK_OVERFLOW\n",
       "crash_by_overflowing_the_stack+"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scenario);
    const ChildResult child = run_crashing_child(c.scenario);
    EXPECT_TRUE(died_by(child, c.signal)) << "status " << child.status << "\n"
                                          << child.error_output;
    EXPECT_EQ(child.error_output, "Intercepting an unhandled exception.\nDropping a core file.\n");
    ASSERT_TRUE(child.report_written);
    EXPECT_EQ(
        child.report.rfind("//=====================================================\nPID: -1\n", 0),
        0u)
        << child.report;
    EXPECT_TRUE(contains(child.report, c.exception_line)) << child.report;
    EXPECT_TRUE(contains(child.report, "\nCall stack:\nAddress           Frame\n")) << child.report;

    // The first frame is the faulting instruction, in the crashing function,
    // and the frames that follow reach back to the scenario runner.
    const std::vector<std::string> frames = stack_lines(child.report);
    ASSERT_FALSE(frames.empty()) << child.report;
    EXPECT_TRUE(contains(frames.front(), c.function)) << child.report;
    if (std::string(c.scenario) != "stack-overflow") {
      bool reached_runner = false;
      for (const std::string& frame : frames)
        reached_runner |= contains(frame, "run_crash_scenario");
      EXPECT_TRUE(reached_runner) << child.report;
    }
    EXPECT_TRUE(
        contains(child.report, "\n//=====================================================\n"));
  }
}

TEST(CrashReport, ReportShowsFaultAddressModuleAndRegisters) {
  const ChildResult child = run_crashing_child("null-write");
  ASSERT_TRUE(child.report_written);
  char program[4096];
  ASSERT_TRUE(quarlo_platform::executable_path(program, sizeof program));

  // "Fault address:  <rip> <segment>:<offset> <module>", in the program.
  const size_t line_start = child.report.find("Fault address:  ");
  ASSERT_NE(line_start, std::string::npos);
  const std::string line =
      child.report.substr(line_start, child.report.find('\n', line_start) - line_start);
  unsigned long long rip = 0;
  unsigned segment = 0;
  unsigned long long offset = 0;
  char module[4096] = {};
  ASSERT_EQ(sscanf(line.c_str(), "Fault address:  %16llX %2X:%16llX %4095s", &rip, &segment,
                   &offset, module),
            4)
      << line;
  EXPECT_GT(segment, 0u);
  EXPECT_STREQ(module, program);

  // The instruction pointer register is the fault address.
  char eip[64];
  snprintf(eip, sizeof eip, ":%016llX\n", rip);
  EXPECT_TRUE(contains(child.report, std::string("CS:EIP: "))) << child.report;
  EXPECT_TRUE(contains(child.report, eip)) << child.report;
  for (const char* label : {"\nRegisters:\nEAX: ", "\nEDI: ", "\nR8:  ", "\nR15: ", "\nSS:ESP: ",
                            "  EBP:", "\nDS:", "  GS:", "\nFlags: "}) {
    EXPECT_TRUE(contains(child.report, label)) << label;
  }
}

TEST(CrashReport, FramePointerFormNamesModulesAndTheSetPid) {
  const ChildResult child = run_crashing_child("frame-pointers");
  EXPECT_TRUE(died_by(child, SIGSEGV));
  ASSERT_TRUE(child.report_written);
  EXPECT_TRUE(contains(child.report, "PID: 4242\n"));
  EXPECT_TRUE(
      contains(child.report,
               "\nCall stack:\nAddress           Frame             Logical addr          Module\n"))
      << child.report;
  char program[4096];
  ASSERT_TRUE(quarlo_platform::executable_path(program, sizeof program));
  const std::vector<std::string> frames = stack_lines(child.report);
  ASSERT_GE(frames.size(), 2u) << child.report;
  for (size_t i = 0; i < 2; ++i) EXPECT_TRUE(contains(frames[i], program)) << frames[i];
}

TEST(CrashReport, PassesFaultsOnWithoutAReportWhereItMayNotWriteOne) {
  struct Case {
    const char* scenario;
    const char* switch_value;
    bool report_path_writable;
    int signal;  // 0: ended by the previous handler
    const char* error_output;
  };
  const Case cases[] = {
      // A signal sent rather than caused is reported and sent again.
      {"sent-segv", "on", true, SIGSEGV,
       "Intercepting an unhandled exception.\nDropping a core file.\n"},
      // The report file cannot be made: no report, same death.
      {"null-write", "on", false, SIGSEGV, "Intercepting an unhandled exception.\n"},
      // Switched off at start-up, or by the program: the reporter is not there.
      {"null-write", "off", true, SIGSEGV, ""},
      {"disabled", "on", true, SIGSEGV, ""},
      // The handler that was installed before the reporter gets the fault.
      {"previous-handler", "on", true, 0,
       "Intercepting an unhandled exception.\nDropping a core file.\nprevious handler ran\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.scenario) + " reporter " + c.switch_value);
    const ChildResult child =
        run_crashing_child(c.scenario, c.switch_value, c.report_path_writable);
    if (c.signal) {
      EXPECT_TRUE(died_by(child, c.signal)) << "status " << child.status;
    } else {
      EXPECT_TRUE(WIFEXITED(child.status) && WEXITSTATUS(child.status) == 42) << child.status;
    }
    EXPECT_EQ(child.error_output, c.error_output);
    const bool expect_report = contains(c.error_output, "Dropping");
    EXPECT_EQ(child.report_written, expect_report);
  }
}

TEST(CrashReportPath, DefaultPathReplacesOnlyTheFileNamesExtension) {
  struct Case {
    const char* program;
    const char* report;
  };
  const Case cases[] = {
      {"/opt/quarlo/prog.exe", "/opt/quarlo/prog.RPT"},
      {"prog.exe", "prog.RPT"},
      {"/opt/quarlo/prog.longer", "/opt/quarlo/prog.RPT"},
      // Too short an extension, or none: the report gets its own name
      // instead of the program's.
      {"/opt/quarlo/prog.ab", "/opt/quarlo/prog.ab.RPT"},
      {"/usr/bin/pellimar", "/usr/bin/pellimar.RPT"},
      // A dot in a directory name is not an extension.
      {"/opt/quarlo.d/pellimar", "/opt/quarlo.d/pellimar.RPT"},
      {"/opt/quarlo-8.1/bin/pellimar", "/opt/quarlo-8.1/bin/pellimar.RPT"},
  };
  for (const Case& c : cases) {
    char out[256];
    ASSERT_TRUE(quarlo::default_report_path(c.program, out, sizeof out)) << c.program;
    EXPECT_STREQ(out, c.report) << c.program;
  }
  char small[10];
  EXPECT_FALSE(quarlo::default_report_path("/usr/bin/pellimar", small, sizeof small));
  EXPECT_STREQ(small, "");
}

TEST(CrashReportPath, ProcessReporterStartsNextToTheProgram) {
  char program[4096];
  ASSERT_TRUE(quarlo_platform::executable_path(program, sizeof program));
  EXPECT_EQ(std::string(process_crash_reporter().reportPath()), std::string(program) + ".RPT");
  EXPECT_EQ(process_crash_reporter().reportPid(), -1);
  // Installed before main exactly when the switch (and the build) asked.
  EXPECT_EQ(process_crash_reporter().enabled(), quarlo::crash_reporter_wanted_at_startup());
}

TEST(CrashReportPath, OverlongPathIsRefusedAndThePreviousOneKept) {
  CrashReporter& reporter = process_crash_reporter();
  ASSERT_TRUE(reporter.setReportPath("/var/log/quarlo/core.WIN32"));
  const std::string longest(CrashReporter::kReportPathSize - 1, 'x');
  EXPECT_TRUE(reporter.setReportPath(longest.c_str()));
  EXPECT_EQ(std::string(reporter.reportPath()), longest);
  ASSERT_TRUE(reporter.setReportPath("/var/log/quarlo/core.WIN32"));
  const std::string too_long(CrashReporter::kReportPathSize, 'x');
  EXPECT_FALSE(reporter.setReportPath(too_long.c_str()));
  EXPECT_STREQ(reporter.reportPath(), "/var/log/quarlo/core.WIN32");
}

TEST(CrashReporterSwitch, EnvironmentDecidesAndSanitizerBuildsDefaultToOff) {
  struct Case {
    const char* value;  // null: unset
    bool wanted;
  };
#if defined(__SANITIZE_ADDRESS__)
  const bool build_default = false;
#else
  const bool build_default = true;
#endif
  const Case cases[] = {
      {"on", true},
      {"ON", true},
      {"1", true},
      {"yes", true},
      {"true", true},
      {"off", false},
      {"0", false},
      {"no", false},
      {"false", false},
      {nullptr, build_default},
      {"maybe", build_default},
  };
  for (const Case& c : cases) {
    if (c.value) {
      setenv("QUARLO_CRASH_REPORTER", c.value, 1);
    } else {
      unsetenv("QUARLO_CRASH_REPORTER");
    }
    EXPECT_EQ(quarlo::crash_reporter_wanted_at_startup(), c.wanted)
        << (c.value ? c.value : "unset");
  }
}

}  // namespace
