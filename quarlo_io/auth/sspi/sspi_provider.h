// The security provider under the SSPI method: the operations of its
// function table, answered by the host's GSS-API library (the module that
// socket_library.h loads) with its NTLM mechanism.
//
// The table is looked up once per process; it is absent (null) when the
// module or any entry point the method needs is missing, and the method then
// fails without ending the process. Each operation keeps the results the
// method's exchanges rely on:
//   - the "NTLM" package exists when the library offers the NTLMSSP
//     mechanism; its largest token is a fixed 64 KiB;
//   - a context step answers SEC_E_OK when complete, SEC_I_CONTINUE_NEEDED
//     when a token must go back, an error (negative) otherwise; an output
//     token larger than the largest token is an error;
//   - the peer of an accepted context is its source name "DOMAIN\user";
//   - a sealed message is the sealed data followed by a 16-byte trailer (the
//     library's own token, signature first, is laid out again); a trailer of
//     any other size is a failure.
//
// Handles are the library's own, opaque here; null is "no handle".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quarlo {

// Results of the provider's operations.
inline constexpr int32_t SEC_E_OK = 0;
inline constexpr int32_t SEC_I_CONTINUE_NEEDED = 0x90312;
inline constexpr int32_t SEC_I_COMPLETE_NEEDED = 0x90313;
inline constexpr int32_t SEC_I_COMPLETE_AND_CONTINUE = 0x90314;
inline constexpr int32_t SEC_E_INSUFFICIENT_MEMORY = static_cast<int32_t>(0x80090300);
inline constexpr int32_t SEC_E_INVALID_HANDLE = static_cast<int32_t>(0x80090301);
inline constexpr int32_t SEC_E_INTERNAL_ERROR = static_cast<int32_t>(0x80090304);
inline constexpr int32_t SEC_E_SECPKG_NOT_FOUND = static_cast<int32_t>(0x80090305);
inline constexpr int32_t SEC_E_INVALID_TOKEN = static_cast<int32_t>(0x80090308);
inline constexpr int32_t SEC_E_LOGON_DENIED = static_cast<int32_t>(0x8009030C);
inline constexpr int32_t SEC_E_NO_CREDENTIALS = static_cast<int32_t>(0x8009030E);
inline constexpr int32_t SEC_E_MESSAGE_ALTERED = static_cast<int32_t>(0x8009030F);
inline constexpr int32_t SEC_E_BUFFER_TOO_SMALL = static_cast<int32_t>(0x80090321);

// Context request flags (delegate, replay and sequence detection,
// confidentiality).
inline constexpr uint32_t ISC_REQ_DELEGATE = 0x1;
inline constexpr uint32_t ISC_REQ_REPLAY_DETECT = 0x4;
inline constexpr uint32_t ISC_REQ_SEQUENCE_DETECT = 0x8;
inline constexpr uint32_t ISC_REQ_CONFIDENTIALITY = 0x10;

enum class CredentialUse { kInbound = 1, kOutbound = 2 };

struct SecurityPackageInfo {
  std::string name;
  uint32_t max_token_size = 0;
};

using SecurityToken = std::vector<unsigned char>;

class SecurityFunctionTable {
 public:
  // The largest token of the NTLM package and its sealed-message trailer.
  static constexpr uint32_t kMaxTokenSize = 64 * 1024;
  static constexpr int kTrailerSize = 16;

  // The process's table, looked up in the provider module on first use;
  // null when the module or one of the entry points is missing.
  static const SecurityFunctionTable* get();
  // Looks the table up again through `entry` (null: the provider module's
  // entry points), for tests that take entry points away.
  static void reload_for_tests(void* (*entry)(const char* name));

  // False when the package is not offered.
  bool query_package(const char* package, SecurityPackageInfo& info) const;
  int32_t acquire_credentials(CredentialUse use, void*& credentials) const;
  void free_credentials(void*& credentials) const;

  // One step of the client's or the server's side. `context` is null on the
  // first step and holds the context afterwards; `output` receives the token
  // to send (empty when there is none).
  int32_t initialize_context(void* credentials, void*& context, uint32_t request_flags,
                             const SecurityToken& input, SecurityToken& output) const;
  int32_t accept_context(void* credentials, void*& context, const SecurityToken& input,
                         SecurityToken& output) const;
  void delete_context(void*& context) const;

  // The peer of a complete context: user and domain from its name.
  int32_t context_peer(void* context, std::string& user, std::string& domain) const;

  // Seals `length` bytes into data followed by the trailer, and back.
  int32_t encrypt_message(void* context, const char* data, int length,
                          std::vector<char>& sealed) const;
  int32_t decrypt_message(void* context, const char* sealed, int length,
                          std::vector<char>& data) const;

  // The library's entry points (defined where they are looked up).
  struct Entries;
  explicit SecurityFunctionTable(const Entries* entries) : entries_(entries) {}

 private:
  const Entries* entries_;
};

}  // namespace quarlo
