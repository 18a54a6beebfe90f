/*
 * Keeps one factory pointer in a function-local static, so registration works even from another
 * file's static initializers; the make call reads it and gives null while none is set.
 */
#include "quarlo_io/tcp/reverse_connect_client.h"

namespace quarlo {

namespace {

ReverseConnectClientFactory& registered_factory() {
  static ReverseConnectClientFactory factory = nullptr;
  return factory;
}

}  // namespace

void register_reverse_connect_client_factory(ReverseConnectClientFactory factory) {
  registered_factory() = factory;
}

ReverseConnectClient* make_reverse_connect_client(const char* broker_contact, ReliSock* target) {
  const ReverseConnectClientFactory factory = registered_factory();
  return factory ? factory(broker_contact, target) : nullptr;
}

}  // namespace quarlo
