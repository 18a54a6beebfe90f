// SecMan::checkMethodSettings: the method lists a start or a
// reconfiguration's trial reads, checked against what this build can use.
#include <string>
#include <vector>

#include "quarlo_io/security/sec_man.h"
#include "quarlo_utils/config/load/config_reload.h"
#include "quarlo_utils/errors/except.h"
#include "quarlo_utils/settings/param_lookup.h"
#include "quarlo_utils/strings/MyString.h"
#include "quarlo_utils/strings/string_list.h"

namespace quarlo {

namespace {

// A name the authentication filter can ever keep: known, and not one of
// the methods this build leaves out whatever the host has. Whether SSL or
// the token method is ready depends on the host and may change while the
// daemon runs; such a name counts.
bool auth_method_in_build(const char* name) {
  switch (SecMan::authMethodBit(name)) {
    case 0:
    case AUTH_METHOD_GSI:
    case AUTH_METHOD_MUNGE:
    case AUTH_METHOD_SCITOKENS: return false;
    default: return true;
  }
}

bool cipher_in_build(const char* name) { return !SecMan::filterCryptoMethods(name).empty(); }

// The level's configured list for `format`, checked. `unknown` gets a line
// per setting that names something the build does not know beside what it
// does; a setting already named there is not named again.
void check_list(const char* format, PermissionLevel level, const char* kind, bool required,
                const char* requirement, bool (*in_build)(const char*),
                std::vector<std::string>& unknown) {
  MyString knob;
  OwnedCString value(SecMan::securityKnobString(format, level, &knob));
  if (!value) return;  // the compiled-in list, which the build can use
  StringList names(value.get(), " ,");
  std::string not_known;
  bool any_known = false;
  names.rewind();
  while (const char* name = names.next()) {
    if (in_build(name)) {
      any_known = true;
    } else {
      if (!not_known.empty()) not_known += ", ";
      not_known += name;
    }
  }
  if (!any_known && required) {
    // The setting read last is the list: the refusal names it.
    EXCEPT(
        "it names no %s method this build knows, and %s is REQUIRED at the %s level, so every "
        "command there would be refused",
        kind, requirement, permission_level_name(level));
  }
  if (not_known.empty()) return;
  std::string text;
  const std::string origin = config_setting_origin(knob.c_str(), text);
  std::string line = "the setting " + std::string(knob.c_str()) + " = " + text + " (" + origin +
                     ") names " + not_known + ", which this build does not know as " + kind +
                     " methods; " + (any_known ? "the others are used" : "none is used");
  for (const std::string& seen : unknown) {
    if (seen == line) return;
  }
  unknown.push_back(line);
}

}  // namespace

void SecMan::checkMethodSettings(PermissionLevel level, std::vector<std::string>& unknown) {
  Requirements r;
  // A policy that cannot be resolved is refused where it is built.
  if (!resolveRequirements(level, false, false, r)) return;
  check_list("SEC_%s_AUTHENTICATION_METHODS", level, "authentication",
             r.authentication == SEC_REQ_REQUIRED, "authentication", auth_method_in_build, unknown);
  const bool crypto_required = r.encryption == SEC_REQ_REQUIRED || r.integrity == SEC_REQ_REQUIRED;
  check_list("SEC_%s_CRYPTO_METHODS", level, "crypto", crypto_required,
             r.encryption == SEC_REQ_REQUIRED ? "encryption" : "integrity", cipher_in_build,
             unknown);
}

}  // namespace quarlo
