/*
 * Checks that sockets are usable as soon as a test begins, and that the security provider is
 * loaded on demand. The socket tests read the started flag, pass one byte over a loopback
 * connection, and then stop and restart the library. The provider tests watch the process's memory
 * map to see when the module arrives. They depend on order: nothing in the process may have asked
 * for the provider before the test that expects it to be unmapped.
 */
#include "quarlo_io/sockets/socket_library.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "quarlo_platform/faults/modules.h"

namespace {

TEST(SocketLibrary, StartedBeforeMainAndSocketsWorkAtOnce) {
  EXPECT_TRUE(quarlo::socket_library_started);

  // A listener on the loopback address and a client that talks to it.
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  // The port stays 0, so the kernel picks a free one; getsockname below writes it into address for
  // the client to connect to.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);

  const int client = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(client, 0);
  // Works in a single thread: the kernel completes the connection into the listener's queue before
  // accept is called.
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const int served = accept(listener, nullptr, nullptr);
  ASSERT_GE(served, 0);
  // MSG_NOSIGNAL turns a broken connection into an error return; otherwise SIGPIPE would end the
  // test program.
  ASSERT_EQ(send(client, "q", 1, MSG_NOSIGNAL), 1);
  char byte = 0;
  EXPECT_EQ(recv(served, &byte, 1, 0), 1);
  EXPECT_EQ(byte, 'q');
  close(served);
  close(client);
  close(listener);
}

TEST(SocketLibrary, StartingAgainAndCleaningUpAreSafe) {
  quarlo::start_socket_library();
  EXPECT_TRUE(quarlo::socket_library_started);
  // One cleanup is enough after two starts, so starts are not counted. The library is started
  // again afterwards for the tests that follow.
  quarlo::cleanup_socket_library();
  EXPECT_FALSE(quarlo::socket_library_started);
  quarlo::start_socket_library();
  EXPECT_TRUE(quarlo::socket_library_started);
}

// Linux lists each mapped module with its path in this file, so a loaded provider shows up by
// name.
bool provider_is_mapped() {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    if (line.find(quarlo::kSecurityProviderModule) != std::string::npos) return true;
  }
  return false;
}

// Start-up never touches the provider, so a host without it runs every
// program that does not authenticate through it.
TEST(SecurityProvider, LoadedOnlyWhenFirstAskedForWithItsEntryPoints) {
  EXPECT_FALSE(provider_is_mapped());
  void* module = quarlo::security_provider_module();
  ASSERT_NE(module, nullptr) << quarlo::kSecurityProviderModule << " is missing on this host";
  EXPECT_TRUE(provider_is_mapped());
  // A second request must give the same handle as the first.
  EXPECT_EQ(quarlo::security_provider_module(), module);
  EXPECT_NE(quarlo::security_provider_entry("gss_init_sec_context"), nullptr);
  EXPECT_NE(quarlo::security_provider_entry("gss_accept_sec_context"), nullptr);
  EXPECT_EQ(quarlo::security_provider_entry("no_such_entry_point"), nullptr);
}

TEST(SecurityProvider, AnAbsentModuleIsReportedAsNull) {
  void* missing = quarlo_platform::load_module("libquarlo_no_such_provider.so.9");
  EXPECT_EQ(missing, nullptr);
  // A null module is accepted and yields a null symbol, so a caller may look up first and check
  // once.
  EXPECT_EQ(quarlo_platform::module_symbol(missing, "gss_init_sec_context"), nullptr);
}

}  // namespace
