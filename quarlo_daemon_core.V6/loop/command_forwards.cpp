// The daemon core's named members of the command rooms, each forwarded to
// the object of the room that does the work: the command and socket
// tables, the session cookie, the command dispatch and the command sockets.
#include "quarlo_daemon_core.V6/loop/daemon_core.h"

namespace quarlo {

// The permission arrives as a plain int here, while the registration calls below take a
// PermissionLevel; no conversion or range check happens on the way to the table.
std::string DaemonCore::commandsForPermission(int permission, bool authenticated) const {
  return commands_.commandsForPermission(permission, authenticated);
}

// Null means the daemon has no shared port endpoint. hasSharedPortEndpoint() is just this test,
// and configureBrokerListeners() relies on it to decide whether broker addresses are read at all.
SharedPortEndpoint* DaemonCore::sharedPortEndpoint() const {
  return command_sockets_.sharedPortEndpoint();
}

// Both the address and the list must be marked, because the own address itself moved.
// commandAddressesChanged() in the header covers the narrower case and marks only the list.
void DaemonCore::ownAddressChanged() {
  address_.markAddressStale();
  address_.markListStale();
}

int DaemonCore::Register_CommandHandler(int command, const char* command_description,
                                        CommandHandler handler, const char* handler_description,
                                        PermissionLevel permission, int log_flags,
                                        bool force_authentication, int wait_for_payload,
                                        const std::vector<PermissionLevel>* alternates) {
  // The command table has one slot for a plain function and one for a Service member. The plain
  // one is filled here, the member slot and the service object are null, and the false after
  // log_flags records which kind it is.
  return commands_.registerCommand(command, command_description, handler, nullptr,
                                   handler_description, nullptr, permission, log_flags, false,
                                   force_authentication, wait_for_payload, alternates);
}

int DaemonCore::Register_ServiceCommandHandler(int command, const char* command_description,
                                               CommandHandlercpp handler,
                                               const char* handler_description, Service* service,
                                               PermissionLevel permission, int log_flags,
                                               bool force_authentication, int wait_for_payload,
                                               const std::vector<PermissionLevel>* alternates) {
  // The mirror image of the plain registration: the function slot is null, the member handler and
  // its service are given, and the flag after log_flags is true. Slot and flag have to agree, so
  // change them together.
  return commands_.registerCommand(command, command_description, nullptr, handler,
                                   handler_description, service, permission, log_flags, true,
                                   force_authentication, wait_for_payload, alternates);
}

// Unlike the other registrations this one takes no command number, permission or payload wait;
// only includes_authenticate goes along with the handler.
int DaemonCore::Register_FallbackCommandHandler(CommandHandlercpp handler,
                                                const char* handler_description, Service* service,
                                                bool includes_authenticate) {
  return commands_.registerFallback(handler, handler_description, service, includes_authenticate);
}

void DaemonCore::LogCommandTable(uint32_t flags, const char* indent) {
  commands_.log(flags, indent);
}

int DaemonCore::Register_Socket(Stream* stream, const char* stream_description,
                                SocketHandler handler, const char* handler_description,
                                Service* service, int permission, int handler_type,
                                void** previous_row) {
  // The plain slot comes first in registerSocket() and the member slot second, so the null stands
  // before the handler here and after it in the overload below. The bool near the end says which
  // of the two is filled.
  return sockets_.registerSocket(stream, stream_description, nullptr, handler, handler_description,
                                 service, permission, handler_type, true, previous_row);
}

int DaemonCore::Register_Socket(Stream* stream, const char* stream_description,
                                SocketHandlerPlain handler, const char* handler_description,
                                int permission, int handler_type, void** previous_row) {
  return sockets_.registerSocket(stream, stream_description, handler, nullptr, handler_description,
                                 nullptr, permission, handler_type, false, previous_row);
}

int DaemonCore::AddCommandSocket(Stream* stream, const char* stream_description) {
  // Both handler slots are null, so the row has no callback of its own, only the description. It
  // is registered for reading at ALLOW, and no previous row is asked for.
  return sockets_.registerSocket(stream, stream_description, nullptr, nullptr, "DC Command Handler",
                                 nullptr, ALLOW, HANDLE_READ, false, nullptr);
}

bool DaemonCore::waitForWholeMessages(Stream* stream) {
  return dispatch_.waitForWholeMessages(stream);
}

// Takes by value the kind of opaque row pointer that Register_Socket can hand out through its
// void** argument. Callers that asked for none leave it at its default, null.
int DaemonCore::Cancel_Socket(Stream* stream, void* previous_row) {
  return sockets_.cancel(stream, previous_row);
}

void DaemonCore::CallSocketHandler(Stream* stream, bool default_to_command_handler) {
  dispatch_.callSocketHandler(stream, default_to_command_handler);
}

void DaemonCore::LogSocketTable(uint32_t flags, const char* indent) { sockets_.log(flags, indent); }

// Both arguments are references, so the cookie object can set the caller's own length and pointer;
// the bool is its verdict on the copy.
bool DaemonCore::copyCookie(int& length, unsigned char*& bytes) {
  return cookie_.copy(length, bytes);
}

// The row index is passed on by non-const reference, so the dispatch can change the caller's own
// loop variable. A caller walking the rows must not assume i is unchanged afterwards.
void DaemonCore::RunSocketHandler(int& i, bool default_to_command_handler) {
  dispatch_.runSocketHandler(i, default_to_command_handler);
}

int DaemonCore::HandleReq(Stream* stream, Stream* accepted) {
  return dispatch_.handleRequest(stream, accepted);
}

int DaemonCore::HandleReq(int row, Stream* accepted) {
  return dispatch_.handleRequest(row, accepted);
}

int DaemonCore::HandleReqAndRelease(Stream* stream) {
  return dispatch_.handleRequestAndRelease(stream);
}

int DaemonCore::RunCommandHandler(int command, Stream* stream, bool delete_stream,
                                  bool check_payload, float seconds_in_security,
                                  float seconds_waiting_for_payload, time_t exchange_due,
                                  DaemonCommandProtocol* exchange) {
  // All eight arguments go through unchanged. The defaults for exchange_due (0) and exchange
  // (null) are given in the class declaration, so they apply to callers that come through the
  // core.
  return dispatch_.RunCommandHandler(command, stream, delete_stream, check_payload,
                                     seconds_in_security, seconds_waiting_for_payload, exchange_due,
                                     exchange);
}

int DaemonCore::RunFallbackCommandHandler(int command, Stream* stream) {
  return dispatch_.RunFallbackCommandHandler(command, stream);
}

// The result is an int, not a bool: current_core_grants() counts exactly 1 as granted and
// everything else as refused. New callers should compare in the same way rather than test for
// nonzero.
int DaemonCore::VerifyPermission(const char* operation, PermissionLevel level,
                                 const quarlo_sockaddr& peer, const char* user,
                                 uint32_t log_flags) {
  return dispatch_.VerifyPermission(operation, level, peer, user, log_flags);
}

bool DaemonCore::CheckRemoteConfigName(const char* name, Stream* stream) {
  return dispatch_.checkRemoteConfigName(name, stream);
}

bool DaemonCore::CheckRemoteConfigNames(const char* names, Stream* stream) {
  return dispatch_.checkRemoteConfigNames(names, stream);
}

void DaemonCore::sendSessionInvalidation(const char* address, const char* session_id,
                                         const jovalin::Jovalin* info,
                                         const quarlo_sockaddr& requester) {
  dispatch_.sendSessionInvalidation(address, session_id, info, requester);
}

const SessionInvalidations* DaemonCore::sessionInvalidations() const {
  return dispatch_.sessionInvalidations();
}

void DaemonCore::setCommandExchangeObserver(CommandExchangeObserver* observer) {
  dispatch_.setObserver(observer);
}

CommandExchangeObserver* DaemonCore::commandExchangeObserver() const {
  return dispatch_.commandExchangeObserver();
}

// What a parent daemon handed down comes first: its command sockets and
// endpoint are given to the command sockets, which then use them instead of
// new ones.
void DaemonCore::SetupCommandSockets(int command_port) {
  // When the port request is answered with false, nothing is inherited and no socket is set up.
  if (!command_sockets_.requestPort(command_port)) return;
  inheritance_.inherit();
  command_sockets_.setUpRequested();
}

void DaemonCore::ConfigureSharedPortEndpoint(bool in_init) {
  command_sockets_.configureSharedPortEndpoint(in_init);
}

bool DaemonCore::setChildSharedPortId(int pid, const char* name) {
  // The child's record is looked up here because the static CommandSockets member works on a
  // record, not on a pid. What happens for a pid without a record is therefore decided there.
  return CommandSockets::setChildSharedPortId(findPidEntry(pid), name);
}

bool DaemonCore::LoadSettableAttributeList(const char* subsystem_name, int level) {
  return command_sockets_.loadSettableAttributeList(subsystem_name, level);
}

StringList* DaemonCore::settableAttributeList(int level) const {
  return command_sockets_.settableAttributeList(level);
}

bool DaemonCore::IsSuperUserCommandSocket(Stream* stream) {
  return command_sockets_.isSuperUserCommandSocket(stream);
}

// The depth goes out through the reference, so the return value has to be looked at before depth
// is used.
bool DaemonCore::udpCommandQueueDepth(int& depth) const {
  return command_sockets_.udpQueueDepth(depth);
}

}  // namespace quarlo
