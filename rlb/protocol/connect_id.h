// The connect id a client gives its request for a reversed connection: it
// names the waiting request and proves the connection that arrives for it.
#pragma once

#include <string>

namespace quarlo {

// 20 random bytes from the cryptographic generator, each written "%02x":
// 40 lower-case hexadecimal characters. Empty when the generator fails.
std::string make_rlb_connect_id();

}  // namespace quarlo
