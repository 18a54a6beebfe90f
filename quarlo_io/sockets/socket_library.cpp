/*
 * Tracks whether the socket library is started and loads the security provider module on first
 * request. Entry lookups go through that same load, and cleanup unloads the module and resets the
 * state.
 */
#include "quarlo_io/sockets/socket_library.h"

#include "quarlo_platform/faults/modules.h"

namespace quarlo {
namespace {

void* provider_module = nullptr;
bool provider_looked_up = false;

}  // namespace

bool socket_library_started = false;

void start_socket_library() {
  if (socket_library_started) return;
  socket_library_started = true;
}

void cleanup_socket_library() {
  if (provider_module) quarlo_platform::unload_module(provider_module);
  provider_module = nullptr;
  provider_looked_up = false;
  socket_library_started = false;
}

void* security_provider_module() {
  if (!provider_looked_up) {
    // Set before the load, so a failed load is remembered as null and not tried again until
    // cleanup.
    provider_looked_up = true;
    provider_module = quarlo_platform::load_module(kSecurityProviderModule);
  }
  return provider_module;
}

void* security_provider_entry(const char* name) {
  return quarlo_platform::module_symbol(security_provider_module(), name);
}

}  // namespace quarlo
