// Administrator e-mail through a stand-in mailer that records its argument
// vector and what it reads on standard input.
#include "quarlo_utils/mail/email.h"

#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quarlo_utils/settings/param_lookup.h"
#include "tests/support/address_world.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace quarlo;
using quarlo_test::LogCapture;
using quarlo_test::read_file;
using Args = std::vector<std::string>;

// The host shown is the first label of the NETWORK_HOSTNAME that the fixture sets,
// mailhost.example.org.
const std::string kBanner =
    "This is an automated email from the Quarlo system\non machine \"mailhost\".  Do not "
    "reply.\n\n";
const std::string kDefaultFooterStart =
    "\n\n-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=\n"
    "Questions about this message or Quarlo in general?\n";
const std::string kHomePageLine = "The Official Quarlo Homepage is https://quarlo.example.org/\n";

class Email : public ::testing::Test {
 protected:
  Email() {
    world.set("NETWORK_HOSTNAME", "mailhost.example.org");
    world.set("NETWORK_INTERFACE", "127.0.0.1");
    world.add_interface("lo", "127.0.0.1", true);
    world.set("SMTP_SERVER", "smtp.example.org");
    world.set("QUARLO_ADMIN", "admin@example.org, ops@example.org");
    mailer = stand_in("mailer", "cat > \"$dir/stdin\"");
  }

  // A mailer that writes its arguments (NUL after each) to argv beside it,
  // then runs the body given.
  std::string stand_in(const std::string& name, const std::string& body) {
    const std::string path = dir / name;
    // The shell's printf reuses its format for each argument, so every one ends in a NUL and an
    // argument holding spaces or newlines is still recorded whole. "$0" goes first, which is why
    // expected vectors begin with the mailer's path.
    quarlo_test::write_file(path,
                            "#!/bin/sh\ndir=$(dirname \"$0\")\nprintf '%s\\0' \"$0\" \"$@\" > "
                            "\"$dir/argv\"\n" +
                                body + "\n");
    chmod(path.c_str(), 0755);
    return path;
  }

  Args recorded_argv() const {
    Args args;
    const std::string text = read_file(dir / "argv");
    size_t start = 0;
    // A NUL ends an entry rather than separating two, so empty arguments survive: "a", NUL, NUL
    // gives "a" and "".
    for (size_t end; (end = text.find('\0', start)) != std::string::npos; start = end + 1) {
      args.push_back(text.substr(start, end - start));
    }
    return args;
  }
  std::string recorded_stdin() const { return read_file(dir / "stdin"); }

  // Opens, writes the body and closes; false when the open gave nothing.
  bool send(const char* recipients, const char* subject, const std::string& body) {
    FILE* message = email_open(recipients, subject);
    if (message == nullptr) return false;
    std::fputs(body.c_str(), message);
    // Tests read the recorded files as soon as this returns, so they rely on email_close waiting
    // until the mailer has finished.
    email_close(message);
    return true;
  }

  quarlo_test::AddressWorld world;
  quarlo_test::TempDir dir;
  std::string mailer;
};

TEST_F(Email, SendmailStyleTakesTheRecipientsFromTheHeaders) {
  world.set("SENDMAIL", mailer.c_str());
  // Both programs are set here; SENDMAIL must win, and this path must not be run.
  world.set("MAIL", "/usr/bin/not-this-one");
  world.set("MAIL_FROM", "pool@example.org");
  // Each control or non-ASCII byte in the subject becomes one space, so a newline cannot begin
  // another header: "\n" gives one space, "\r\x01" two and "\x80\xff" two, while \x7f passes
  // unchanged. Null recipients mean the QUARLO_ADMIN list.
  ASSERT_TRUE(send(nullptr, "disk\nfull\r\x01\x7f\x80\xff!", "The disk is full.\n"));
  EXPECT_EQ(recorded_argv(), (Args{mailer, "-t", "-i"}));
  EXPECT_EQ(
      recorded_stdin(),
      "From: pool@example.org\n"
      "Subject: [Quarlo] disk full  \x7f  !\n"
      "To: admin@example.org, ops@example.org\n\n" +
          kBanner + "The disk is full.\n" + kDefaultFooterStart +
          "Email address of the local Quarlo administrator: admin@example.org, ops@example.org\n" +
          kHomePageLine);
}

TEST_F(Email, HeadersLeaveFromOutWithoutMailFromAndTheSignatureReplacesTheFooter) {
  world.set("SENDMAIL", mailer.c_str());
  world.set("EMAIL_SIGNATURE", "-- \nthe pool team");
  // Commas and blanks separate addresses in runs of any mix, and empty pieces vanish, leaving
  // three addresses that are joined again with ", ". A null subject leaves just the prefix.
  ASSERT_TRUE(send(",, a@x.org,b@y.org  c@z.org ,", nullptr, "Body\n"));
  EXPECT_EQ(recorded_stdin(),
            "Subject: [Quarlo] \n"
            "To: a@x.org, b@y.org, c@z.org\n\n" +
                kBanner + "Body\n\n\n-- \nthe pool team\n");
}

