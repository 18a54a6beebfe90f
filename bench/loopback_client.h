// The configuration a benchmark's client runs with against a daemon on
// 127.0.0.1: only the loopback, AES (Blowfish beside it), any server.
#pragma once

#include "quarlo_utils/config/param_lookup.h"

namespace bench_support {

inline void configure_loopback_client() {
  quarlo::clear_config_knobs();
  quarlo::insert_config_knob("NETWORK_INTERFACE", "127.0.0.1");
  quarlo::insert_config_knob("IPV4_ADDRESS", "127.0.0.1");
  quarlo::insert_config_knob("NETWORK_HOSTNAME", "localhost");
  quarlo::insert_config_knob("SEC_CLIENT_CRYPTO_METHODS", "AES,BLOWFISH");
  quarlo::insert_config_knob("ALLOW_CLIENT", "*");
}

}  // namespace bench_support
