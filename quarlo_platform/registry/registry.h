// The registry: HKEY_LOCAL_MACHINE and HKEY_CLASSES_ROOT kept as files under
// the state root, for the programs that read or write their settings there.
//
// Layout: <state root>/registry/HKLM/<key>/<subkey>/... (HKCR for the
// classes root), one directory per key. A value is a file in its key's
// directory named <value>.sz (the text, without a terminating NUL) or
// <value>.dword (the number in decimal); the default value is named "@".
// Key and value names compare without regard to ASCII case, and a name
// keeps the spelling it was first written with. A value is replaced
// through a temporary file and a rename, so a reader sees the old or the
// new value, never a part of one.
//
// Results are the platform's error numbers: 0 success, 2 a missing key or
// value, 5 access refused, 87 a name that cannot be a key or value (empty
// parts, ".", "..", a '/' in a value name), 234 a value larger than the
// caller's limit, 1 any other failure of the store.
#pragma once

#include <cstdint>
#include <string>

namespace quarlo_platform {

inline constexpr uint32_t REGISTRY_OK = 0;
inline constexpr uint32_t REGISTRY_FAILED = 1;
inline constexpr uint32_t REGISTRY_NOT_FOUND = 2;
inline constexpr uint32_t REGISTRY_ACCESS_DENIED = 5;
inline constexpr uint32_t REGISTRY_BAD_NAME = 87;
inline constexpr uint32_t REGISTRY_MORE_DATA = 234;

// Value types.
inline constexpr uint32_t REGISTRY_SZ = 1;
inline constexpr uint32_t REGISTRY_DWORD = 4;

enum class RegistryRoot { local_machine, classes_root };

// An open key: the directory it lives in.
struct RegistryKey {
  std::string path;
};

// Opens root\subkey ('\' or '/' between the parts; empty opens the root
// itself). With create, missing keys along the way are made.
uint32_t registry_open_key(RegistryRoot root, const char* subkey, bool create, RegistryKey* key);

// Reads a value (NULL or "" names the default value "@"): its type and its
// bytes (the text of a string, the number of a dword as 4 little-endian
// bytes). A value of more than max_bytes bytes (a string counting its
// terminating NUL) gives 234 with type set and data empty.
uint32_t registry_query_value(const RegistryKey& key, const char* name, uint32_t* type,
                              std::string* data, size_t max_bytes = SIZE_MAX);
// Typed reads: 2 as well when the value has the other type.
uint32_t registry_read_string(const RegistryKey& key, const char* name, std::string* text);
uint32_t registry_read_dword(const RegistryKey& key, const char* name, uint32_t* number);

// Writes (replaces) a value, whatever type it had.
uint32_t registry_write_string(const RegistryKey& key, const char* name, const char* text);
uint32_t registry_write_dword(const RegistryKey& key, const char* name, uint32_t number);

uint32_t registry_delete_value(const RegistryKey& key, const char* name);
// Deletes root\subkey with its values; 5 while it still has subkeys.
uint32_t registry_delete_key(RegistryRoot root, const char* subkey);

}  // namespace quarlo_platform
