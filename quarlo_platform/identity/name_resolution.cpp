/*
 * Answers name-service questions from the host's resolver or from an installed script, chosen by
 * one process-wide pointer that each lookup tests on entry. Scripted forward answers are built as
 * ordinary addrinfo lists, so callers walk both kinds alike. Their heads are remembered because
 * the two kinds are freed differently. local_canonical_name uses the same entry points as outside
 * callers, so a script governs it too.
 */
#include "quarlo_platform/identity/name_resolution.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>

#include "quarlo_platform/clock/clock.h"

namespace quarlo_platform {

namespace {

ResolverScript* script = nullptr;
// Heads of answers made from a script, so that freeing tells them apart.
std::set<addrinfo*> scripted_answers;

double seconds_since(int64_t start_ns) {
  return static_cast<double>(monotonic_nanoseconds() - start_ns) * 1e-9;
}

// One heap node for a scripted entry; false when the text is no address.
addrinfo* scripted_node(const std::string& text, const addrinfo* hints) {
  // Zeroing leaves the port at 0 and keeps sun_path terminated, since the strncpy below never
  // writes its last byte.
  sockaddr_storage storage{};
  socklen_t length = 0;
  if (!text.empty() && text[0] == '/') {
    auto* un = reinterpret_cast<sockaddr_un*>(&storage);
    un->sun_family = AF_UNIX;
    std::strncpy(un->sun_path, text.c_str(), sizeof un->sun_path - 1);
    length = sizeof(sockaddr_un);
  } else {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    if (inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
      v4->sin_family = AF_INET;
      length = sizeof(sockaddr_in);
    } else if (inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
      v6->sin6_family = AF_INET6;
      length = sizeof(sockaddr_in6);
    } else {
      return nullptr;
    }
  }
  const int family = storage.ss_family;
  // A Unix-domain entry passes whatever family was asked for, so a script can place one in an
  // AF_INET answer. "fe80::1" under an AF_INET hint is dropped.
  if (hints && hints->ai_family != AF_UNSPEC && family != AF_UNIX && family != hints->ai_family) {
    return nullptr;
  }
  auto* node = new addrinfo{};
  node->ai_family = family;
  node->ai_socktype = hints ? hints->ai_socktype : 0;
  node->ai_protocol = hints ? hints->ai_protocol : 0;
  node->ai_addrlen = length;
  // Allocated as a full sockaddr_storage whatever ai_addrlen says; free_scripted has to delete it
  // as that same type.
  node->ai_addr = reinterpret_cast<sockaddr*>(new sockaddr_storage(storage));
  return node;
}

void free_scripted(addrinfo* list) {
  while (list) {
    addrinfo* next = list->ai_next;
    delete reinterpret_cast<sockaddr_storage*>(list->ai_addr);
    delete[] list->ai_canonname;
    delete list;
    list = next;
  }
}

int scripted_getaddrinfo(const char* node, const addrinfo* hints, addrinfo** result,
                         double* seconds) {
  // Counted and recorded before the outcome is known, so failed lookups show up in the script as
  // well.
  ++script->forward_calls;
  script->last_hints = hints ? *hints : addrinfo{};
  auto found = script->forward.find(node ? node : "");
  const ScriptedForward& answer =
      found != script->forward.end() ? found->second : script->unknown_forward;
  *seconds = answer.seconds;
  if (answer.code != 0) return answer.code;
  addrinfo* head = nullptr;
  // tail points at the link to fill next, starting with head itself, which keeps script order
  // without a special case for the first entry.
  addrinfo** tail = &head;
  for (size_t i = 0; i < answer.addresses.size(); ++i) {
    addrinfo* entry = scripted_node(answer.addresses[i], hints);
    if (!entry) continue;
    // canonical_entry is a position in the script's address list, not in the finished answer. If
    // it is 0 and the family filter drops address 0, no entry carries the name.
    if (static_cast<int>(i) == answer.canonical_entry && !answer.canonical_name.empty() && hints &&
        (hints->ai_flags & AI_CANONNAME)) {
      entry->ai_canonname = new char[answer.canonical_name.size() + 1];
      std::memcpy(entry->ai_canonname, answer.canonical_name.c_str(),
                  answer.canonical_name.size() + 1);
    }
    *tail = entry;
    tail = &entry->ai_next;
  }
  // Reached when no address was listed or each one was dropped; *result is left untouched.
  if (!head) return EAI_NONAME;
  // Without this entry free_lookup_answer would pass the list to freeaddrinfo, which did not
  // allocate it.
  scripted_answers.insert(head);
  *result = head;
  return 0;
}

// Makes the key for script->reverse. inet_ntop shortens IPv6 texts, so a script must write
// "fe80::1", not "fe80:0::1", to be found. Families other than IPv4 and IPv6 give an empty text.
std::string numeric_text(const sockaddr* address) {
  char text[INET6_ADDRSTRLEN] = "";
  if (address->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text);
  } else if (address->sa_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text,
              sizeof text);
  }
  return text;
}

}  // namespace

