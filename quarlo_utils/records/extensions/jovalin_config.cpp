/*
 * Reads the settings afresh on each call and pushes them into state the record language keeps for
 * the whole process. Semantics, caching and the processor allowance are overwritten, so a reload
 * can change them in either direction. Libraries only accumulate: one list remembers what has
 * loaded and makes a repeated path a no-op. The extension functions are registered last, behind a
 * flag that later calls find set.
 */
#include "quarlo_utils/records/extensions/jovalin_config.h"

#include "jovalin/expressions/errors.h"
#include "jovalin/expressions/evaluation_bounds.h"
#include "jovalin/expressions/exprtree.h"
#include "jovalin/expressions/fnCall.h"
#include "jovalin/expressions/jovalin.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/records/extensions/jovalin_extension_functions.h"
#include "quarlo_utils/records/maps/jovalin_usermap.h"
#include "quarlo_utils/settings/param_lookup.h"

namespace quarlo {

namespace {

bool extension_functions_registered = false;

// Loads path unless it loaded before; a failure is logged with fail_format
// and not remembered, so the next load tries it again.
void load_user_library(const char* path, const char* fail_format) {
  StringList& loaded = loaded_user_libraries();
  if (loaded.hasString(path)) return;
  if (jovalin::FunctionCall::LoadUserLibrary(path)) {
    loaded.append(path);
  } else {
    // The format must take exactly two %s, the path and then the library's error text.
    dprintf(D_ALWAYS, fail_format, path, jovalin::LastErrorText.c_str());
  }
}

}  // namespace

StringList& loaded_user_libraries() {
  static StringList libraries(nullptr, " ,");
  return libraries;
}

void jovalin_trace_to_log(const char* line) { dprintf(D_FULLDEBUG, "%s", line); }

void configure_jovalin_support() {
  const bool strict = config_bool("STRICT_JOVALIN_EVALUATION", false);
  // The setting asks for strictness and the library for leniency, hence the negation; without the
  // setting, evaluation is lenient.
  jovalin::Jovalin::SetLenientSemantics(!strict);
  jovalin::Jovalin::EnableExprCaching(config_bool("ENABLE_JOVALIN_CACHING", true));
  // The processor time behind every evaluation's steps, and behind all the
  // evaluations of one record from a peer together.
  const int allowance_ms = config_int("JOVALIN_EVALUATION_CPU_MS", 200, 1);
  // Milliseconds become nanoseconds: 200 gives 200,000,000. The cast comes before the product
  // because 5000 ms would already overflow 32 bits.
  jovalin::SetProcessorAllowance(static_cast<uint64_t>(allowance_ms) * 1'000'000U);

  if (OwnedCString libraries{config_string("JOVALIN_USER_LIBS")}) {
    StringList paths(libraries.get(), " ,");
    paths.rewind();
    for (const char* path = paths.next(); path != nullptr; path = paths.next()) {
      load_user_library(path, "Failed to load Jovalin user library %s: %s\n");
    }
  }

  configure_user_maps();

  // The Python library is loaded only when both settings are present; the module names are not
  // used here beyond that test.
  if (OwnedCString modules{config_string("JOVALIN_USER_PYTHON_MODULES")}) {
    if (OwnedCString python_library{config_string("JOVALIN_USER_PYTHON_LIB")}) {
      load_user_library(python_library.get(),
                        "Failed to load Jovalin user python library %s: %s\n");
    }
  }

  if (!extension_functions_registered) {
    register_jovalin_extension_functions();
    jovalin::ExprTree::SetDebugPrinter(jovalin_trace_to_log);
    extension_functions_registered = true;
  }
}

void reset_jovalin_support_for_tests() {
  extension_functions_registered = false;
  loaded_user_libraries().removeAll();
  jovalin::ExprTree::SetDebugPrinter(nullptr);
}

}  // namespace quarlo
