// Daemon: the client's handle on another daemon.
//
// A handle is made from a daemon type with an optional name and pool, from
// a record that describes the daemon, or from a contact address. It works
// out the rest (address, port, host names, version and platform stamps,
// whether the daemon runs on this machine) lazily, the first time a caller
// asks, through locate(): an address given wins; a name that carries a port
// is resolved directly; a daemon of this machine is found through its
// daemon record file or its address file; a collector through the
// configured collector hosts, tried in order until one resolves.
//
// Every command to the daemon is started through the handle's own security
// manager (startCommand and its forms). The handle keeps its last error as
// a code (a CAResult number) and a text; nothing resets them to Success.
//
// Texts are owned C-heap copies and may be null. A handle belongs to one
// thread at a time; making one re-applies the configured time-out
// multiplier of the socket layer, process-wide.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "quarlo_daemon_client/commands/daemon_types.h"
#include "quarlo_io/command_handshake/sec_man_start_command.h"
#include "quarlo_io/security/sec_man.h"
#include "quarlo_io/stream/stream.h"
#include "quarlo_utils/stats/classy_counted_ptr.h"
#include "quarlo_utils/strings/string_list.h"

namespace jovalin {
class Jovalin;
}

namespace quarlo {

class DCMsg;
class ErrorStack;
class ReliSock;
class SafeSock;
class Sock;

// The argument of locate: a collector query asks only for the location
// attributes, or for the full record.
enum LocateType : int {
  LOCATE_FULL = 0,
  LOCATE_FOR_LOOKUP = 1,
};

class Daemon : public ClassyCountedPtr {
 public:
  // A name that is an address text becomes the address instead.
  explicit Daemon(DaemonType type, const char* name = nullptr, const char* pool = nullptr);
  // From a record that describes the daemon (null is fatal); only master,
  // schedd, startd, collector, negotiator, cluster_server, credd, had and
  // generic daemons can be described so.
  Daemon(const jovalin::Jovalin* record, DaemonType type, const char* pool);
  // Deep copies; each handle keeps its own security manager and collector
  // host list.
  Daemon(const Daemon& other);
  Daemon& operator=(const Daemon& other);
  ~Daemon() override;

  // Finds the daemon once; later calls only tell whether an address is
  // known.
  virtual bool locate(LocateType method = LOCATE_FOR_LOOKUP);

  // ---- setters: each frees the old text and takes over the new one
  // (malloc'd), except setSubsystem, which copies.
  void setName(char* text);
  void setHostname(char* text);
  void setFullHostname(char* text);
  void setAlias(char* text);
  void setVersion(char* text);
  void setPlatform(char* text);
  void setPool(char* text);
  void setSubsystem(const char* text);
  // Applies the private-network, UDP and alias rules to the new address.
  void setAddress(char* text);

  // ---- getters that locate first (null, or -1 for the port, when unknown)
  const char* address();
  const char* daemonName();
  const char* pool();
  int port();
  bool acceptsUDP();
  const char* fullHostname();
  const char* hostname();
  const char* version();
  const char* platform();
  // "local schedd", "schedd s1@hostA", "collector at <1.2.3.4:9618> (host)":
  // made once and kept; "unknown daemon" (not kept) while nothing is known.
  const char* describe();

  // ---- plain state
  DaemonType type() const { return type_; }
  const char* alias() const { return alias_; }
  const char* subsystemName() const { return subsystem_; }
  bool isLocal() const { return is_local_; }
  bool isConfigured() const { return is_configured_; }
  const jovalin::Jovalin* daemonRecord() const { return record_; }
  const char* error() const { return error_; }
  int errorCode() const { return error_code_; }
  // Replaces the error text with a copy (null clears it) and sets the code.
  void setError(int code, const char* text);

  // What the last completed non-blocking start through the messenger
  // reported of the daemon.
  const std::string& trustDomain() const { return trust_domain_; }
  void setTrustDomain(const std::string& domain) { trust_domain_ = domain; }
  bool shouldTryTokenRequest() const { return should_try_token_request_; }
  void setShouldTryTokenRequest(bool flag) { should_try_token_request_ = flag; }
  // The session-cache tag and the CLIENT-level methods every start uses.
  void setSecurityTag(const std::string& tag) { security_tag_ = tag; }
  const std::string& securityTag() const { return security_tag_; }
  void setAuthenticationMethods(const std::vector<std::string>& methods) {
    auth_methods_ = methods;
  }
  const std::vector<std::string>& authenticationMethods() const { return auth_methods_; }

