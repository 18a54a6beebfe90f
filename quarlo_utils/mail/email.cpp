/*
 * Builds a mailer command from the settings, starts it as a child and hands the caller its
 * standard input as a stream. email_open checks the settings, picks the program, writes headers if
 * that program needs them, then the banner. The caller adds the body and must finish with
 * email_close, which writes the footer and waits for the child. The child is started and waited
 * for under PRIV_QUARLO, and the previous state is put back afterwards.
 */
#include "quarlo_utils/mail/email.h"

#include <string>
#include <vector>

#include "quarlo_utils/accounts/uids.h"
#include "quarlo_utils/addresses/my_hostname.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/process/my_popen.h"
#include "quarlo_utils/settings/param_lookup.h"

namespace quarlo {
namespace {

constexpr const char* kHomePage = "https://quarlo.example.org/";

// The addresses of a recipient text: the non-empty parts between commas
// and blanks.
std::vector<std::string> split_addresses(const std::string& text) {
  std::vector<std::string> addresses;
  std::string address;
  for (const char c : text) {
    // Empty parts are skipped, so "a, b" gives two addresses although a comma and a blank stand
    // between them.
    if (c == ',' || c == ' ') {
      if (!address.empty()) addresses.push_back(address);
      address.clear();
    } else {
      address += c;
    }
  }
  if (!address.empty()) addresses.push_back(address);
  return addresses;
}

// A header value, every byte below 32 or of 128 and above as a blank.
void write_header_value(FILE* stream, const char* value) {
  for (const char* p = value ? value : ""; *p; ++p) {
    // Unsigned, so that bytes of 128 and above do not turn negative where char is signed. A line
    // break in the value becomes a blank, which keeps the value on its header line.
    const unsigned char c = static_cast<unsigned char>(*p);
    std::fputc(c < 32 || c >= 128 ? ' ' : c, stream);
  }
}

}  // namespace

FILE* open_admin_email(const char* subject) { return email_open(nullptr, subject); }

FILE* email_open(const char* recipients, const char* subject) {
  std::string full_subject = "[Quarlo] ";
  if (subject) full_subject += subject;

  const OwnedCString from(config_string("MAIL_FROM"));
  const OwnedCString smtp_server(config_string("SMTP_SERVER"));
  // Required even when SENDMAIL is used, although the server's name is passed only to the MAIL
  // program.
  if (!smtp_server) {
    dprintf(D_FULLDEBUG, "Trying to email, but SMTP_SERVER not specified in config file\n");
    return nullptr;
  }

  std::string recipient_text;
  // Only a null pointer falls back to QUARLO_ADMIN. A given text without addresses in it ends at
  // the empty-list check instead.
  if (recipients) {
    recipient_text = recipients;
  } else {
    const OwnedCString admin(config_string("QUARLO_ADMIN"));
    if (!admin) {
      dprintf(D_FULLDEBUG, "Trying to email, but QUARLO_ADMIN not specified in config file\n");
      return nullptr;
    }
    recipient_text = admin.get();
  }
  const std::vector<std::string> addresses = split_addresses(recipient_text);
  if (addresses.empty()) {
    dprintf(D_FULLDEBUG, "Trying to email, but address list is empty\n");
    return nullptr;
  }

  const OwnedCString sendmail(config_system_program_path("SENDMAIL"));
  const OwnedCString mail(config_string("MAIL"));
  if (!sendmail && !mail) {
    dprintf(D_FULLDEBUG, "Trying to email, but MAIL and SENDMAIL not specified in config file\n");
    return nullptr;
  }

  // Holds bare pointers into the strings above, which must therefore outlive the launch. SENDMAIL
  // wins when both programs are set; its -i keeps a line with a lone dot from ending the message.
  std::vector<const char*> argv;
  if (sendmail) {
    // The recipients travel in the "To:" header only.
    argv = {sendmail.get(), "-t", "-i"};
  } else {
    // The order built here is: -s subject, -f sender if there is one, -relay server, then one
    // argument for each address.
    argv = {mail.get(), "-s", full_subject.c_str()};
    if (from) {
      argv.push_back("-f");
      argv.push_back(from.get());
    }
    argv.push_back("-relay");
    argv.push_back(smtp_server.get());
    for (const std::string& address : addresses) argv.push_back(address.c_str());
  }
  argv.push_back(nullptr);

  FILE* stream = launch_mailer(mail.get(), argv.data());
  if (stream == nullptr) {
    dprintf(D_ALWAYS, "Failed to launch mailer process: %s\n", argv[0]);
    return nullptr;
  }
  // Must come before the banner: with -t the mailer takes the recipients from the headers at the
  // top of its input. The MAIL program already has them as arguments.
  if (sendmail) {
    std::vector<const char*> to;
    for (const std::string& address : addresses) to.push_back(address.c_str());
    email_write_headers(stream, from.get(), full_subject.c_str(), to.data(),
                        static_cast<int>(to.size()));
  }
  std::fprintf(stream,
               "This is an automated email from the Quarlo system\non machine \"%s\".  "
               "Do not reply.\n\n",
               local_host_name().c_str());
  return stream;
}

void email_close(FILE* stream) {
  if (stream == nullptr) return;
  // Kept until the mailer has finished, so the settings are read and the child is waited for under
  // the same state.
  const priv_state previous = set_priv_here(PRIV_QUARLO);
  const OwnedCString signature(config_string("EMAIL_SIGNATURE"));
  if (signature) {
    std::fprintf(stream, "\n\n%s\n", signature.get());
  } else {
    std::fputs("\n\n-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=\n", stream);
    std::fputs("Questions about this message or Quarlo in general?\n", stream);
    const OwnedCString support(config_string("QUARLO_SUPPORT_EMAIL"));
    // Looked up only when QUARLO_SUPPORT_EMAIL is unset. With neither setting the contact line is
    // left out.
    const OwnedCString admin(support ? nullptr : config_string("QUARLO_ADMIN"));
    const char* contact = support ? support.get() : admin.get();
    if (contact)
      std::fprintf(stream, "Email address of the local Quarlo administrator: %s\n", contact);
    std::fprintf(stream, "The Official Quarlo Homepage is %s\n", kHomePage);
  }
  std::fflush(stream);
  // The stream belongs to a child started by my_popen_argv, so it is closed here rather than with
  // fclose, and the call blocks until the mailer ends.
  my_pclose_wait(stream);
  set_priv_here(previous);
}

FILE* launch_mailer(const char* mail_name, const char* const argv[]) {
  const priv_state previous = set_priv_here(PRIV_QUARLO);
  FILE* stream = my_popen_argv(argv, "wt", 0);
  // Put back before the result is examined, so a failed start also leaves the caller's state as it
  // was.
  set_priv_here(previous);
  if (stream == nullptr) {
    dprintf(D_ALWAYS, "Failed to access email program \"%s\"\n", mail_name ? mail_name : "(null)");
  }
  return stream;
}

void email_write_headers(FILE* stream, const char* sender, const char* subject,
                         const char* const recipients[], int count) {
  if (sender) {
    std::fputs("From: ", stream);
    write_header_value(stream, sender);
    std::fputc('\n', stream);
  }
  std::fputs("Subject: ", stream);
  write_header_value(stream, subject);
  std::fputc('\n', stream);
  std::fputs("To: ", stream);
  for (int i = 0; i < count; ++i) {
    if (i > 0) std::fputs(", ", stream);
    write_header_value(stream, recipients[i]);
  }
  // The first newline ends the To line, the second is the empty line that separates headers from
  // body.
  std::fputs("\n\n", stream);
}

}  // namespace quarlo
