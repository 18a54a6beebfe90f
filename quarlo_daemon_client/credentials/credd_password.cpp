// The job-user logon's fetch of a user's password from the credential
// daemon: CREDD_GET_PASSWD on an encrypted connection, the user and the
// domain out, the password back.
#include <cstring>
#include <memory>

#include "quarlo_daemon_client/commands/command_table.h"
#include "quarlo_daemon_client/handle/daemon.h"
#include "quarlo_daemon_client/handle/timed_out_waits.h"
#include "quarlo_io/sockets/sock.h"
#include "quarlo_utils/logging/dprintf.h"

namespace quarlo {

namespace {
constexpr int kCreddTimeoutSeconds = 10;
}  // namespace

bool fetch_password_from_credd(const char* credd_address, const char* user, const char* domain,
                               char* password, size_t size) {
  dprintf(D_FULLDEBUG, "trying to fetch password from credd: %s\n", credd_address);
  // Emptied before the connection is tried, so a credd that can't be reached leaves an empty text.
  // With size 0 there is no byte to write.
  if (size > 0) password[0] = '\0';
  classy_counted_ptr<Daemon> credd(new Daemon(DT_CREDD));
  std::unique_ptr<Sock> sock(
      credd->startCommand(CREDD_GET_PASSWD, Stream::reli_sock, kCreddTimeoutSeconds));
  if (!sock) {
    dprintf(D_FULLDEBUG, "Failed to contact credd %s: %s\n", credd_address,
            credd->error() ? credd->error() : "");
    return false;
  }
  sock->set_encrypting(true);
  char* user_text = const_cast<char*>(user ? user : "");
  char* domain_text = const_cast<char*>(domain ? domain : "");
  sock->encode();
  bool answered = sock->code(user_text) && sock->code(domain_text) && sock->end_of_message();
  // With size 0 the request is still sent, but no answer is read and the result is false.
  if (answered && size > 0) {
    sock->decode();
    // Zeroed first, so whatever the answer doesn't fill reads as the end of the text.
    std::memset(password, 0, size);
    answered = sock->get(password, static_cast<int>(size)) != 0;
    if (!answered) note_timed_out_wait(nullptr, *sock, "the answer to CREDD_GET_PASSWD");
  }
  // The last byte is given up to the terminator: a buffer of 8 returns at most 7 characters of
  // password.
  if (size > 0) password[size - 1] = '\0';
  // An empty password counts as no password, even when the exchange itself succeeded.
  if (!answered || size == 0 || password[0] == '\0') {
    dprintf(D_FULLDEBUG, "credd (%s) did not have info for %s@%s\n", credd_address,
            user ? user : "", domain ? domain : "");
    return false;
  }
  return true;
}

}  // namespace quarlo
