// The authentication driver: establishes who the peer of a TCP connection
// is, for one attempt.
//
// A socket makes one driver per attempt, keeps it while the attempt waits
// (result 2) and takes the results (user at domain, method name,
// authenticated name) before deleting it. Results: 1 authenticated, 0
// failed, 2 would block (call continueAuthentication later).
//
// No authentication method is available to the driver yet, so every
// attempt ends on the path where no method is left: it pushes
// ("AUTHENTICATE", 1003, "Failed to authenticate with any method") and
// answers 0.
#pragma once

#include <cstdint>
#include <string>

namespace quarlo {

class CryptKey;
class ErrorStack;
class ReliSock;

class Authentication {
 public:
  explicit Authentication(ReliSock* sock);
  ~Authentication();
  Authentication(const Authentication&) = delete;
  Authentication& operator=(const Authentication&) = delete;

  // A time-out of 0 or more becomes the socket's blocking time-out for the
  // call (the previous one is put back); a negative one leaves it alone.
  // Above 0 it is also the attempt's deadline.
  int authenticateWithTimeout(const char* remote_address, const char* methods,
                              ErrorStack* errors, int timeout, bool non_blocking);
  // As authenticateWithTimeout; the session key exchanged afterwards goes
  // to *key_slot.
  int authenticateForKey(const char* remote_address, CryptKey** key_slot, const char* methods,
                         ErrorStack* errors, int timeout, bool non_blocking);
  // Resumes an attempt that answered 2; also the core of the two above.
  int continueAuthentication(ErrorStack* errors, bool non_blocking);

  // ---- results; null (or false) before a method succeeded ----------------------
  const char* authenticatedName() const;
  const char* userAtDomain() const;
  const char* usedMethodName() const { return method_used_; }
  bool isAuthenticated() const { return auth_status_ != 0; }
  // Set on the connecting end when no method was left to try.
  bool clientRanOutOfMethods() const { return client_out_of_methods_; }
  int64_t deadline() const { return deadline_; }
  const std::string& remoteAddress() const { return remote_address_; }

  // Splits a user-at-domain text, cut to its first 255 characters, at its
  // first "@". Without one the whole text is the user and the domain is
  // UID_DOMAIN (empty, with a log line, when that is not defined). Both
  // parts are new malloc'd texts ("" for an empty part) the caller frees.
  static void splitUserDomain(const char* text, char** user, char** domain);

 private:
  // Ends an attempt that left the method loop; 1 when authenticated.
  int finishAuthentication(ErrorStack* errors);

  ReliSock* sock_;
  int32_t auth_status_ = 0;
  int32_t method_bit_in_use_ = -1;
  char* method_used_ = nullptr;
  std::string methods_to_try_;
  std::string remote_address_;
  CryptKey** key_slot_ = nullptr;
  int64_t deadline_ = 0;
  bool handshake_pending_ = false;
  bool method_pending_ = false;
  bool client_out_of_methods_ = false;
};

}  // namespace quarlo
