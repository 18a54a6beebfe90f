// The two texts in which a parent daemon hands its child what the child
// takes over (QUARLO_INHERIT, public, and QUARLO_PRIVATE_INHERIT, keys),
// read word by word. Process creation writes them; these readers are the
// child's half.
//
// Public text: "<pid> <address> {1|2 <socket>}... 0 [SharedPort:<endpoint>]
// {1 <tcp socket> [2 <udp socket>]}... 0". Private text: blank-separated
// items "SessionKey:<claim id>" and "FamilySessionKey:<claim id>".
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "quarlo_daemon_core.V6/children/inherit_variables.h"

namespace quarlo {

class Sock;

// The words of a text, split at runs of blanks; none for a null text.
std::vector<std::string> inherit_words(const char* text);

// The parent's pid from the first word of the public text: only a positive
// decimal number that fits a pid names a parent; anything else (a sign,
// trailing characters, no digits) gives 0, no parent. A parent pid is where
// process control may be aimed, so "-1" must never become one.
int parse_parent_pid(const std::string& word);

// Reads the pid, the address and the general socket list of the public
// text, at most max_socks entries of it. The socket of an entry whose
// descriptor is what the entry says is restored, made not inheritable and
// appended to socks; another descriptor is logged and left alone. The
// words after the list's end go into remaining. A type word other than "1"
// or "2" is fatal. The number of entries read, sockets made of them or not.
int extract_inherited_socks(const char* text, int& parent_pid, std::string& parent_address,
                            std::vector<std::unique_ptr<Sock>>& socks, size_t max_socks,
                            std::vector<std::string>& remaining);

}  // namespace quarlo
