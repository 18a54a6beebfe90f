// The host's name service.
//
// Every question the runtime asks of the resolver comes through here, so the
// rest of the code never calls it directly.
#pragma once

#include <string>

namespace quarlo_platform {

// The canonical name of the local machine: the host's own name looked up
// with the resolver's canonical-name option, as the first answer gives it;
// "" when the host has no name or the lookup fails.
std::string local_canonical_name();

}  // namespace quarlo_platform
