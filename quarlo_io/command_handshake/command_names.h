// Names of command numbers for the security layer's messages.
//
// The command table belongs to the daemon clients, a layer above this one;
// it registers its lookup here when it is linked. Without it no command has
// a name. Also the two command numbers the security handshake itself sends.
#pragma once

namespace quarlo {

constexpr int DC_AUTHENTICATE_COMMAND = 60010;
constexpr int DC_SEC_QUERY_COMMAND = 60040;

using CommandNameLookup = const char* (*)(int number);
void register_command_name_lookup(CommandNameLookup lookup);
// The command's name, or null when it has none (or no table is linked).
const char* command_name_for(int number);

}  // namespace quarlo
