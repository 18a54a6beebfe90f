// Token-request records from a peer, both ways: through every body of the
// daemon's token commands, with the peer's facts varied, on a table that
// holds one pending request; and through every reading of a reply that the
// handle makes. The first byte picks the body or the reading, the second
// the peer's facts, the third how far the clock moved; then the record in
// its classic text, up to a NUL, then the session's policy record.
#include <stdlib.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/daemon_records.h"
#include "fuzz/quiet_logging.h"
#include "fuzz/scratch_dir.h"
#include "jovalin/expressions/evaluation_bounds.h"
#include "jovalin/expressions/jovalin.h"
#include "jovalin/text_forms/parser.h"
#include "quarlo_daemon_client/handle/token_replies.h"
#include "quarlo_daemon_core.V6/tokens/token_requests.h"
#include "quarlo_io/auth/tokens/token_utils.h"
#include "quarlo_platform/clock/clock.h"
#include "quarlo_utils/errors/error_stack.h"
#include "quarlo_utils/secrets/secure_file.h"
#include "quarlo_utils/settings/param_lookup.h"

namespace {

constexpr int64_t kStart = 1700000000;

// A pool key in a directory of its own, and the trust domain.
bool set_up_keys() {
  const std::string dir = fuzz_scratch::make_dir("token-request-fuzz-");
  const std::string keys = dir + "/tokens.sk";
  mkdir(keys.c_str(), 0700);
  static const char key[] = "fuzzing pool key";
  quarlo::write_scrambled_secure_file((keys + "/POOL").c_str(), key, sizeof key - 1);
  quarlo::insert_config_knob("RELEASE_DIR", dir.c_str());
  quarlo::insert_config_knob("TRUST_DOMAIN", "fuzz.test");
  fuzz_support::quiet_logging();
  fuzz_support::set_up_records_as_a_daemon_does();
  return true;
}

jovalin::Jovalin parsed(const std::string& text) {
  jovalin::Jovalin record;
  jovalin::JovalinParser parser;
  parser.ParseRecordTextInto(text.c_str(), record);
  return record;
}

void check_reply(const jovalin::Jovalin& reply) {
  // An error always comes with its text.
  int32_t code = 0;
  std::string text;
  if (reply.ComputeAttrInt("ErrorCode", code) && code != 0 &&
      !reply.ComputeAttrString("ErrorString", text)) {
    __builtin_trap();
  }
}

void run_body(int which, const jovalin::Jovalin& request, const quarlo::TokenPeer& peer) {
  using Body = jovalin::Jovalin (*)(const jovalin::Jovalin&, const quarlo::TokenPeer&);
  static const Body bodies[] = {
      quarlo::session_token_reply,
      quarlo::start_token_request_reply,
      quarlo::finish_token_request_reply,
      quarlo::approve_token_request_reply,
      quarlo::auto_approve_token_request_reply,
      quarlo::exchange_scitoken_reply,
  };
  if (which < 6) {
    check_reply(bodies[which](request, peer));
    return;
  }
  const std::vector<jovalin::Jovalin> listed = quarlo::list_token_requests_reply(request, peer);
  int32_t owner = -1;
  if (listed.empty() || !listed.back().ComputeAttrInt("Owner", owner) || owner != 0) {
    __builtin_trap();
  }
}

void run_reading(int which, const jovalin::Jovalin& reply) {
  quarlo::ErrorStack errors;
  std::string token;
  std::string request_id;
  switch (which) {
    case 0: quarlo::interpret_start_token_reply(reply, token, request_id, &errors); break;
    case 1:
      // A token answer carries its token.
      if (quarlo::interpret_token_reply(reply, token, &errors) == quarlo::TokenReplyKind::kToken &&
          token.empty()) {
        __builtin_trap();
      }
      break;
    case 2: quarlo::interpret_list_record(reply, &errors); break;
    case 3: quarlo::interpret_approval_reply(reply, &errors); break;
    default: {
      std::string error;
      const int result = quarlo::interpret_claim_agent_reply(reply, error);
      if (result != 1 && error.empty() && !reply.ComputeAttrString("ErrorString", error)) {
        __builtin_trap();
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = set_up_keys();
  if (!ready || size < 3) return 0;
  const std::string rest(reinterpret_cast<const char*>(data) + 3, size - 3);
  const size_t nul = rest.find('\0');
  // One peer's request shares one bound of work, as under the daemon's
  // scope of the peer's request.
  const jovalin::SharedWorkBudget budget;
  const jovalin::Jovalin record = parsed(rest.substr(0, nul));
  const int which = data[0] % 12;
  if (which >= 7) {
    run_reading(which - 7, record);
    return 0;
  }
  const jovalin::Jovalin policy =
      parsed(nul == std::string::npos ? std::string() : rest.substr(nul + 1));

  // One request pending, made by a daemon identity through an encrypted
  // connection, under a rule that may approve it.
  quarlo_platform::fix_wall_clock(kStart);
  quarlo::reset_token_requests_for_tests();
  quarlo::set_token_request_number_source([] { return 1u; });
  quarlo::TokenPeer maker;
  maker.encrypted = true;
  maker.address = "127.0.0.1";
  jovalin::Jovalin start;
  start.InsertString("ClientId", "c");
  start.InsertString("User", "quarlo@fuzz.test");
  start.InsertString("LimitAuthorization", "ADVERTISE_STARTD");
  quarlo::start_token_request_reply(start, maker);

  const uint8_t facts = data[1];
  quarlo::TokenPeer peer;
  peer.authenticated = facts & 1;
  peer.mapped = facts & 2;
  peer.encrypted = facts & 4;
  peer.method = facts & 8 ? "ANONYMOUS" : "TOKEN";
  peer.identity = facts & 16 ? "quarlo@fuzz.test" : "alice@fuzz.test";
  peer.user = facts & 32 ? "" : "alice";
  peer.address = facts & 64 ? "10.1.2.3" : "127.0.0.1";
  const bool administrator = facts & 128;
  peer.grants_administrator = [administrator](const char*) { return administrator; };
  if (policy.size() > 0) peer.policy = &policy;
  // A clock moved by up to a day and a half, in both directions.
  quarlo_platform::fix_wall_clock(kStart + (static_cast<int64_t>(data[2]) - 128) * 1000);
  run_body(which, record, peer);
  quarlo::cleanup_request_map();
  quarlo::reset_token_requests_for_tests();
  return 0;
}
