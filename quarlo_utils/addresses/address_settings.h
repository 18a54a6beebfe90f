// How the address code reads its protocol and name-service settings.
#pragma once

namespace quarlo {

// Whether the setting is set and its text reads as the boolean `value`
// ("auto" and other texts read as neither).
bool protocol_setting_is(const char* name, bool value);

// The NO_DNS setting (false when not set).
bool use_no_dns();

}  // namespace quarlo
