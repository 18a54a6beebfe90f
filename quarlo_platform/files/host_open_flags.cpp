/*
 * Hands callers one shared read-only table of the host's flag values.
 */
#include "quarlo_platform/files/host_open_flags.h"

#include <fcntl.h>

namespace quarlo_platform {

const HostOpenFlags& host_open_flags() {
  // Filled by position: the order must match the fields of HostOpenFlags.
  static const HostOpenFlags flags = {O_RDONLY, O_WRONLY, O_RDWR,  O_CREAT,
                                      O_TRUNC,  O_EXCL,   O_APPEND};
  return flags;
}

}  // namespace quarlo_platform
