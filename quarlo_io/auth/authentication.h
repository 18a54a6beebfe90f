// The authentication driver: establishes who the peer of a TCP connection
// is, for one attempt.
//
// The two ends agree on one method by exchanging method masks, run it (an
// object made through the method registry, auth_method_registry.h), fall
// back to the next method when one fails, check that the authenticated host
// is the connection's peer, map the authenticated name through the
// certificate map file, and finally carry a session key from the server to
// the client under the protection of the method that succeeded.
//
// Results: 1 authenticated, 0 failed, 2 would block (call
// continueAuthentication later). Only the server end waits: a non-blocking
// server returns 2 while the client's mask has not arrived or while the
// method itself waits, and keeps all of its state until resumed.
//
// Wire, all values in the typed codec's forms:
//   client -> server  [int mask of the methods it offers]
//   server -> client  [int the method it picked, 0 for none]
//   ... the method's own exchange ...
//   key exchange, only when the caller asked for a key:
//   server -> client  [int has-key]
//                     [int key length][int cipher][int duration]
//                     [int wrapped length][wrapped bytes]   (has-key 1 only)
//
// A bit that no registered method can run here (GSI, MUNGE and SCITOKENS
// never can) is left out of the client's mask and never picked by the
// server, so two ends that share a real method find it whatever stands
// before it in their lists. The server's order of preference wins; the
// client only offers, and drops each method that failed from its next offer.
//
// The socket makes one driver per attempt and deletes it when the attempt
// ends. The certificate map is process-wide and used from the main thread.
#pragma once

#include <cstdint>
#include <string>

namespace quarlo {

class CryptKey;
class ErrorStack;
class Quarlo_Auth_Base;
class ReliSock;

class Authentication {
 public:
  explicit Authentication(ReliSock* sock);
  ~Authentication();
  Authentication(const Authentication&) = delete;
  Authentication& operator=(const Authentication&) = delete;

  // A time-out of 0 or more becomes the socket's blocking time-out for the
  // call (the previous one is put back); a negative one leaves it alone.
  // Above 0 it is also the attempt's deadline. A null remote address is
  // kept as "(unknown)".
  int authenticateWithTimeout(const char* remote_address, const char* methods, ErrorStack* errors,
                              int timeout, bool non_blocking);
  // As authenticateWithTimeout; after a success the server's session key
  // goes to *key_slot (null when the server had none).
  int authenticateForKey(const char* remote_address, CryptKey** key_slot, const char* methods,
                         ErrorStack* errors, int timeout, bool non_blocking);
  // Resumes an attempt that answered 2; also the core of the two above.
  int continueAuthentication(ErrorStack* errors, bool non_blocking);

  // The steps of an attempt, run by the calls above.
  int finishAuthentication(ErrorStack* errors);
  // Carries the session key; false when it did not arrive whole.
  bool exchangeKey(CryptKey** key_slot);
  // Rewrites the chosen method's user and domain from the certificate map.
  void mapAuthenticatedName(int method_bit, const char* method_name, const char* name);
  // One negotiation: the picked bit, 0 when no method is left, -1 when the
  // exchange failed, -2 when a non-blocking server's input has not come.
  int handshake(const std::string& methods, bool non_blocking);
  int handshakeAsServer(const std::string& methods, bool non_blocking);
  // The bit of the first name of the list (in its order) that the peer's
  // mask holds; 0 for none.
  static int selectMethod(const std::string& methods, int peer_mask);

  // ---- results: from the chosen method; null (0, false) without one ----
  const char* authenticatedName() const;
  const char* remoteDomain() const;
  const char* userAtDomain() const;
  const char* remoteHost() const;
  int credentialEndTime() const;
  bool isUsable() const;
  // The remote user. An authenticated driver without one is an internal
  // error that ends the process.
  const char* owner() const;
  const char* usedMethodName() const { return method_used_; }
  bool isAuthenticated() const { return auth_status_ != 0; }
  int authStatus() const { return auth_status_; }
  int wrap(const char* input, int input_length, char*& output, int& output_length);
  int unwrap(const char* input, int input_length, char*& output, int& output_length);

  // 0 without a chosen method.
  int setRemoteUser(const char* name);
  void setAuthStatus(int value) { auth_status_ = value; }
  // Not authenticated; the chosen method and its name are dropped.
  void resetAuthentication();

  // Set on the connecting end when no method was left to try.
  bool clientRanOutOfMethods() const { return client_out_of_methods_; }
  int64_t deadline() const { return deadline_; }
  const std::string& remoteAddress() const { return remote_address_; }
  // The methods still to try (the client's list shrinks as methods fail).
  const std::string& methodsToTry() const { return methods_to_try_; }

  // Splits a user-at-domain text, cut to its first 255 characters, at its
  // first "@". Without one the whole text is the user and the domain is
  // UID_DOMAIN (empty, with a log line, when that is not defined). Both
  // parts are new malloc'd texts ("" for an empty part) the caller frees.
  static void splitUserDomain(const char* text, char** user, char** domain);

  // Reads CERTIFICATE_MAPFILE unless it was read since the last reload
  // request.
  static void loadMapFile();
  // Loads the map when needed and maps the method's name; false when no map
  // is loaded or nothing in it matches.
  static bool mapThroughMapFile(const char* method, const std::string& name,
                                std::string& canonical);
  // The next mapping reads the map file again.
  static void requestMapFileReload();

 private:
  bool deadline_passed(ErrorStack* errors) const;
  // Makes the pending method for a picked bit; false for a bit without one.
  bool create_method(int bit, ErrorStack* errors);
  // Hands the token method what the server's policy record announced.
  void pass_server_issuer(Quarlo_Auth_Base& method, int bit) const;
  // Success of the pending method, unless its host is not the connection's.
  bool accept_method(ErrorStack* errors);
  void drop_failed_method(ErrorStack* errors);
  // The mask this client offers: the list's bits less those that cannot run.
  int offered_mask(const std::string& methods) const;
  // Whether the bit, picked by the server, must be passed over; logs why.
  static bool excluded_on_server(int bit);

  Quarlo_Auth_Base* chosen_ = nullptr;
  ReliSock* sock_;
  int32_t auth_status_ = 0;
  int32_t method_bit_in_use_ = -1;
  char* method_used_ = nullptr;
  std::string method_being_tried_;
  std::string methods_to_try_;
  std::string remote_address_;
  Quarlo_Auth_Base* pending_ = nullptr;
  CryptKey** key_slot_ = nullptr;
  int64_t deadline_ = 0;
  bool handshake_pending_ = false;
  bool method_pending_ = false;
  bool client_out_of_methods_ = false;
};

}  // namespace quarlo
