// Passwords typed at a terminal (a pseudo-terminal the test drives as the
// user) or read from a pipe, and passwords kept in scrambled files.
#include "quarlo_utils/secrets/password_input.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "quarlo_utils/errors/error_stack.h"
#include "quarlo_utils/secrets/secure_file.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace quarlo;
using quarlo_test::TempDir;

// Everything readable on fd within the time limit, until text appears.
std::string read_until(int fd, const std::string& text, int timeout_ms) {
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (got.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd ready{fd, POLLIN, 0};
    if (poll(&ready, 1, 50) <= 0) continue;
    char buffer[256];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    got.append(buffer, static_cast<size_t>(n));
  }
  return got;
}

// Waits until the terminal's echo is off; false when it stays on.
bool echo_goes_off(int terminal, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    termios mode{};
    if (tcgetattr(terminal, &mode) == 0 && !(mode.c_lflag & ECHO)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// A child whose standard input and output are the terminal's user side,
// running prompt_for_password and sending the answer back on a pipe
// ("(null)" for none).
struct PromptChild {
  pid_t pid = -1;
  int answer = -1;

  explicit PromptChild(int terminal) {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid = fork();
    if (pid == 0) {
      close(fds[0]);
      dup2(terminal, STDIN_FILENO);
      dup2(terminal, STDOUT_FILENO);
      char* password = prompt_for_password();
      const std::string text = password ? password : "(null)";
      free(password);
      (void)!write(fds[1], text.data(), text.size());
      _exit(0);
    }
    close(fds[1]);
    answer = fds[0];
  }
  // The answer once the child ended; "(timeout)" when it did not in 10 s.
  std::string finish() {
    std::string text = read_until(answer, "\x01", 10000);
    close(answer);
    // The answer's end arrives as the child exits, a moment before it can
    // be reaped.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return "(timeout)";
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return text;
  }
};

class ConsolePassword : public ::testing::Test {
 protected:
  void SetUp() override {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master_, 0);
    ASSERT_EQ(grantpt(master_), 0);
    ASSERT_EQ(unlockpt(master_), 0);
    terminal_ = open(ptsname(master_), O_RDWR | O_NOCTTY);
    ASSERT_GE(terminal_, 0);
    // A terminal that echoes and keeps carriage returns as typed, so the
    // trailing "\r" reach the reader.
    ASSERT_EQ(tcgetattr(terminal_, &before_), 0);
    before_.c_lflag |= ECHO | ICANON;
    before_.c_iflag &= ~static_cast<tcflag_t>(ICRNL);
    ASSERT_EQ(tcsetattr(terminal_, TCSANOW, &before_), 0);
    ASSERT_EQ(tcgetattr(terminal_, &before_), 0);
  }
  void TearDown() override {
    if (terminal_ >= 0) close(terminal_);
    if (master_ >= 0) close(master_);
  }
  int master_ = -1;
  int terminal_ = -1;
  termios before_{};
};

TEST_F(ConsolePassword, PromptsWithoutEchoAndGivesTheTerminalBack) {
  PromptChild child(terminal_);
  ASSERT_GT(child.pid, 0);
  std::string screen = read_until(master_, "Enter password: ", 10000);
  EXPECT_NE(screen.find("Enter password: "), std::string::npos) << screen;
  ASSERT_TRUE(echo_goes_off(terminal_, 10000));

  const std::string typed = "s3cr\xc3\xa9t pass\r\r\n";
  ASSERT_EQ(write(master_, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  EXPECT_EQ(child.finish(), "s3cr\xc3\xa9t pass");

  screen += read_until(master_, "s3cr", 300);
  EXPECT_EQ(screen.find("s3cr"), std::string::npos) << "the password was echoed: " << screen;
  termios after{};
  ASSERT_EQ(tcgetattr(terminal_, &after), 0);
  EXPECT_EQ(after.c_lflag, before_.c_lflag);
  EXPECT_EQ(after.c_iflag, before_.c_iflag);
}

TEST_F(ConsolePassword, EndOfInputBeforeAnyLineGivesNoPassword) {
  PromptChild child(terminal_);
  ASSERT_GT(child.pid, 0);
  read_until(master_, "Enter password: ", 10000);
  ASSERT_TRUE(echo_goes_off(terminal_, 10000));
  const char end_of_file = before_.c_cc[VEOF];
  ASSERT_EQ(write(master_, &end_of_file, 1), 1);
  EXPECT_EQ(child.finish(), "(null)");
  termios after{};
  ASSERT_EQ(tcgetattr(terminal_, &after), 0);
  EXPECT_EQ(after.c_lflag, before_.c_lflag);
}

// Standard input that is not a terminal is read as it comes; the rest of a
// line too long for the buffer is consumed, not left for the next reader.
TEST(ConsolePasswordFromPipe, LongLinesAreCutAndTheirRestConsumed) {
  struct Case {
    std::string input;
    size_t size;
    bool echo;
    bool expected_result;
    std::string expected;
    std::string left_for_next_reader;
  };
  const Case cases[] = {
      {"hunter2\r\nnext\n", 64, false, true, "hunter2", "next\n"},
      {"abcdefghij\nnext\n", 5, false, true, "abcd", "next\n"},
      {"\n", 64, true, true, "", ""},
      {"no line end", 64, false, true, "no line end", ""},
      {"", 64, false, false, "", ""},
  };
  for (const Case& c : cases) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(write(fds[1], c.input.data(), c.input.size()), static_cast<ssize_t>(c.input.size()));
    close(fds[1]);
    const int saved_stdin = dup(STDIN_FILENO);
    dup2(fds[0], STDIN_FILENO);
    char buffer[64];
    memset(buffer, 'x', sizeof buffer);
    const bool result = read_console_password(buffer, c.size, c.echo);
    std::string rest(64, '\0');
    const ssize_t n = read(STDIN_FILENO, rest.data(), rest.size());
    rest.resize(n > 0 ? static_cast<size_t>(n) : 0);
    dup2(saved_stdin, STDIN_FILENO);
    close(saved_stdin);
    close(fds[0]);
    EXPECT_EQ(result, c.expected_result) << c.input;
    EXPECT_EQ(std::string(buffer), c.expected) << c.input;
    EXPECT_EQ(rest, c.left_for_next_reader) << c.input;
  }
}

TEST(PasswordFile, GivesTheUnscrambledTextUpToItsFirstNul) {
  TempDir dir;
  struct Case {
    std::string stored;  // clear bytes, scrambled into the file
    std::string expected;
  };
  // '<' and 'n' equal key bytes at their positions, so they scramble to
  // zero bytes; the text must not end there.
  const Case cases[] = {
      {"pool-secret", "pool-secret"},
      {"<open", "<open"},
      {"xxn", "xxn"},
      {std::string("before\0after", 12), "before"},
      {"", ""},
  };
  for (const Case& c : cases) {
    const std::string path = dir.file("pool_password");
    ASSERT_TRUE(write_scrambled_secure_file(path.c_str(), c.stored.data(), c.stored.size()));
    ErrorStack errors;
    char* password = read_password_from_filename(path.c_str(), &errors);
    ASSERT_NE(password, nullptr) << c.expected;
    EXPECT_EQ(std::string(password), c.expected);
    EXPECT_TRUE(errors.isEmpty());
    free(password);
  }
}

TEST(PasswordFile, AnUnreadableFileIsExplainedOnTheErrorStack) {
  TempDir dir;
  const std::string path = dir.file("missing");
  ErrorStack errors;
  EXPECT_EQ(read_password_from_filename(path.c_str(), &errors), nullptr);
  EXPECT_EQ(errors.fullText(), "CRED:1:Failed to read file " + path + " securely.");
  EXPECT_EQ(read_password_from_filename(path.c_str(), nullptr), nullptr);
}

}  // namespace
