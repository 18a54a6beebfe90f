/*
 * Splits the inheritance texts into words and turns the front of the public one into a parent pid,
 * an address and restored sockets. extract_inherited_socks moves one index through the words, and
 * what it has not consumed goes back to the caller, which reads the command sockets from there. A
 * descriptor is checked against its entry before a socket object takes it over.
 */
#include "quarlo_daemon_core.V6/inheritance/inherit_texts.h"

#include <climits>
#include <string>

#include "quarlo_daemon_core.V6/inheritance/inherited_descriptors.h"
#include "quarlo_io/sockets/sock.h"
#include "quarlo_io/tcp/reli_sock.h"
#include "quarlo_io/udp/safe_sock.h"
#include "quarlo_utils/errors/except.h"
#include "quarlo_utils/logging/dprintf.h"

namespace quarlo {

std::vector<std::string> inherit_words(const char* text) {
  std::vector<std::string> words;
  if (!text) return words;
  std::string word;
  for (const char* p = text;; ++p) {
    if (*p == ' ' || *p == '\t' || *p == '\0') {
      if (!word.empty()) words.push_back(std::move(word));
      // A moved-from string has unspecified contents, so it is emptied before the next word is
      // collected.
      word.clear();
      if (*p == '\0') break;
    } else {
      word += *p;
    }
  }
  return words;
}

int parse_parent_pid(const std::string& word) {
  if (word.empty()) return 0;
  long long value = 0;
  for (char c : word) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + (c - '0');
    // Checked after each digit, so value cannot overflow however long the word is; "2147483648"
    // gives 0.
    if (value > INT_MAX) return 0;
  }
  return static_cast<int>(value);
}

int extract_inherited_socks(const char* text, int& parent_pid, std::string& parent_address,
                            std::vector<std::unique_ptr<Sock>>& socks, size_t max_socks,
                            std::vector<std::string>& remaining) {
  parent_pid = 0;
  parent_address.clear();
  remaining.clear();
  const std::vector<std::string> words = inherit_words(text);
  if (words.empty()) return 0;
  parent_pid = parse_parent_pid(words[0]);
  size_t at = 1;
  if (at < words.size()) parent_address = words[at++];

  int count = 0;  // entries read, the sockets made from them or not
  // Stopping at max_socks leaves the next unread word, even a closing "0", as the first of
  // remaining.
  while (at < words.size() && static_cast<size_t>(count) < max_socks) {
    const std::string& type = words[at++];
    if (type == "0") break;
    std::unique_ptr<Sock> sock;
    if (type == "1") {
      sock = std::make_unique<ReliSock>();
    } else if (type == "2") {
      sock = std::make_unique<SafeSock>();
    } else {
      EXCEPT("Daemoncore: Can only inherit SafeSock or ReliSocks, not %c (%d)", type[0],
             static_cast<int>(type[0]));
    }
    // A type word without its socket ends the list: nothing to restore.
    if (at >= words.size()) break;
    const std::string& serialized = words[at++];
    // Counted before the descriptor check, so a refused entry still uses up one of max_socks and
    // shows in the result.
    ++count;
    // A descriptor that is not what the entry says stays as it is: it may
    // even be one of this daemon's own under a reused number.
    const InheritedSocketRole role =
        type == "1" ? InheritedSocketRole::general_tcp : InheritedSocketRole::general_udp;
    const auto mismatch = check_inherited_descriptor(serialized, role);
    if (mismatch) {
      dprintf(D_ALWAYS, "Inherited descriptor %llu is not adopted: expected %s, found %s.\n",
              mismatch->descriptor, mismatch->expected.c_str(), mismatch->found.c_str());
      continue;
    }
    sock->restore_serialized(serialized.c_str());
    sock->set_inheritable(false);
    dprintf(D_DAEMONCORE, type == "1" ? "Inherited a ReliSock\n" : "Inherited a SafeSock\n");
    socks.push_back(std::move(sock));
  }
  // For "12 addr 1 s 0 1 t 0" the index stands after the first "0", so remaining is "1", "t", "0".
  remaining.assign(words.begin() + static_cast<std::ptrdiff_t>(at), words.end());
  return count;
}

}  // namespace quarlo
