// Names of credential owners that become file names.
#pragma once

namespace quarlo {

// Whether every character is a letter, a digit or one of "+-.=_", so the
// name can never leave its directory or change a path's meaning. Logs the
// first bad character (D_SECURITY, verbose). NULL is not a name.
bool is_valid_cred_name(const char* name);

}  // namespace quarlo
