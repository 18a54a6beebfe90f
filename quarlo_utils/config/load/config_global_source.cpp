// Finding the global configuration source: the QUARLO_CONFIG environment
// variable, else a value in the registry; and the registry's TILDE value.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "quarlo_platform/files/state_root.h"
#include "quarlo_platform/registry/network_share.h"
#include "quarlo_platform/registry/registry.h"
#include "quarlo_utils/config/load/config_load.h"
#include "quarlo_utils/config/load/config_load_state.h"
#include "quarlo_utils/config/load/config_reload.h"
#include "quarlo_utils/files/directories/stat_info.h"
#include "quarlo_utils/files/opening/safe_open.h"
#include "quarlo_utils/files/paths/path_utils.h"
#include "quarlo_utils/settings/param_lookup.h"
#include "quarlo_utils/settings/product_word.h"

namespace quarlo {

namespace {

constexpr int kConfigEnvIndex = 13;  // QUARLO_CONFIG
// The registry buffer the values are read into: 257 characters and a NUL.
constexpr size_t kRegistryValueBytes = 258;

// A non-empty string value of the product's key, or "".
std::string registry_config_value(const char* name) {
  using namespace quarlo_platform;
  RegistryKey key;
  const std::string subkey = std::string("Software\\") + product_word->capitalised;
  if (registry_open_key(RegistryRoot::local_machine, subkey.c_str(), false, &key) != REGISTRY_OK) {
    return "";
  }
  uint32_t type = 0;
  std::string data;
  if (registry_query_value(key, name, &type, &data, kRegistryValueBytes) != REGISTRY_OK ||
      type != REGISTRY_SZ) {
    return "";
  }
  // A string value ends at its first NUL.
  return std::string(data.c_str());
}

[[noreturn]] void exit_on_source_error(const std::string& text) { config_load_failed(1, text); }

}  // namespace

const char* find_global_config_source(unsigned options, MyString& path) {
  const char* variable = EnvGetName(kConfigEnvIndex);
  if (const char* value = getenv(variable)) {
    path = value;
    StatInfo info(value);
    std::string text;
    if (info.Error() == SIGood) {
      if (!info.IsDirectory()) return path.c_str();
      text = std::string("File specified in ") + variable + " environment variable:\n\"" + value +
             "\" is a directory.  Please specify a file.\n";
    } else if (info.Error() == SINoFile) {
      if (names_config_command(value)) return path.c_str();
      text = std::string("File specified in ") + variable + " environment variable:\n\"" + value +
             "\" does not exist.\n";
    } else {
      text = std::string("Cannot stat file specified in ") + variable +
             " environment variable:\n\"" + value + "\", errno: " + std::to_string(info.Errno()) +
             "\n";
    }
    path = "";
    if (options & CONFIG_RETURN_ERRORS) {
      fputs(text.c_str(), stderr);
      return nullptr;
    }
    exit_on_source_error(text);
  }

  // Root takes no configuration from a registry that another account could
  // have written: it says which directory it refused and why, and stops.
  std::string refused;
  if (quarlo_platform::untrusted_root_state_root(&refused)) {
    path = "";
    if (options & CONFIG_RETURN_ERRORS) {
      fprintf(stderr, "%s\n", refused.c_str());
      return nullptr;
    }
    exit_on_source_error(refused + "\n");
  }
  const std::string value = registry_config_value(variable);
  if (value.empty()) return nullptr;
  if (value.compare(0, 2, "\\\\") == 0) {
    // A path on a network share: connect the share first (without
    // credentials, then once with an empty password).
    char* share = path_dirname(value.c_str());
    uint32_t result = quarlo_platform::connect_network_share(share, nullptr, nullptr);
    if (result == quarlo_platform::NETWORK_SHARE_INVALID_PASSWORD) {
      quarlo_platform::connect_network_share(share, nullptr, "");
    }
    free(share);
  }
  if (!names_config_command(value.c_str())) {
    const int fd = safe_open_wrapper(value.c_str(), _O_RDONLY, 0644);
    if (fd < 0) return nullptr;
    quarlo_platform::close_descriptor(fd);
  }
  path = value;
  return path.c_str();
}

const char* config_tilde() {
  ConfigLoadState& state = config_load_state();
  free(state.tilde);
  state.tilde = nullptr;
  const std::string value = registry_config_value("TILDE");
  if (!value.empty()) state.tilde = strdup(value.c_str());
  return state.tilde;
}

}  // namespace quarlo
