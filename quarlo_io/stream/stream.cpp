// The Stream's state: direction checks, the encryption switch, secrets,
// the deadline and the texts naming the peer.
#include "quarlo_io/stream/stream.h"

#include <cstdlib>
#include <cstring>

#include "quarlo_platform/clock/clock.h"
#include "quarlo_utils/errors/except.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/logging/repeated_line.h"
#include "quarlo_utils/version/version_stamp.h"

namespace quarlo {

namespace {

// The process-wide time-out multiplier; 0 scales nothing.
int g_timeout_multiplier = 0;

}  // namespace

Stream::Stream() = default;

Stream::~Stream() {
  // The peer text comes from strdup and the peer version from new, so each needs its matching
  // release; both may be null.
  free(decrypt_buf);
  free(peer_text_str);
  delete peer_version;
}

void Stream::permit_empty_message_once() { allow_empty_once = 1; }

time_t Stream::due_time() { return deadline; }

// ---- encryption switch and secrets ---------------------------------------

bool Stream::set_encrypting(bool on) {
  if (on) {
    if (!has_crypto_key()) {
      static RepeatedLine no_key_line{1000, kPeerLineBurst};
      dprintf_repeated(no_key_line, D_ALWAYS,
                       "NOT enabling crypto - there was no key exchanged.\n");
      return false;
    }
  } else if (must_encrypt()) {
    return false;
  }
  encrypting = on;
  return true;
}

bool Stream::secret_switch_is_noop() {
  // A peer older than 7.1.3 cannot take an encrypted secret; a peer whose
  // version we do not know counts as new enough.
  if (peer_version && !peer_version->isAtLeast(7, 1, 3)) return true;
  if (encrypting) return true;
  // Without a key there is nothing to switch on; answering true spares a call that set_encrypting
  // would refuse and log.
  return !has_crypto_key();
}

void Stream::secret_start() {
  dprintf(D_NETWORK, "start encrypting secret\n");
  // Preset to true so that secret_end leaves the switch alone when nothing is changed here. When a
  // change is made the saved value is false, since the no-op test has already ruled out encryption
  // being on.
  crypto_before_secret = true;
  if (!secret_switch_is_noop()) {
    crypto_before_secret = encrypting;
    set_encrypting(true);
  }
}

void Stream::secret_end() {
  dprintf(D_NETWORK, "done encrypting secret\n");
  // False means that secret_start turned encryption on, so it goes off again unless must_encrypt()
  // refuses.
  if (!crypto_before_secret) set_encrypting(false);
}

int Stream::emit_secret(const char* s) {
  secret_start();
  // The result is held so that secret_end runs after a failure too; an early return would leave
  // the switch on for the values that follow.
  int result = emit(s);
  secret_end();
  return result;
}

int Stream::get_secret(char*& s) {
  secret_start();
  int result = get(s);
  secret_end();
  return result;
}

int Stream::get_secret(const char*& s, int& length) {
  secret_start();
  int result = get_string_ptr(s, length);
  secret_end();
  return result;
}

// ---- deadline ---------------------------------------------------------------

void Stream::set_due_in(int seconds) {
  if (seconds < 0) {
    deadline = 0;
    return;
  }
  // Widened before multiplying: 2000000000 seconds times 2 would overflow an int. With a
  // multiplier of 3, 20 seconds become 60.
  int64_t span = seconds;
  if (g_timeout_multiplier > 0) span *= g_timeout_multiplier;
  deadline = static_cast<time_t>(quarlo_platform::wall_clock_seconds() + span);
}

bool Stream::due_time_passed() {
  // The deadline second itself still counts as in time: a deadline of 1000 has passed at 1001, not
  // at 1000.
  return deadline != 0 && quarlo_platform::wall_clock_seconds() > deadline;
}

int Stream::set_timeout_factor(int factor) {
  int old = g_timeout_multiplier;
  // Deadlines already set keep their value; the new factor applies from the next set_due_in on.
  g_timeout_multiplier = factor;
  return old;
}

int Stream::timeout_factor() { return g_timeout_multiplier; }

// ---- peer naming --------------------------------------------------------------

void Stream::set_peer_text(const char* text) {
  free(peer_text_str);
  peer_text_str = text ? strdup(text) : nullptr;
}

const char* Stream::peer_text() {
  if (peer_text_str) return peer_text_str;
  const char* fallback = default_peer_text();
  return fallback ? fallback : "(unknown peer)";
}

void Stream::store_peer_version(const VersionStamp* version) {
  delete peer_version;
  peer_version = version ? new VersionStamp(*version) : nullptr;
}

// ---- convenience --------------------------------------------------------------

int Stream::decode_int_message(int& i, bool finish) {
  decode();
  // A failed transfer returns without ending the message. With finish false the message stays
  // open, and the caller has to end it.
  if (!code(i)) return 0;
  return finish ? end_of_message() : 1;
}

int Stream::encode_int_message(int i, bool finish) {
  encode();
  if (!code(i)) return 0;
  return finish ? end_of_message() : 1;
}

}  // namespace quarlo
