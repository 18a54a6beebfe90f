// Sock: the socket base under the TCP and UDP sockets.
//
// It owns the host socket and what both protocols share: the socket state,
// the blocking time-out, the peer address, creation for IPv4 or IPv6,
// binding (one port, a configured port range, loopback or every
// interface), address texts, options, inheritance by child processes, the
// identity that authentication established, the connection's security
// policy record, and the session and MAC keys. Framing, connecting and the
// serialized text belong to the concrete sockets, whose operations stay pure
// here.
//
// States: virgin (no handle) -> assigned -> bound -> connected or listening;
// close_socket returns any state to virgin, and the object can be used
// again. A socket is used by one thread at a time.
//
// Outbound connects (sock_connect.cpp): do_connect picks one address of the
// target's contact text, binds, and runs the attempt loop. A blocking
// connect retries with one-second pauses until connect_timeout (at least 10
// seconds unless the time-out is exact) has passed; refused, host down and
// no route end it at once. A non-blocking connect answers CONNECT_IN_PROGRESS
// and leaves every wait to the event loop, which calls finish_connect again
// when the handle is writable or due_time() has come.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "quarlo_io/stream/stream.h"
#include "quarlo_utils/addresses/quarlo_sockaddr.h"

namespace jovalin {
class Jovalin;
}

namespace quarlo {

class CryptKey;
class CryptoState;
class ErrorStack;
class Quarlo_Crypt_Base;

constexpr int INVALID_SOCKET = -1;

// A handed-over socket: the descriptor received with SCM_RIGHTS and its
// SO_TYPE, 1 stream or 2 datagram.
struct SocketProtocolInfo {
  int descriptor = INVALID_SOCKET;
  int iSocketType = 0;
};

// Results of the connect steps beside 0 (failed) and 1 (connected).
constexpr int CONNECT_IN_PROGRESS = 666;
constexpr int CONNECT_NOT_HANDLED = 667;

// The exclusive-address option at level SOL_SOCKET (the complement of the
// reuse option's number in the system's own numbering). Set to 1 on a TCP
// socket it turns SO_REUSEADDR on: a restart binds its port over TIME_WAIT,
// and the host still refuses a second listener. On a UDP socket it keeps
// SO_REUSEADDR off, also under ALWAYS_REUSEADDR, so that no second socket
// can share the port.
constexpr int SO_EXCLUSIVEADDRUSE = -5;

class Sock : public Stream {
 public:
  enum sock_state {
    sock_virgin = 0,
    sock_assigned = 1,
    sock_bound = 2,
    sock_connected = 3,
    sock_listening = 6,
    sock_connect_pending = 7,
    sock_connect_pending_retry = 8,
    sock_reverse_connect_pending = 9,
  };

  Sock();
  // A socket sharing orig's connection through a duplicate of its handle;
  // the concrete class takes the rest of orig's state from its serialized
  // text.
  explicit Sock(const Sock& orig);
  // Frees what the socket owns; the handle is closed by the concrete class.
  ~Sock() override;

  // ---- operations of Stream ------------------------------------------------
  int set_io_timeout(int seconds) override;
  int bytes_pending() override;
  // While a connect is under way, when the event loop must call
  // finish_connect again; otherwise the stream deadline.
  time_t due_time() override;
  const char* my_ip_str() override;
  const char* peer_ip_text() override;
  bool peer_is_local() override;
  const char* default_peer_text() override;
  bool has_crypto_key() const override;
  bool must_encrypt() const override;

  // ---- operations of the concrete sockets, in slot order ---------------------
  // Brings the next piece of an incoming message in: 1 done, 2 would
  // block, 0 failure.
  virtual int pull_packet() = 0;
  virtual int connect(const char* host, int port, bool non_blocking, ErrorStack* errors) = 0;
  // Closes the handle and forgets the connection; 0 for a virgin socket or
  // when the close failed.
  virtual int close_socket();
  virtual bool msgReady() = 0;
  // Whether input this socket already took from its descriptor waits unread
  // (the descriptor may then show none).
  virtual bool has_taken_input() const { return false; }
  virtual const char* incoming_mac_key_id() = 0;
  // Authentication runs on the TCP socket; -1 here.
  virtual int run_authentication(CryptKey*& key, const char* methods, ErrorStack* errors,
                                 int timeout, bool non_blocking, char** method_used);
  virtual int run_authentication(const char* methods, ErrorStack* errors, int timeout,
                                 bool non_blocking, char** method_used);
  virtual int finish_authentication(ErrorStack* errors, bool non_blocking, char** method_used);
  virtual int connect_via_broker(const char* broker_contact, const char* host, int port,
                                 bool non_blocking, ErrorStack* errors) = 0;
  virtual void cancel_broker_connect() = 0;
  virtual int connect_shared_port_local(const char* shared_port_id, const char* host,
                                        bool non_blocking) = 0;
  virtual void set_target_shared_port_id(const char* id) = 0;
  virtual bool send_shared_port_id() = 0;
  virtual bool apply_mac_key(int mode, CryptKey* key, const char* key_id) = 0;
  virtual bool apply_crypto_key_id(const char* key_id) = 0;

