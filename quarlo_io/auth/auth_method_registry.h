// The authentication methods this program can run, by method bit.
//
// The driver makes method objects only through this table: a bit with an
// entry whose initialize() answers true can be offered and picked; any
// other bit is left out of the negotiation (see authentication.h). Each
// method registers its bit here, in the table of built-in methods, when it
// joins the program. CLAIMTOBE (2) and ANONYMOUS (128) are built in.
//
// The table is process-wide and used from the main thread; tests change it
// before they start connections and put it back afterwards.
#pragma once

#include <string>
#include <vector>

namespace quarlo {

class Quarlo_Auth_Base;
class ReliSock;

struct AuthMethodEntry {
  // Recorded as the method used after a success ("CLAIMTOBE", "IDTOKENS").
  const char* name = nullptr;
  // Whether the method can run in this process (its library can start);
  // null means it always can.
  bool (*initialize)() = nullptr;
  // A new method object for one try on the connection.
  Quarlo_Auth_Base* (*create)(ReliSock* sock) = nullptr;
  // The token method only: the issuer and the key names a server announced
  // in its policy record. Null for every other method.
  void (*use_server_issuer)(Quarlo_Auth_Base& method, const char* issuer) = nullptr;
  void (*use_server_issuer_keys)(Quarlo_Auth_Base& method,
                                 const std::vector<std::string>& keys) = nullptr;
};

// The entry of the bit, or null.
const AuthMethodEntry* find_auth_method(int bit);
// Whether the bit has an entry that can run here.
bool auth_method_available(int bit);

// Replaces (or adds) the bit's entry; a copy is kept. An entry without
// create removes the bit.
void register_auth_method(int bit, const AuthMethodEntry& entry);
// Back to the built-in methods only.
void reset_auth_methods_for_tests();

}  // namespace quarlo
