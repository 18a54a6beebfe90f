// The stored-password store read back from whatever its key holds.
//
// Input: one byte choosing how the rest is kept (even: as it is, which the
// store reads as clear text; odd: sealed, so it passes authentication),
// then the stored bytes. The store must answer lookups without reading
// outside the text, and a store that can be read must take a new record
// and give it back, keeping every other record it could find.
#include <stdlib.h>

#include <cstdint>
#include <string>

#include "fuzz/fuzz_checks.h"
#include "fuzz/scratch_dir.h"
#include "quarlo_platform/accounts/secrets.h"
#include "quarlo_utils/accounts/lsa_mgr.h"
#include "quarlo_utils/accounts/wide_text.h"

namespace {

constexpr const char* kStoreKey = "X$Rvfvwi_zt018494";

void use_private_state_root() {
  static bool done = [] {
    setenv("QUARLO_STATE_ROOT", fuzz_scratch::make_dir("password_store_fuzz.").c_str(), 1);
    return true;
  }();
  (void)done;
}

std::u16string lookup(const char16_t* login) {
  quarlo::lsa_mgr store;
  char16_t* password = store.lookupPassword(login);
  std::u16string text = password ? password : u"(none)";
  delete[] password;
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 4096) return 0;
  use_private_state_root();
  std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] & 1) {
    std::string sealed;
    trap_unless(quarlo_platform::protect_data(bytes, "Quarlo", &sealed) == 0);
    bytes.swap(sealed);
  }
  trap_unless(quarlo_platform::lsa_store_private_data(kStoreKey, &bytes) == 0);

  lookup(u"alice");
  lookup(u"");
  quarlo::lsa_mgr store;
  const bool readable = store.loadDataFromRegistry();
  if (!readable) return 0;
  const std::u16string bob_before = lookup(u"bob");
  quarlo::lsa_mgr writer;
  if (writer.storePassword(u"zq-fuzz", u"pw")) {
    trap_unless(lookup(u"ZQ-FUZZ") == u"pw");
    if (bob_before != u"(none)") trap_unless(lookup(u"bob") == bob_before);
    trap_unless(writer.removePassword(u"zq-fuzz"));
    trap_unless(lookup(u"zq-fuzz") == u"(none)");
  }
  return 0;
}
