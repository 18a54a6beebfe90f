// The socket layer's start-up object: starts the socket library before main
// and releases it at exit.
#include "quarlo_io/sockets/socket_library.h"

// Referenced by the library's link options so that every program keeps this
// object even though nothing else names it.
extern "C" {
extern const char quarlo_socket_library_startup_anchor;
const char quarlo_socket_library_startup_anchor = 0;
}

namespace {

struct SocketLibraryStartup {
  SocketLibraryStartup() { quarlo::start_socket_library(); }
  ~SocketLibraryStartup() { quarlo::cleanup_socket_library(); }
};

SocketLibraryStartup socket_library_startup;

}  // namespace
