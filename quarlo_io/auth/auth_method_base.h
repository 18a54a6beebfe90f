// Quarlo_Auth_Base: what every authentication method is to the driver.
//
// The driver (authentication.h) makes one method object per try on a
// connection, runs it through the virtual operations below and, when it
// succeeds, reads the identity it established: remote user, remote domain,
// remote host and the authenticated name (the name the certificate map
// rewrites). The chosen method then protects the session key with wrap and
// unwrap; the base versions copy the bytes unchanged.
//
// Invariants: the remote domain is always kept in lower case; the
// user-at-domain text is a cache that any change of user or domain drops.
// Every text is an owned malloc'd copy (or null).
#pragma once

#include <cstdint>

namespace quarlo {

class ErrorStack;
class ReliSock;

class Quarlo_Auth_Base {
 public:
  // mode is the method's bit; the driver takes it as the authentication
  // status after a success. The remote host starts as the socket's peer
  // address, the local domain as UID_DOMAIN.
  Quarlo_Auth_Base(ReliSock* sock, int mode);
  Quarlo_Auth_Base(const Quarlo_Auth_Base&) = delete;
  Quarlo_Auth_Base& operator=(const Quarlo_Auth_Base&) = delete;

  // UID_DOMAIN as of the latest configuration, null when it is not set:
  // read for every method made and every peer named, so kept until the
  // configuration changes.
  static const char* configuredUidDomain();

  // ---- the seven operations, in slot order --------------------------------------
  virtual ~Quarlo_Auth_Base();
  // 1 authenticated, 0 failed, 2 would block (authenticate_continue later).
  virtual int authenticate(const char* remote_address, ErrorStack* errors, bool non_blocking) = 0;
  // Resumes after 2; the same results. -1 for a method that never waits.
  virtual int authenticate_continue(ErrorStack* errors, bool non_blocking);
  // Non-zero when the method holds a context that can protect data.
  virtual int isUsable() = 0;
  // End time of the peer's credential; -1 when unknown.
  virtual int credentialEndTime();
  // Protects (wrap) or unprotects (unwrap) bytes for the peer into a new
  // malloc'd buffer the caller frees; 1 on success. The base copies.
  virtual int wrap(const char* input, int input_length, char*& output, int& output_length);
  virtual int unwrap(const char* input, int input_length, char*& output, int& output_length);

  // ---- identity -----------------------------------------------------------------
  ReliSock* socket() const { return sock_; }
  int mode() const { return mode_; }
  int status() const { return status_; }
  void setStatus(int status) { status_ = status; }
  bool runningAsRoot() const { return running_as_root_; }
  const char* remoteUser() const { return remote_user_; }
  const char* remoteDomain() const { return remote_domain_; }
  const char* remoteHost() const { return remote_host_; }
  const char* localDomain() const { return local_domain_; }
  const char* authenticatedName() const { return authenticated_name_; }
  // "user@domain", or the user alone without a domain; null without a
  // user. Built on first use and kept until user or domain change.
  const char* userAtDomain();

  void setRemoteUser(const char* user);
  // Stored in lower case.
  void setRemoteDomain(const char* domain);
  void setRemoteHost(const char* host);
  void setAuthenticatedName(const char* name);

 private:
  ReliSock* sock_;
  int32_t status_ = 0;
  int32_t mode_;
  bool running_as_root_;
  char* remote_user_ = nullptr;
  char* remote_domain_ = nullptr;
  char* remote_host_ = nullptr;
  char* local_domain_ = nullptr;
  char* user_at_domain_ = nullptr;
  char* authenticated_name_ = nullptr;
};

}  // namespace quarlo