  // ---- location
  bool lookupHostNames();
  bool lookupVersion();
  // The host name becomes the full host name up to its first '.'; false,
  // and nothing changes, without a full host name.
  bool hostnameFromFull();

  // ---- output: three lines describing the handle ("(null)" for null texts)
  void logDescription(unsigned category);
  void logDescription(FILE* file);

  // ---- connections
  // stream_type safe_sock makes a UDP socket, reli_sock a TCP one; any other
  // is fatal. Null when the address is unusable or the connect failed.
  Sock* makeConnectedSocket(Stream::stream_type st, int timeout, time_t deadline,
                            ErrorStack* errstack, bool nonblocking);
  ReliSock* makeTcpSocket(int timeout, time_t deadline, ErrorStack* errstack, bool nonblocking,
                          bool ignore_timeout_multiplier);
  SafeSock* makeUdpSocket(int timeout, time_t deadline, ErrorStack* errstack, bool nonblocking);
  // Whether a usable address is known, locating again once for a port of 0.
  bool checkAddress();
  // After checkAddress failed: the reason, in the handle's error and on
  // the stack, that no connection was tried (a host that does not resolve,
  // a name that is no address).
  void noteNoAddress(ErrorStack* errstack);
  bool connectSocket(Sock* sock, int timeout, ErrorStack* errstack, bool nonblocking,
                     bool ignore_timeout_multiplier);

  // ---- starting commands (results as SecMan::startCommand gives them)
  // Blocking, on a new connection: the connected socket, which the caller
  // owns, or null.
  Sock* startCommand(int cmd, Stream::stream_type st = Stream::reli_sock, int timeout = 0,
                     ErrorStack* errstack = nullptr, const char* cmd_description = nullptr,
                     bool raw_protocol = false, const char* sec_session_id = nullptr);
  Sock* startSubCommand(int cmd, int subcmd, Stream::stream_type st = Stream::reli_sock,
                        int timeout = 0, ErrorStack* errstack = nullptr,
                        const char* cmd_description = nullptr, bool raw_protocol = false,
                        const char* sec_session_id = nullptr);
  // Non-blocking, on a new connection; the callback gets the socket.
  StartCommandResult startCommandAsync(int cmd, Stream::stream_type st, int timeout,
                                       ErrorStack* errstack, StartCommandCallback callback_fn,
                                       void* misc_data, const char* cmd_description = nullptr,
                                       bool raw_protocol = false,
                                       const char* sec_session_id = nullptr);
  // Blocking, on the caller's socket, which stays the caller's.
  bool startCommand(int cmd, Sock* sock, int timeout = 0, ErrorStack* errstack = nullptr,
                    const char* cmd_description = nullptr, bool raw_protocol = false,
                    const char* sec_session_id = nullptr);
  bool startSubCommand(int cmd, int subcmd, Sock* sock, int timeout = 0,
                       ErrorStack* errstack = nullptr, const char* cmd_description = nullptr,
                       bool raw_protocol = false, const char* sec_session_id = nullptr);
  // Non-blocking on the caller's socket; without a callback only on UDP.
  StartCommandResult startCommandAsync(int cmd, Sock* sock, int timeout, ErrorStack* errstack,
                                       StartCommandCallback callback_fn, void* misc_data,
                                       const char* cmd_description = nullptr,
                                       bool raw_protocol = false,
                                       const char* sec_session_id = nullptr);
  // A command without a body: the start and its end of message.
  bool sendCommand(int cmd, Sock* sock, int timeout = 0, ErrorStack* errstack = nullptr,
                   const char* cmd_description = nullptr);
  bool sendCommand(int cmd, Stream::stream_type st = Stream::reli_sock, int timeout = 0,
                   ErrorStack* errstack = nullptr, const char* cmd_description = nullptr);

