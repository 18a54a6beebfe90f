// The private inheritance text comes from the parent daemon through the
// environment: its items are read word by word and each claim id in them
// is taken apart and made into a session over a fresh session cache. No
// text may make a session without an id, more sessions than it has
// SessionKey items, or a claim id whose parts do not put the text back
// together.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_checks.h"
#include "quarlo_daemon_core.V6/inheritance/inherit_texts.h"
#include "quarlo_daemon_core.V6/inheritance/inherited_sessions.h"
#include "quarlo_io/security/sec_man.h"
#include "quarlo_io/sessions/claim_id_parser.h"
#include "quarlo_io/sessions/key_cache.h"
#include "quarlo_utils/logging/dprintf.h"

namespace {

// A claim id's parts, when it has session information, are the text again.
void check_claim_parts(const std::string& text) {
  const quarlo::ClaimIdParser claim(text.c_str());
  const char* info = claim.secSessionInfo();
  const std::string key = claim.secSessionKey();
  trap_unless(text.size() >= key.size() &&
              text.compare(text.size() - key.size(), key.size(), key) == 0);
  if (!info) {
    trap_unless(claim.secSessionId() == nullptr);
    return;
  }
  const std::string id = claim.secSessionId();
  trap_unless(info[0] == '[' && info[strlen(info) - 1] == ']');
  trap_unless(id + "#" + info + key == text);
  // Composed again from its parts (which hold no '#'), it reads the same.
  if (strchr(info, '#') == nullptr && key.find('#') == std::string::npos) {
    const quarlo::ClaimIdParser again(id.c_str(), info, key.c_str());
    trap_unless(std::string(again.claimId()) == text);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = [] {
    quarlo::dprintf_install_outputs(nullptr, 0);  // messages dropped, not queued
    quarlo::dprintf_basic_categories = 0;         // and none goes to standard error
    static quarlo::SecMan sec_man;                // the authorization tables for the holes
    return true;
  }();
  (void)ready;
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (text.find('\0') != std::string::npos) return 0;  // an environment value ends at its NUL

  check_claim_parts(text);

  const std::vector<std::string> words = quarlo::inherit_words(text.c_str());
  int session_items = 0;
  for (const std::string& word : words) {
    trap_unless(!word.empty() && word.find(' ') == std::string::npos);
    session_items += word.rfind("SessionKey:", 0) == 0;
  }

  quarlo::SecMan::forgetAllSessions();
  quarlo::FamilySessionClaim family;
  quarlo::inherit_private_items(words, "<127.0.0.1:9618>", true, family);
  quarlo::KeyCache* cache = quarlo::SecMan::sessionCache();
  quarlo::KeyCacheEntry* entry = nullptr;
  trap_unless(!cache->findById("", entry));
  trap_unless(cache->sessionCount() <= session_items);
  if (!family.id.empty()) trap_unless(!family.info.empty() && family.info[0] == '[');
  return 0;
}