  // ---- outbound connects (0 failed, 1 connected, CONNECT_IN_PROGRESS) ---------
  // errstack, when given, hears why a connect through a broker failed.
  int do_connect(const char* host, int port, bool non_blocking, ErrorStack* errstack = nullptr);
  // Picks the best address of a sinful text's address list that a protocol
  // allowed here can reach; out is the text rewritten to it.
  bool choose_connect_address(const char* text, std::string& out);
  // The address of a sinful text (its own port), an IP text or a host name.
  bool guess_address_string(const char* host, int port, quarlo_sockaddr& out);
  // Sets _who and connect_addr_text for a target: the chosen address of a
  // contact text (host then points at chosen), else the guessed one. False
  // when the target names no address.
  bool set_connect_target(const char*& host, int port, std::string& chosen);
  // Runs or continues the attempt loop.
  int finish_connect();
  bool connect_attempt();
  void reset_after_failed_connect();
  // Logs the connection and sends the shared-port id, if any.
  bool mark_connected(const char* kind);
  time_t connect_timer_due() const;
  // The decision step before an ordinary connect: a shared-port target of
  // this host (or of this daemon itself) is reached through the local
  // endpoint; one elsewhere has its id recorded, to be sent once connected;
  // a broker contact takes the broker path. CONNECT_NOT_HANDLED when the
  // caller connects directly. Exact text comparisons throughout.
  int try_indirect_connect(const char* host, int port, bool non_blocking,
                           ErrorStack* errstack = nullptr);
  // "<call> errno = <n>" and, for refused, host down and no route, the
  // reason's word and no further attempts.
  void set_connect_failure_errno(int error, const char* call_name);
  void set_connect_failure_reason(const char* reason);
  const char* connect_failure_reason() const { return connect_failure_reason_; }
  // The host's error number of the last failed connect attempt; 0 when the
  // last failure had no host error (a time-out) or none failed.
  int connect_failure_errno() const { return connect_failure_errno_; }
  void report_connect_failure(bool timed_out);
  bool is_connect_pending() const {
    return _state == sock_connect_pending || _state == sock_connect_pending_retry;
  }

  // ---- raw reads and writes outside any framing --------------------------------
  // Each waits under the bounded waits (read_wait_seconds,
  // write_wait_seconds), as a message's reads and writes do, never by the
  // raw time-out alone.
  int read_raw(void* buffer, int size);
  int write_raw(const void* data, int size);
  // Reads bytes up to a newline; stores at most size - 1 of them (not the
  // newline) and a NUL. The count stored.
  int read_raw_line(char* buffer, int size);
  // The text and a newline; the text's length, or -1 when a write fell short.
  int write_raw_line(const char* text);

  // ---- handles (1 success, 0 failure) -------------------------------------------
  int assign_new_socket(int protocol);
  int assign_for_peer();
  // protocol: ADDRESS_PROTOCOL_IPV4 or _IPV6.
  int assign(int protocol, int handle = INVALID_SOCKET);
  int assign_handle(int handle);
  int assign_from_protocol_info(const SocketProtocolInfo* info);
  int assignRLBSocket(int handle);
  int assign_unchecked(int handle);
  void invalidate_handle() { sock_handle = INVALID_SOCKET; }
  int get_file_desc() const { return sock_handle; }
  int state() const { return _state; }

  // ---- binding -------------------------------------------------------------
  int bind(int protocol, bool outbound, int port, bool loopback,
           const quarlo_sockaddr* interface_address = nullptr);
  int bindWithin(int protocol, int low_port, int high_port);

  // ---- time-outs -----------------------------------------------------------
  // The time-out as set, for a caller that keeps or hands it on; a wait
  // takes its bound from read_wait_seconds or write_wait_seconds instead.
  int set_timeout_raw(int seconds);
  int current_timeout() const { return timeout_secs; }

  // ---- the deadline of a client's call (sock_call_deadline.cpp) -------------
  // A client's call (a command started, and every message written and read
  // for it, loops of replies and file bodies included) ends whole at one
  // deadline, which the socket holds so that no wait on it passes it: every
  // wait's bound is cut to what is left of the call. begin_call starts a
  // call of seconds (at least 1) from now; it holds until the next call
  // begins on the socket or the socket closes.
  void begin_call(int seconds);
  bool in_call() const { return call_due_ != 0; }
  // The length the call was given, for the reason a wait ended.
  int call_seconds() const { return call_seconds_; }
  // Whether the call's deadline has come (false without a call).
  bool call_deadline_passed() const;
  // due (monotonic nanoseconds, 0 none) cut to the call's deadline.
  int64_t cut_to_call(int64_t due) const;
  void set_exact_connect_timeout(bool exact) { exact_connect_timeout = exact; }

