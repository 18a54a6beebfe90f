/*
 * Reads pairs of low and high port settings and tells whether they form a usable range. The pair
 * for the socket's direction comes first; only when it leaves both ports at zero does an accepting
 * socket turn to LOWPORT and HIGHPORT. A low port without its high port ends the search before the
 * outputs are written.
 */
#include "quarlo_utils/addresses/port_range.h"

#include <climits>

#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/settings/param_lookup.h"

namespace quarlo {

namespace {

// The setting as an int over the whole range; false when it is not set.
bool port_setting(const char* name, int* value) {
  // setting: read by port_setting
  return config_int_checked(name, value, true, 0, false, INT_MIN, INT_MAX);
}

}  // namespace

bool config_bind_all_interfaces() { return config_bool_quick("BIND_ALL_INTERFACES", true); }

bool get_port_range(int outgoing, int* low, int* high) {
  int low_port = 0;
  int high_port = 0;

  if (outgoing) {
    if (port_setting("OUT_LOWPORT", &low_port)) {
      if (!port_setting("OUT_HIGHPORT", &high_port)) {
        dprintf(D_ALWAYS, "get_port_range - ERROR: OUT_LOWPORT defined but no OUT_HIGHPORT.\n");
        return false;
      }
      dprintf(D_NETWORK, "get_port_range - (OUT_LOWPORT,OUT_HIGHPORT) is (%i,%i).\n", low_port,
              high_port);
    }
  } else {
    if (port_setting("IN_LOWPORT", &low_port)) {
      if (!port_setting("IN_HIGHPORT", &high_port)) {
        dprintf(D_ALWAYS, "get_port_range - ERROR: IN_LOWPORT defined but no IN_HIGHPORT.\n");
        return false;
      }
      dprintf(D_NETWORK, "get_port_range - (IN_LOWPORT,IN_HIGHPORT) is (%i,%i).\n", low_port,
              high_port);
    }
  }

  // Holds when the pair is not set and also when it is set to (0,0), so explicit zeros lead to the
  // general pair too.
  if (low_port == 0 && high_port == 0) {
    if (outgoing) {
      dprintf(D_NETWORK,
              "get_port_range - not checking LOWPORT, HIGHPORT for outgoing connection on "
              "Windows.\n");
      return false;
    }
    if (port_setting("LOWPORT", &low_port)) {
      if (!port_setting("HIGHPORT", &high_port)) {
        dprintf(D_ALWAYS, "get_port_range - ERROR: LOWPORT defined but no HIGHPORT.\n");
        return false;
      }
      dprintf(D_NETWORK, "get_port_range - (LOWPORT,HIGHPORT) is (%i,%i).\n", low_port, high_port);
    }
  }

  *low = low_port;
  *high = high_port;

  // Runs after the outputs are written, so callers must go by the result: (9700,9600) is stored
  // but refused.
  if (low_port < 0 || high_port < 0 || low_port > high_port) {
    dprintf(D_ALWAYS, "get_port_range - ERROR: invalid port range (%d,%d)\n ", low_port, high_port);
    return false;
  }
  // (0,0) passes the range test but means that no range is configured.
  return !(low_port == 0 && high_port == 0);
}

}  // namespace quarlo
