// The local port ranges that sites behind firewalls allow daemons and tools
// to bind, and whether sockets bind to every interface.
#pragma once

namespace quarlo {

// BIND_ALL_INTERFACES, default true.
bool config_bind_all_interfaces();

// The configured range for a socket that connects out (outgoing non-zero:
// OUT_LOWPORT and OUT_HIGHPORT) or accepts connections (IN_LOWPORT and
// IN_HIGHPORT, else LOWPORT and HIGHPORT). True with low and high set when a
// usable range is configured. A pair is used when its low setting is set;
// its high setting must be set then. An outgoing socket with no range
// leaves low and high untouched; otherwise they are written, also when the
// range is refused as invalid (negative, or low above high).
bool get_port_range(int outgoing, int* low, int* high);

}  // namespace quarlo
