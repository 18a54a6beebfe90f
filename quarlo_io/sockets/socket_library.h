// The socket library's start-up and the security provider.
//
// One start-up object of the socket layer runs before main in every program
// and marks the socket library started; its destructor releases what the
// library holds at exit. Sockets on this host need no library start-up, so
// they work from the first line of main whether or not a program ever opens
// one.
//
// The security provider is the module that the SSPI authentication method
// works through: the host's GSS-API library. It is loaded the first time a
// caller asks for it, so that no program pays for it, or fails to start for
// want of it, unless it authenticates that way; a caller learns that it is
// absent from a null module.
#pragma once

namespace quarlo {

// True once the socket library has been started in this process.
extern bool socket_library_started;

// Starts the socket library; a second call does nothing. Never ends the
// process.
void start_socket_library();

// Releases the socket library and the security provider (at exit).
void cleanup_socket_library();

// The security-provider module, loaded on first use; null when the host
// does not have it.
void* security_provider_module();

// The provider's entry point `name`, or null.
void* security_provider_entry(const char* name);

// The file name of the security-provider module.
inline constexpr const char kSecurityProviderModule[] = "libgssapi_krb5.so.2";

}  // namespace quarlo