  // ---- addresses and texts --------------------------------------------------
  int local_port();
  quarlo_sockaddr local_address();
  quarlo_sockaddr local_address_raw();
  quarlo_sockaddr peer_address() const { return _who; }
  int peer_port() const { return _who.port_number(); }
  const char* peer_sinful_text();
  const char* local_sinful_text();
  // The address to publish for this socket: the TCP_FORWARDING_HOST
  // address with this socket's port when that is set, else the socket's own
  // text; HOST_ALIAS attached. Null when the forwarding host does not
  // resolve. Valid until the next call.
  const char* public_sinful_text();
  const char* connect_address_text() const { return connect_addr_text; }
  int get_port_by_service(const char* service) const;

  bool input_ready();

  // ---- options ---------------------------------------------------------------
  // SO_EXCLUSIVEADDRUSE at SOL_SOCKET is this layer's own (see above).
  bool set_socket_option(int level, int option, const void* value, int length);
  int grow_os_buffer(int wanted, bool send);
  bool set_keepalive();
  int set_inheritable(int flag);

  // ---- identity ----------------------------------------------------------------
  void assign_full_user(const char* text);
  const char* full_user() const;
  const char* user_part() const;
  const char* domain_part() const;
  bool is_user_authenticated() const;
  bool identity_is_mapped() const;
  void store_authenticated_name(const char* text);
  void store_auth_method_used(const char* text);
  void store_auth_method_list(const char* text);
  const char* authenticated_name() const { return authenticated_name_; }
  const char* auth_method_used() const { return auth_method_used_; }
  const char* auth_methods_offered() const { return auth_methods_offered_; }
  const char* crypto_method_used() const { return crypto_method_used_; }
  void set_session_id(const std::string& id) { session_id = id; }
  const std::string& get_session_id() const { return session_id; }
  void set_trust_domain(const std::string& domain) { trust_domain = domain; }
  const std::string& get_trust_domain() const { return trust_domain; }
  void set_authentication_tried(bool tried) { authentication_tried = tried; }
  // The client end had no authentication method left, or the server
  // refused the identity a method gave: a hint to request a token.
  bool get_ran_out_of_auth_methods() const { return ran_out_of_auth_methods; }
  void set_ran_out_of_auth_methods(bool ran_out) { ran_out_of_auth_methods = ran_out; }
  bool was_authentication_tried() const { return authentication_tried; }

  // ---- policy record -------------------------------------------------------------
  void merge_policy_ad(const jovalin::Jovalin& record);
  // The same without a copy: a resumed session's record, which nobody
  // changes while it is shared.
  void share_policy_ad(std::shared_ptr<const jovalin::Jovalin> record);
  void copy_policy_into(jovalin::Jovalin& record) const;
  const jovalin::Jovalin* policy() const { return policy_ad.get(); }
  bool permission_allowed_by_limit(const char* permission);

  // ---- keys ----------------------------------------------------------------------
  int configure_crypto(bool enable, const CryptKey* key, const char* key_id);
  bool configure_mac(bool enable, const CryptKey* key, const char* key_id);
  CryptoState* get_crypto_key();
  CryptKey* get_mac_key();
  int mac_mode_in_use() const { return mac_mode; }
  void reset_stream_crypto();
  bool encrypt_bytes(const unsigned char* data, int length, unsigned char*& out, int& out_length);
  bool decrypt_bytes(const unsigned char* data, int length, unsigned char*& out, int& out_length);

  // ---- the serialized text --------------------------------------------------------
  // The fields every socket hands over: handle number, state, time-out,
  // authentication flag, user and peer version, each followed by "*". The
  // concrete sockets append their own.
  char* serialize() override;
  // Returns the position after the Sock part. A malformed text ends the
  // process: it comes only from a cooperating process of this system.
  const char* restore_serialized(const char* text) override;
  // The session key ("0", or "L*P*E*" [80 hex digits of the AES-GCM
  // counters "*"] and the key in hex), and the MAC key ("0" or "L*" and
  // the key in hex). Each restore returns the position after its part.
  std::string serialize_crypto_info() const;
  const char* restore_crypto_info(const char* text);
  std::string serialize_md_info() const;
  const char* restore_md_info(const char* text);
  // Closes the descriptor named by a serialized text's first field.
  static void close_serialized_fd(const char* text);
  // The bytes a packet body of plaintext_size takes on the wire.
  int ciphertext_size(int plaintext_size) const;

