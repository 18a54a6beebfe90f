// Connections to network shares of a configuration path ("\\server\share").
// This host mounts no such shares for a program: every request answers
// NETWORK_SHARE_NOT_SUPPORTED, and the caller takes its failure path.
#pragma once

#include <cstdint>

namespace quarlo_platform {

inline constexpr uint32_t NETWORK_SHARE_NOT_SUPPORTED = 50;
inline constexpr uint32_t NETWORK_SHARE_INVALID_PASSWORD = 86;

// Connects the disk share remote_name with the given credentials (NULL:
// none); 0 on success, else an error number.
uint32_t connect_network_share(const char* remote_name, const char* user, const char* password);

}  // namespace quarlo_platform