  // ---- client commands (daemon_claim_agent, daemon_token_requests,
  // daemon_instance_and_clock): each on a connection of its own, blocking,
  // bounded by the socket time-outs. Token commands push ("DAEMON", ...)
  // onto the error stack when one is given; the claim-agent command sets
  // the handle's error.
  // The claim-agent command on the caller's unconnected socket (CA_AUTH_CMD
  // when authentication is forced); a negative timeout leaves the socket's.
  bool sendCACmd(jovalin::Jovalin* request, jovalin::Jovalin* reply, ReliSock* sock,
                 bool force_authentication, int timeout = -1, const char* sec_session_id = nullptr);
  bool sendCACmdOnNewSocket(jovalin::Jovalin* request, jovalin::Jovalin* reply,
                            bool force_authentication, int timeout = -1,
                            const char* sec_session_id = nullptr);
  // True once the socket has been through authentication; otherwise it
  // authenticates for CLIENT. False for null.
  bool authenticateForClient(ReliSock* sock, ErrorStack* errstack);
  // On success either token (approved at once) or request_id (pending) is set.
  bool startTokenRequest(const std::string& identity, const std::vector<std::string>& authz,
                         int lifetime, const std::string& client_id, std::string& token,
                         std::string& request_id, ErrorStack* errstack);
  // An empty token: not approved yet.
  bool finishTokenRequest(const std::string& client_id, const std::string& request_id,
                          std::string& token, ErrorStack* errstack);
  // Appends a copy of each pending request's record; an empty id lists all.
  bool listTokenRequest(const std::string& request_id, std::vector<jovalin::Jovalin>& records,
                        ErrorStack* errstack);
  bool approveTokenRequest(const std::string& client_id, const std::string& request_id,
                           ErrorStack* errstack);
  bool autoApproveTokenRequest(const std::string& netblock, int64_t lifetime, ErrorStack* errstack);
  bool getSessionToken(const std::vector<std::string>& authz, int lifetime, std::string& token,
                       ErrorStack* errstack);
  // errstack is required.
  bool exchangeSciToken(const std::string& scitoken, std::string& token, ErrorStack& errstack);
  // The daemon's 16-byte instance id (any byte values).
  bool getInstanceID(std::string& instance_id);
  // The clock offset to the daemon in seconds; 0 on failure.
  bool getTimeOffset(int& offset);
  bool getTimeOffsetRange(int& min_offset, int& max_offset);

  // ---- messages (dc_messenger.cpp): each through a new messenger that
  // shares this handle, which the caller holds by a counted reference.
  // Non-blocking from the event loop; the outcome reaches the message's
  // hooks and callback.
  void sendMessage(DCMsg* msg);
  // Blocking: the outcome is in the message when it returns.
  void sendMessageBlocking(DCMsg* msg);

  // ---- finding the daemon (run by locate)
  bool findCollector(const char* subsys);
  bool findCollectorByName(const char* text);
  bool tryNextCollector();
  bool retryFirstCollector();
  int defaultPort() const;
  bool findDaemon(int record_type, bool query_collector, LocateType method);
  // The steps of findDaemon: a name that carries a port gives the address
  // (its host resolved when it is a name), found or failed; nothing when the
  // name gives no port. Then the name settled: the local daemon's values when
  // there is none, else its canonical form (false when its host is unknown).
  std::optional<bool> locateByNameWithPort();
  bool settleNameOrLocalValues();
  // The collector query of findDaemon: the daemon's record asked of the
  // pool's collectors (the configured ones without a pool).
  bool findThroughCollector(int record_type, LocateType method);
  bool loadAddressFile(const char* subsys);
  bool readDaemonRecordFile(const char* subsys);
  // The address, name and stamps of a daemon's record; false (with the
  // handle's error) when one is missing or an evaluation of the record
  // ended at the evaluator's bound.
  bool readInfoFromRecord(const jovalin::Jovalin* record);
  bool readInfoFromRecordAttributes(const jovalin::Jovalin* record);
  // A string attribute of the record into *member (null member is fatal).
  bool initStringFromAd(const jovalin::Jovalin* record, const char* attribute, char** member);
  // This machine's name for a daemon of the handle's type (malloc'd).
  char* localName() const;

 protected:
  StartCommandResult startCommandInternal(int cmd, Stream::stream_type st, Sock** sock, int timeout,
                                          ErrorStack* errstack, int subcmd,
                                          StartCommandCallback callback_fn, void* misc_data,
                                          bool nonblocking, const char* cmd_description,
                                          bool raw_protocol, const char* sec_session_id);
  static StartCommandResult runStartCommandRequest(const StartCommandRequest& req, int timeout,
                                                   SecMan& sec_man);
  // For a handle that learns its address again after locating.
  void setPort(int port) { port_ = port; }

