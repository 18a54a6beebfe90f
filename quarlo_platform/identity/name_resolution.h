// The host's name service.
//
// Every question the runtime asks of the resolver comes through here, so the
// rest of the code never calls it directly: forward lookups (getaddrinfo),
// reverse lookups (getnameinfo), the legacy lookup that also lists a name's
// aliases (gethostbyname), the resolver's error texts and the machine's own
// name. Forward and reverse lookups report how long they took on the
// monotonic clock.
//
// Tests install a ResolverScript in the host's place: answers, error codes,
// aliases and durations come from it, and every call is counted, so no test
// depends on (or waits for) a real name service.
#pragma once

#include <netdb.h>
#include <sys/socket.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace quarlo_platform {

// The canonical name of the local machine: the host's own name looked up
// with the resolver's canonical-name option, as the first answer gives it;
// "" when the host has no name or the lookup fails.
std::string local_canonical_name();

// getaddrinfo: 0 with the answer in *result (freed with free_lookup_answer),
// or the resolver's error code. *seconds receives the duration of the call.
int timed_getaddrinfo(const char* node, const char* service, const addrinfo* hints,
                      addrinfo** result, double* seconds);
// Frees an answer of timed_getaddrinfo, the host's or a script's.
void free_lookup_answer(addrinfo* answer);

// getnameinfo with the call's duration in *seconds; the host's result code.
int timed_getnameinfo(const sockaddr* address, socklen_t length, char* host, socklen_t host_length,
                      char* service, socklen_t service_length, int flags, double* seconds);

// What the legacy lookup tells of a name: its official name, its aliases and
// its addresses (4 or 16 bytes each) of one family.
struct LegacyHostEntry {
  std::string official_name;
  std::vector<std::string> aliases;
  int family = 0;
  std::vector<std::string> addresses;  // raw address bytes
};
// gethostbyname; false when the name has no entry. The host's answer is
// copied at once.
bool legacy_host_lookup(const char* name, LegacyHostEntry& entry);

// The resolver's text for an error code of timed_getaddrinfo.
const char* resolver_error_text(int code);

// gethostname into buffer (size bytes); 0, or -1 with errno set.
int machine_host_name(char* buffer, size_t size);

// ---- the test seam

// One scripted forward answer. Addresses are numeric texts ("10.0.0.5",
// "fe80::1"); a text beginning with '/' gives a Unix-domain entry, which
// stands for an entry of a family the runtime does not use.
struct ScriptedForward {
  int code = 0;                        // non-zero: the lookup fails with it
  std::vector<std::string> addresses;  // entries in answer order
  std::string canonical_name;          // carried by entry canonical_entry
  int canonical_entry = 0;
  double seconds = 0;  // the duration the lookup reports
};

struct ScriptedReverse {
  int code = 0;  // getnameinfo's result
  std::string host;
  double seconds = 0;
};

struct ResolverScript {
  // Forward answers by node name; other names get unknown_forward.
  std::map<std::string, ScriptedForward> forward;
  ScriptedForward unknown_forward{EAI_NONAME, {}, "", 0, 0};
  // Reverse answers by numeric address text; others fail with EAI_NONAME.
  std::map<std::string, ScriptedReverse> reverse;
  // Legacy entries by name; other names have none.
  std::map<std::string, LegacyHostEntry> legacy;
  // The machine's name; empty: the host's own.
  std::string machine_name;

  // Calls made while the script was installed.
  uint64_t forward_calls = 0;
  uint64_t reverse_calls = 0;
  uint64_t legacy_calls = 0;
  // The hints of the last forward lookup.
  addrinfo last_hints{};
};

// Answers come from the script until it is replaced; nullptr goes back to
// the host. The script must outlive its installation.
void install_resolver_script(ResolverScript* script);
ResolverScript* installed_resolver_script();

// A legacy entry for a script from address texts of one family.
LegacyHostEntry scripted_legacy_entry(const std::string& official_name,
                                      const std::vector<std::string>& aliases,
                                      const std::vector<std::string>& address_texts);

}  // namespace quarlo_platform