  // ---- logging -------------------------------------------------------------------
  void log_with_id(uint32_t flags, const char* format, ...) __attribute__((format(printf, 3, 4)));
  int serial() const { return serial_id; }

 protected:
  // Forgets the cached address texts.
  void clear_caches();
  void clear_identity();
  // Turns encryption off; a feedback cipher's objects become the spare.
  void drop_crypto();
  int set_timeout_on_handle();
  // The bounds of a blocking wait, in seconds (0 none): the time-out, else
  // (reads, when no stream deadline bounds them) what the concrete socket
  // gives a wait nobody bounded; both cut to what is left of the call,
  // never below 1 while a call runs.
  int read_wait_seconds();
  int write_wait_seconds();
  // The monotonic end (nanoseconds, 0 none) of a wait of seconds from now,
  // cut to the call's deadline.
  int64_t wait_due(int seconds) const;
  // The bound of a wait that neither a time-out nor a deadline bounds: 0
  // here (none); the connecting end of a TCP socket gives its default.
  virtual int unbounded_wait_seconds() const { return 0; }
  // That bound, looked up once a call; forgotten when what it depends on
  // (the end the socket is) changes.
  int unbounded_wait();
  void forget_unbounded_wait() { unbounded_wait_ = -1; }
  // The TCP receive side saw the peer close the connection.
  virtual bool peer_closed_seen() const { return false; }
  // 2 or 3 for the handle's local address; 0 when it cannot be read.
  static int handle_protocol(int handle, quarlo_sockaddr& address);

  int sock_handle = INVALID_SOCKET;
  int _state = sock_virgin;
  quarlo_sockaddr _who;
  char* connect_addr_text = nullptr;
  char* fq_user = nullptr;
  char* user_part_ = nullptr;
  char* domain_part_ = nullptr;
  char* auth_method_used_ = nullptr;
  char* auth_methods_offered_ = nullptr;
  char* authenticated_name_ = nullptr;
  char* crypto_method_used_ = nullptr;
  std::string session_id;
  std::shared_ptr<const jovalin::Jovalin> policy_ad;
  bool authentication_tried = false;
  bool ran_out_of_auth_methods = false;
  std::string trust_domain;
  std::set<std::string> limit_set;
  bool exact_connect_timeout = false;
  char my_ip_buf[64] = {};
  Quarlo_Crypt_Base* crypto_ = nullptr;
  CryptoState* crypto_state_ = nullptr;
  // A feedback cipher and its state set aside, without their key, when
  // encryption is turned off: the command socket turns it on and off for
  // every datagram, and takes them back for the next key of their protocol.
  Quarlo_Crypt_Base* spare_crypto_ = nullptr;
  CryptoState* spare_crypto_state_ = nullptr;
  int mac_mode = 0;
  CryptKey* mac_key = nullptr;
  int serial_id;
  char peer_ip_buf[64] = {};
  char peer_sinful_buf[64] = {};
  std::string local_sinful;
  std::string public_sinful;
  // SO_EXCLUSIVEADDRUSE was set on the handle: bind leaves a UDP socket's
  // SO_REUSEADDR off.
  bool exclusive_address_ = false;
  // Outbound connects.
  int connect_timeout = 10;
  bool connect_failed = false;
  bool failure_reported = false;
  bool connect_give_up = false;
  time_t connect_start = 0;
  time_t attempt_limit = 0;
  time_t connect_deadline = 0;
  time_t retry_time = 0;
  int saved_timeout = 0;
  bool connect_non_blocking = false;
  char* connect_host = nullptr;
  int connect_port = 0;
  char* connect_failure_reason_ = nullptr;
  int connect_failure_errno_ = 0;
  // Whether the handle is non-blocking as far as this object knows: 1 yes,
  // 0 no, -1 not known. Only set_timeout_raw switches it, and does so only
  // when it must.
  signed char handle_nonblocking_ = -1;

  // Takes a handle accept just gave, whose peer address is already in _who
  // and whose protocol is the peer's: nothing to ask of the host. Opened
  // non-blocking when nonblocking.
  void assign_accepted(int handle, bool nonblocking);

 private:
  int bind_one(int protocol, const quarlo_sockaddr& address, int port);

  // The raw time-out: private, so that every wait of a concrete socket
  // takes its bound through read_wait_seconds or write_wait_seconds.
  int timeout_secs = 0;
  // The call's deadline (monotonic nanoseconds, 0 none) and its length.
  int64_t call_due_ = 0;
  int call_seconds_ = 0;
  // unbounded_wait_seconds() as looked up for this call; -1 not yet.
  int unbounded_wait_ = -1;
};

}  // namespace quarlo