// The support address takes the place of QUARLO_ADMIN in the footer, although the fixture has set
// that too.
TEST_F(Email, TheDefaultFooterNamesTheSupportAddressFirst) {
  world.set("SENDMAIL", mailer.c_str());
  world.set("QUARLO_SUPPORT_EMAIL", "help@example.org");
  ASSERT_TRUE(send("a@x.org", "s", ""));
  EXPECT_TRUE(recorded_stdin().ends_with(
      kDefaultFooterStart + "Email address of the local Quarlo administrator: help@example.org\n" +
      kHomePageLine))
      << recorded_stdin();
}

TEST_F(Email, TheMailProgramTakesEverythingOnItsCommandLine) {
  struct Case {
    const char* mail_from;
    Args tail;  // after the program
  };
  // An empty MAIL_FROM must drop "-f" together with its value; a lone "-f" would swallow the next
  // argument. The subject keeps its newline here, since it travels as one argument and not as a
  // header line. Each recipient is an argument of its own.
  const Case cases[] = {
      {"pool@example.org",
       {"-s", "[Quarlo] job\nheld", "-f", "pool@example.org", "-relay", "smtp.example.org",
        "admin@example.org", "ops@example.org"}},
      {"",
       {"-s", "[Quarlo] job\nheld", "-relay", "smtp.example.org", "admin@example.org",
        "ops@example.org"}},
  };
  world.set("MAIL", mailer.c_str());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mail_from);
    world.set("MAIL_FROM", c.mail_from);
    ASSERT_TRUE(send(nullptr, "job\nheld", "Held.\n"));
    Args expected{mailer};
    expected.insert(expected.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(recorded_argv(), expected);
    // No headers: the body starts with the banner.
    EXPECT_EQ(recorded_stdin(), kBanner + "Held.\n" + kDefaultFooterStart +
                                    "Email address of the local Quarlo administrator: "
                                    "admin@example.org, ops@example.org\n" +
                                    kHomePageLine);
  }
}

TEST_F(Email, RefusesWhatTheSettingsDoNotAllow) {
  struct Case {
    const char* knob;  // emptied before the open
    const char* recipients;
    const char* line;
  };
  // The first two rows pass null recipients, so the administrator list is what the open would use;
  // the third passes only separators, which is a list but an empty one. SENDMAIL is not set in
  // this test, so emptying MAIL leaves no mailer at all.
  const Case cases[] = {
      {"SMTP_SERVER", nullptr, "Trying to email, but SMTP_SERVER not specified in config file"},
      {"QUARLO_ADMIN", nullptr, "Trying to email, but QUARLO_ADMIN not specified in config file"},
      {nullptr, " , ,, ", "Trying to email, but address list is empty"},
      {"MAIL", "a@x.org", "Trying to email, but MAIL and SENDMAIL not specified in config file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // Every round restores the settings, because the round before may have emptied one of them.
    world.set("SMTP_SERVER", "smtp.example.org");
    world.set("QUARLO_ADMIN", "admin@example.org");
    world.set("MAIL", mailer.c_str());
    if (c.knob) world.set(c.knob, "");
    LogCapture log;
    EXPECT_EQ(email_open(c.recipients, "s"), nullptr);
    EXPECT_EQ(log.count_containing("Trying to email"), 1);
    EXPECT_TRUE(log.has_line_containing(c.line));
  }
  EXPECT_FALSE(quarlo_test::file_exists(dir / "argv")) << "no mailer was started";
}

TEST_F(Email, AMailerThatCannotStartIsReported) {
  struct Case {
    const char* sendmail;
    const char* mail;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"",
       "/nonexistent/mail",
       {"Failed to access email program \"/nonexistent/mail\"",
        "Failed to launch mailer process: /nonexistent/mail"}},
      {"/nonexistent/sendmail",
       "",
       {"Failed to access email program \"(null)\"",
        "Failed to launch mailer process: /nonexistent/sendmail"}},
  };
  // Both settings are written each round, so exactly one of them names a program and the row
  // decides which style is tried.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines.back());
    world.set("SENDMAIL", c.sendmail);
    world.set("MAIL", c.mail);
    LogCapture log;
    EXPECT_EQ(email_open(nullptr, "s"), nullptr);
    for (const std::string& line : c.lines) EXPECT_TRUE(log.has_line_containing(line)) << line;
  }
}

TEST_F(Email, AMailerThatQuitsUnreadCostsNothingButTheMessage) {
  // The mailer leaves without reading: writing to it must neither kill us
  // (no SIGPIPE) nor wait for ever.
  world.set("SENDMAIL", stand_in("quitter", "exit 3").c_str());
  FILE* message = email_open(nullptr, "s");
  // The open still succeeds, since the program did start; that it leaves with status 3 must not
  // matter to the writer.
  ASSERT_NE(message, nullptr);
  const std::string block(64 * 1024, 'x');
  // Sixteen blocks of 64 KiB make 1 MiB, more than a pipe holds by default, so the writes cannot
  // all just sit in the buffer.
  for (int i = 0; i < 16; ++i) std::fputs(block.c_str(), message);
  email_close(message);
  // Null is what email_open returns on failure, so closing it must be harmless.
  email_close(nullptr);
}

}  // namespace
