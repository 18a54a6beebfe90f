/*
 * Gives the test daemon the credential store commands when its configuration asks for them.
 * start_credential_role ties the library's own handlers to most of the commands, while
 * CREDD_CHECK_CREDS goes to a small reader here that logs what it was sent and replies with a
 * configured text. The role has to start after the test commands are registered, since it takes
 * STORE_CRED over from the echo.
 */
#include "tests/support/test_daemon/credential_role.h"

#include <string>

#include "jovalin/expressions/jovalin.h"
#include "quarlo_daemon_client/commands/command_table.h"
#include "quarlo_daemon_client/credentials/store_cred_handlers.h"
#include "quarlo_daemon_core.V6/loop/daemon_core.h"
#include "quarlo_io/records/record_stream.h"
#include "quarlo_io/stream/stream.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/settings/param_lookup.h"
#include "tests/support/test_daemon/test_daemon_commands.h"

namespace quarlo_test {

namespace {

// The most request records one CREDD_CHECK_CREDS may bring here.
constexpr int kMostCheckRecords = 64;

int handle_store_cred(int command, quarlo::Stream* stream) {
  return quarlo::store_cred_handler(command, stream) ? 1 : 0;
}

// The lookup comes first so that an absent attribute and one that does not evaluate to a string
// are logged differently. Real strings are quoted, so a value of <missing> cannot be mistaken for
// an absent attribute.
std::string attribute_text(const jovalin::Jovalin& record, const char* name) {
  if (!record.LookupExpr(name)) return "<missing>";
  std::string value;
  if (!record.ComputeAttrString(name, value)) return "<not a string>";
  return "\"" + value + "\"";
}

int answer_check_creds(int, quarlo::Stream* stream) {
  stream->decode();
  int count = 0;
  // The count comes from the peer, so it is bounded before the loop uses it. 0 is accepted:
  // nothing is logged and the text is still sent.
  if (!stream->code(count) || count < 0 || count > kMostCheckRecords) return 0;
  for (int i = 0; i < count; ++i) {
    jovalin::Jovalin record;
    if (!quarlo::getJovalin(*stream, record)) return 0;
    quarlo::dprintf(
        quarlo::D_ALWAYS, "test daemon: check creds %d Handle=%s Scopes=%s Audience=%s\n", i,
        attribute_text(record, "Handle").c_str(), attribute_text(record, "Scopes").c_str(),
        attribute_text(record, "Audience").c_str());
  }
  // The request is read to its end before the stream turns round for the reply; a failure up to
  // here returns 0 with nothing sent.
  if (!stream->end_of_message()) return 0;
  std::string text;
  quarlo::config_string_into("TESTD_CHECK_CREDS_TEXT", text);
  stream->encode();
  return stream->code(text) && stream->end_of_message() ? 1 : 0;
}

}  // namespace

void start_credential_role(quarlo::DaemonCore& core) {
  if (!quarlo::config_bool("TESTD_CREDENTIAL_ROLE", false)) return;
  // In place of the echo that the handshake tests send STORE_CRED to.
  core.Unregister_CommandHandler(quarlo::STORE_CRED);
  core.Register_CommandHandler(quarlo::STORE_CRED, "STORE_CRED", handle_store_cred,
                               "store_cred_handler", quarlo::WRITE, 0, false, kBodyWaitSeconds);
  core.Register_CommandHandler(quarlo::STORE_POOL_CRED, "STORE_POOL_CRED",
                               quarlo::store_pool_cred_handler, "store_pool_cred_handler",
                               quarlo::ADMINISTRATOR, 0, false, kBodyWaitSeconds);
  core.Register_CommandHandler(quarlo::CREDD_GET_PASSWD, "CREDD_GET_PASSWD",
                               quarlo::get_passwd_handler, "get_passwd_handler", quarlo::DAEMON, 0,
                               false, kBodyWaitSeconds);
  core.Register_CommandHandler(quarlo::CREDD_GET_CRED, "CREDD_GET_CRED", quarlo::get_cred_handler,
                               "get_cred_handler", quarlo::DAEMON, 0, false, kBodyWaitSeconds);
  core.Register_CommandHandler(quarlo::CREDD_CHECK_CREDS, "CREDD_CHECK_CREDS", answer_check_creds,
                               "answer_check_creds", quarlo::WRITE, 0, false, kBodyWaitSeconds);
}

}  // namespace quarlo_test
