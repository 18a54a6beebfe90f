/*
 * Turns command numbers into names through one process-wide function pointer; registering again
 * replaces the earlier lookup.
 */
#include "quarlo_io/command_handshake/command_names.h"

namespace quarlo {

namespace {
CommandNameLookup g_lookup = nullptr;
}

void register_command_name_lookup(CommandNameLookup lookup) { g_lookup = lookup; }

const char* command_name_for(int number) { return g_lookup ? g_lookup(number) : nullptr; }

}  // namespace quarlo