 private:
  void commonInit();
  void deepCopy(const Daemon& other);
  void freeTexts();
  // A request for this handle: its security tag and methods copied in.
  StartCommandRequest makeRequest(int cmd, Sock* sock, bool raw_protocol, ErrorStack* errstack,
                                  int subcmd, StartCommandCallback callback_fn, void* misc_data,
                                  bool nonblocking, const char* cmd_description,
                                  const char* sec_session_id) const;
  // The blocking start on a given socket: true, false, or fatal.
  bool startCommandOn(int cmd, int subcmd, Sock* sock, int timeout, ErrorStack* errstack,
                      const char* cmd_description, bool raw_protocol, const char* sec_session_id);
  // The blocking start on a new connection: the socket or null.
  Sock* startCommandBlocking(int cmd, int subcmd, Stream::stream_type st, int timeout,
                             ErrorStack* errstack, const char* cmd_description, bool raw_protocol,
                             const char* sec_session_id);
  bool sendEndOfMessage(int cmd, Sock* sock);
  void logDescriptionLines(void (*out)(void* sink, const char* format, ...), void* sink);

  char* name_ = nullptr;
  char* hostname_ = nullptr;
  char* full_hostname_ = nullptr;
  char* addr_ = nullptr;
  char* alias_ = nullptr;
  bool accepts_udp_ = true;
  char* version_ = nullptr;
  char* platform_ = nullptr;
  char* pool_ = nullptr;
  char* error_ = nullptr;
  int error_code_ = CA_SUCCESS;
  char* id_str_ = nullptr;
  char* subsystem_ = nullptr;
  int port_ = -1;
  DaemonType type_ = DT_NONE;
  bool is_local_ = false;
  bool tried_locate_ = false;
  bool tried_init_hostname_ = false;
  bool tried_init_version_ = false;
  bool is_configured_ = true;
  bool should_try_token_request_ = false;
  SecMan sec_man_;
  StringList collector_list_{nullptr, " ,"};
  jovalin::Jovalin* record_ = nullptr;
  std::string trust_domain_;
  std::string security_tag_;
  std::vector<std::string> auth_methods_;
};

// A handle whose locate asks the collector for the daemon's full record;
// otherwise a Daemon.
class DaemonAllowLocateFull : public Daemon {
 public:
  explicit DaemonAllowLocateFull(DaemonType type, const char* name = nullptr,
                                 const char* pool = nullptr)
      : Daemon(type, name, pool) {}
  DaemonAllowLocateFull(const jovalin::Jovalin* record, DaemonType type, const char* pool)
      : Daemon(record, type, pool) {}
  DaemonAllowLocateFull(const DaemonAllowLocateFull& other) = default;
  DaemonAllowLocateFull& operator=(const DaemonAllowLocateFull& other) = default;
  bool locate(LocateType method = LOCATE_FOR_LOOKUP) override { return Daemon::locate(method); }
};

// ---- daemon names and configuration helpers (malloc'd results)

// A name for a daemon of this machine: the local host name for null or "",
// a text with '@' as it is, else the fully qualified local host name when
// the text or its qualified form names this host, or "<text>@<local host>".
char* build_daemon_name(const char* text);
// "<user>@<local host>" (the host name alone for the system account); null
// when the user or the host name is unknown.
char* default_daemon_name();
// The canonical name to look a daemon up by: a name with '@' as it is,
// else the host's fully qualified name; null when that is empty.
char* daemon_name_for(const char* text);
// The part after the last '@' (a pointer into text), the whole text
// without one, null for null.
const char* host_of_daemon_name(const char* text);
// The configured host of a collector-like daemon: <SUBSYS>_HOST,
// <SUBSYS>_IP_ADDR, then CM_IP_ADDR; null when none is set.
char* central_manager_host(const char* subsys);
// Whether a client reads the super-user address files: a program of class
// CLIENT that runs as root or has USE_SUPER_PORT set.
bool use_super_address_file();

// The job-user logon's fetch of a password from the credential daemon
// (located as a credd without name or pool); the address text serves only
// for messages. The buffer ends in a NUL within its size afterwards.
bool fetch_password_from_credd(const char* credd_address, const char* user, const char* domain,
                               char* password, size_t size);

}  // namespace quarlo