std::string local_canonical_name() {
  char name[1024];
  if (machine_host_name(name, sizeof name) != 0) return "";
  addrinfo hints{};
  hints.ai_flags = AI_CANONNAME;
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  double seconds = 0;
  if (timed_getaddrinfo(name, "http", &hints, &found, &seconds) != 0 || !found) return "";
  // The name belongs to the answer, so it is copied before the answer is freed.
  std::string canonical = found->ai_canonname ? found->ai_canonname : "";
  free_lookup_answer(found);
  return canonical;
}

int timed_getaddrinfo(const char* node, const char* service, const addrinfo* hints,
                      addrinfo** result, double* seconds) {
  if (script) return scripted_getaddrinfo(node, hints, result, seconds);
  const int64_t start = monotonic_nanoseconds();
  const int code = getaddrinfo(node, service, hints, result);
  *seconds = seconds_since(start);
  return code;
}

void free_lookup_answer(addrinfo* answer) {
  if (!answer) return;
  // erase both recognises a scripted head and forgets it, so a later host answer at the same
  // address is not taken for a script's. Only heads are registered, so the pointer passed must be
  // the one the lookup returned.
  if (scripted_answers.erase(answer) != 0) {
    free_scripted(answer);
  } else {
    freeaddrinfo(answer);
  }
}

int timed_getnameinfo(const sockaddr* address, socklen_t length, char* host, socklen_t host_length,
                      char* service, socklen_t service_length, int flags, double* seconds) {
  if (script) {
    ++script->reverse_calls;
    auto found = script->reverse.find(numeric_text(address));
    if (found == script->reverse.end()) {
      *seconds = 0;
      return EAI_NONAME;
    }
    *seconds = found->second.seconds;
    if (found->second.code != 0) return found->second.code;
    if (host && host_length > 0) {
      // The terminator needs room too: a 4-character name fails with host_length 4 and fits with
      // 5.
      if (found->second.host.size() >= host_length) return EAI_OVERFLOW;
      std::memcpy(host, found->second.host.c_str(), found->second.host.size() + 1);
    }
    if (service && service_length > 0) service[0] = '\0';
    return 0;
  }
  const int64_t start = monotonic_nanoseconds();
  const int code = getnameinfo(address, length, host, host_length, service, service_length, flags);
  *seconds = seconds_since(start);
  return code;
}

bool legacy_host_lookup(const char* name, LegacyHostEntry& entry) {
  entry = LegacyHostEntry{};
  if (script) {
    ++script->legacy_calls;
    auto found = script->legacy.find(name ? name : "");
    if (found == script->legacy.end()) return false;
    entry = found->second;
    return true;
  }
  const hostent* host = gethostbyname(name);
  if (!host) return false;
  entry.official_name = host->h_name ? host->h_name : "";
  for (char** alias = host->h_aliases; alias && *alias; ++alias) entry.aliases.push_back(*alias);
  entry.family = host->h_addrtype;
  for (char** address = host->h_addr_list; address && *address; ++address) {
    entry.addresses.emplace_back(*address, static_cast<size_t>(host->h_length));
  }
  return true;
}

const char* resolver_error_text(int code) { return gai_strerror(code); }

int machine_host_name(char* buffer, size_t size) {
  // Besides being useless, a size of 0 would make size - 1 below wrap around.
  if (size == 0) {
    errno = EINVAL;
    return -1;
  }
  if (script && !script->machine_name.empty()) {
    if (script->machine_name.size() >= size) {
      errno = ENAMETOOLONG;
      return -1;
    }
    std::memcpy(buffer, script->machine_name.c_str(), script->machine_name.size() + 1);
    return 0;
  }
  if (gethostname(buffer, size) != 0) return -1;
  // POSIX does not say whether a truncated name is terminated, so the last byte is set here.
  buffer[size - 1] = '\0';
  return 0;
}

// scripted_answers is left alone, so an answer made under the previous script is still freed
// correctly after the switch.
void install_resolver_script(ResolverScript* replacement) { script = replacement; }

ResolverScript* installed_resolver_script() { return script; }

LegacyHostEntry scripted_legacy_entry(const std::string& official_name,
                                      const std::vector<std::string>& aliases,
                                      const std::vector<std::string>& address_texts) {
  LegacyHostEntry entry;
  entry.official_name = official_name;
  entry.aliases = aliases;
  for (const std::string& text : address_texts) {
    unsigned char bytes[sizeof(in6_addr)];
    if (inet_pton(AF_INET, text.c_str(), bytes) == 1) {
      // Each parsed text overwrites the family, so the last one decides it; a text that parses as
      // neither family is skipped.
      entry.family = AF_INET;
      entry.addresses.emplace_back(reinterpret_cast<char*>(bytes), sizeof(in_addr));
    } else if (inet_pton(AF_INET6, text.c_str(), bytes) == 1) {
      entry.family = AF_INET6;
      entry.addresses.emplace_back(reinterpret_cast<char*>(bytes), sizeof(in6_addr));
    }
  }
  return entry;
}

}  // namespace quarlo_platform
