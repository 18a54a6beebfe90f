// The Kerberos authentication method (bit 64, "KERBEROS").
//
// The client presents a service ticket for the server's service principal
// (an AP-REQ); the server checks it against its keytab and answers with a
// mutual-authentication reply (an AP-REP). Both ends then keep the ticket's
// session key, which protects the driver's session key (wrap/unwrap).
//
// Wire (typed codec ints, each in a message of its own):
//   client  [4 ready | -1 abort]
//   client  data message: [4][unsigned length][AP-REQ bytes]
//   server  [3 mutual | 0 deny], then after 3 a data message with the AP-REP
//   client  [1 confirm]
//   server  [1 grant | 0 deny]
// A data message longer than kMaxKerberosMessage is refused unread.
//
// The client end runs in one call. The server end is a small state machine
// (100 waiting for readiness, 101 for the AP-REQ, 102 for the success
// code) so that a non-blocking server returns 2 whenever its next message
// has not arrived, and the same step runs again when resumed.
//
// Credentials: a daemon (running as root, or of subsystem class DAEMON)
// takes them from the keytab KERBEROS_SERVER_KEYTAB (default keytab when
// unset) for KERBEROS_SERVER_PRINCIPAL or host/<local host>; a tool from
// the default credential cache. A principal maps to the user before its
// first '/' (or '@'); a service principal of KERBEROS_SERVER_SERVICE
// ("host") maps to KERBEROS_SERVER_USER ("quarlo"); the realm maps to the
// domain through the realm map (kerberos_realm_map.h), else is the domain.
#pragma once

#include <cstdint>

#include "quarlo_io/auth/auth_method_base.h"

struct _krb5_context;
struct _krb5_auth_context;
struct krb5_principal_data;
struct _krb5_keyblock;
struct _krb5_creds;
struct _krb5_ticket;

namespace quarlo {

// The largest AP-REQ or AP-REP a peer may announce.
inline constexpr uint32_t kMaxKerberosMessage = 1024 * 1024;

class Quarlo_Auth_Kerberos : public Quarlo_Auth_Base {
 public:
  // Server states.
  static constexpr int kServerReceiveReadiness = 100;
  static constexpr int kServerAuthenticate = 101;
  static constexpr int kServerReceiveSuccessCode = 102;

  // Whether a library context can be made here; asked once per process.
  static bool Initialize();

  explicit Quarlo_Auth_Kerberos(ReliSock* sock);
  ~Quarlo_Auth_Kerberos() override;

  int authenticate(const char* remote_address, ErrorStack* errors, bool non_blocking) override;
  int authenticate_continue(ErrorStack* errors, bool non_blocking) override;
  int isUsable() override { return auth_context_ != nullptr; }
  int credentialEndTime() override;
  int wrap(const char* input, int input_length, char*& output, int& output_length) override;
  int unwrap(const char* input, int input_length, char*& output, int& output_length) override;

  int serverState() const { return server_state_; }

 private:
  // A step's answer besides 0, 1 and 2: go on with the next state.
  static constexpr int kContinue = 3;

  int authenticate_client();
  int server_receive_readiness(bool non_blocking);
  int server_authenticate(bool non_blocking);
  int server_receive_success_code(bool non_blocking);

  bool init_context();
  bool init_server_principal();
  bool init_daemon();
  bool init_user();
  // Sets remote user, domain and authenticated name from a principal.
  bool map_kerberos_name(krb5_principal_data* principal);
  bool map_realm_to_domain(const char* realm);
  // The client's remote host from the authentication context's peer.
  void set_remote_host_from_context();

  int send_int(int value);
  // Sends an AP-REQ or AP-REP; false when the socket failed.
  bool send_data_message(const void* data, unsigned int length);
  // Receives one into a new malloc'd buffer (freed by the caller); false
  // for a bad, short or oversized message, logged when asked.
  bool receive_data_message(char*& data, unsigned int& length, bool log_failure);
  void release_credentials();
  void free_ticket();

  int server_state_ = kServerReceiveReadiness;
  _krb5_ticket* ticket_ = nullptr;
  _krb5_context* context_ = nullptr;
  _krb5_auth_context* auth_context_ = nullptr;
  krb5_principal_data* own_principal_ = nullptr;
  krb5_principal_data* server_principal_ = nullptr;
  _krb5_keyblock* session_key_ = nullptr;
  _krb5_creds* credentials_ = nullptr;
  char* ccache_name_ = nullptr;
  char* keytab_name_ = nullptr;
};

}  // namespace quarlo
