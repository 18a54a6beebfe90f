// A session's exported text arrives from another process (a parent daemon
// hands it to its children): it is read into a policy record, the policy is
// cached as a session and exported again, and what the export gives must
// read back to the same attributes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/fuzz_checks.h"
#include "jovalin/expressions/jovalin.h"
#include "quarlo_io/security/sec_man.h"
#include "quarlo_io/sessions/key_cache.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/records/text/compat_jovalin_print.h"

namespace {

bool set_up_session_world() {
  quarlo::dprintf_install_outputs(nullptr, 0);  // messages dropped, not queued
  quarlo::dprintf_basic_categories = 0;         // and none goes to standard error
  return true;
}

std::string line_of(const jovalin::Jovalin& record, const char* name) {
  char* line = quarlo::format_attr_line_alloc(record, name);
  std::string text = line ? line : "<absent>";
  free(line);
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool world_ready = set_up_session_world();  // once, on the first input
  (void)world_ready;
  using quarlo::SecMan;
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (text.find('\0') != std::string::npos) return 0;  // a C text ends at its NUL

  jovalin::Jovalin policy;
  policy.InsertString("Untouched", "yes");
  if (!SecMan::ImportSecSessionInfo(text.c_str(), policy)) {
    // A refused text leaves the policy as it was.
    trap_unless(policy.size() == 1);
    return 0;
  }

  SecMan::forgetAllSessions();
  const quarlo::KeyCacheEntry entry("fuzz", nullptr, static_cast<const quarlo::CryptKey*>(nullptr),
                                    &policy, 0, 0);
  trap_unless(SecMan::sessionCache()->addSession(entry));
  quarlo::MyString exported;
  if (!SecMan::ExportSecSessionInfo("fuzz", exported)) return 0;  // a value with ';'

  jovalin::Jovalin again;
  trap_unless(SecMan::ImportSecSessionInfo(exported.c_str(), again));
  // Sessions carry literals (texts and times); those must come back alike.
  // Other expressions are the record language's own business: its printed
  // form of nested unary minus does not always read back to the same tree.
  // The classic form also writes a newline in a string as "\012", which its
  // own reader takes literally, so values printed with a backslash escape
  // are not compared either.
  for (const char* name : {"Integrity", "Encryption", "SessionExpires", "ValidCommands"}) {
    const jovalin::ExprTree* tree = policy.LookupExpr(name);
    if (tree == nullptr || tree->NodeKind() != jovalin::ExprTree::LiteralNode) continue;
    const std::string before = line_of(policy, name);
    if (before.find('\\') != std::string::npos) continue;
    trap_unless(line_of(again, name) == before);
  }
  return 0;
}
