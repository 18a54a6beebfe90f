// The daemon core's named members that forward to the room objects of
// signals/, processes/, pipes/, inheritance/ and address/: each one line.
#include "jovalin/expressions/jovalin.h"
#include "quarlo_daemon_core.V6/loop/daemon_core.h"

namespace quarlo {

// Gives callers one object to talk to while the work and the state stay in the member objects
// behind it. Signals are split between a table that registers and handles them and a delivery
// object that sends them; reapers, pipes, child processes and addresses each go to their own
// member. Arguments are not checked here and results come back unchanged, so preconditions and
// failure values are set by the member that is called. What this layer does add is the choice
// between plain and Service handlers, made by filling one handler slot and setting a flag.
int DaemonCore::Register_Signal(int signal_number, const char* signal_description,
                                SignalHandler handler, const char* handler_description) {
  return signals_.registerSignal(signal_number, signal_description, handler, nullptr,
                                 handler_description, nullptr, false);
}
// The mirror of the plain overload: the member handler goes in the second slot, with its service
// object, and the final true tells the table which slot is filled. Slot and flag have to change
// together, or the table would be pointed at a null handler.
int DaemonCore::Register_Signal(int signal_number, const char* signal_description,
                                SignalHandlercpp handler, const char* handler_description,
                                Service* service) {
  return signals_.registerSignal(signal_number, signal_description, nullptr, handler,
                                 handler_description, service, true);
}
// Goes to the signal table, whereas HandleSigCommand, which takes its input from a stream, goes to
// the delivery object.
int DaemonCore::HandleSig(int operation, int signal_number) {
  return signals_.handle(operation, signal_number);
}
int DaemonCore::HandleSigCommand(int command, Stream* stream) {
  return delivery_.handleSigCommand(command, stream);
}
void DaemonCore::LogSignalTable(uint32_t flags, const char* indent) { signals_.log(flags, indent); }
// Returns nothing, so a caller can't learn the outcome from the call itself; the overload taking a
// pid returns a bool.
void DaemonCore::Send_Signal(const classy_counted_ptr<DCSignalMsg>& msg, bool nonblocking) {
  delivery_.send(msg, nonblocking);
}
bool DaemonCore::Send_Signal(int pid, int signal_number) {
  return delivery_.send(pid, signal_number);
}
// The second argument is ignored: passing true or false makes the same call.
bool DaemonCore::Shutdown_Fast(int pid, bool) { return delivery_.shutdownFast(pid); }
void DaemonCore::LogReaperTable(uint32_t flags, const char* indent) { reapers_.log(flags, indent); }
// The general form, which passes the caller's id, both handler slots and the flag straight
// through. The caller must therefore keep is_cpp in step with the handler it fills in; the two
// registration methods below do that themselves and pass -1 as the id.
int DaemonCore::Register_ReaperEntry(int id, const char* reaper_description, ReaperHandler handler,
                                     ServiceReaperHandler handlercpp,
                                     const char* handler_description, Service* service,
                                     bool is_cpp) {
  return reapers_.registerEntry(id, reaper_description, handler, handlercpp, handler_description,
                                service, is_cpp);
}
int DaemonCore::Register_FunctionReaperHandler(const char* reaper_description,
                                               ReaperHandler handler,
                                               const char* handler_description) {
  return reapers_.registerEntry(-1, reaper_description, handler, nullptr, handler_description,
                                nullptr, false);
}
// Counterpart of Register_FunctionReaperHandler for a member function: it fills the second handler
// slot, passes the service and sets the flag to true. The service is passed as a bare pointer, so
// nothing here keeps that object alive.
int DaemonCore::Register_ServiceReaperHandler(const char* reaper_description,
                                              ServiceReaperHandler handler,
                                              const char* handler_description, Service* service) {
  return reapers_.registerEntry(-1, reaper_description, nullptr, handler, handler_description,
                                service, true);
}
void DaemonCore::Invoke_Reaper(int reaper_id, const char* what_exited, int pid, int exit_status) {
  reapers_.invoke(reaper_id, what_exited, pid, exit_status);
}
int DaemonCore::Create_Thread(ThreadStartFunc start, void* arg, Stream* sock, int reaper_id) {
  return launcher_.createThread(start, arg, sock, reaper_id);
}
// Login, group, cgroup and glexec_proxy are all plain C strings in a row, so the compiler won't
// notice two of them swapped. Keep their order the same here and in the launcher.
bool DaemonCore::Register_Family(int child_pid, int watcher_pid, int max_snapshot_interval,
                                 const PidEnvID* penvid, const char* login, const char* group,
                                 const char* cgroup, const char* glexec_proxy) {
  return launcher_.registerFamily(child_pid, watcher_pid, max_snapshot_interval, penvid, login,
                                  group, cgroup, glexec_proxy);
}
void DaemonCore::setAddressForChildren(const std::string& address) {
  launcher_.setAddressForChildren(address);
}
int DaemonCore::HandleProcessExit(int pid, int exit_status) {
  return launcher_.handleProcessExit(pid, exit_status);
}
int DaemonCore::Child_Alive_Status(int pid, bool* not_responding) const {
  return launcher_.childAliveStatus(pid, not_responding);
}
bool DaemonCore::Family_Service_Quit(ProcFamilyQuitNotification notify, void* data) {
  return launcher_.familyServiceQuit(notify, data);
}
bool DaemonCore::Family_Usage(int pid, FamilyUsage& usage, bool full) {
  return launcher_.familyUsage(pid, usage, full);
}
bool DaemonCore::Family_Signal(int pid, int signal_number) {
  return launcher_.familySignal(pid, signal_number);
}
// The array parameter is really a pointer, so its size of 2 isn't enforced; the caller must supply
// room for two ints. This differs from Create_Named_Pipe just in leaving out the name, so a change
// to the shared arguments belongs in both.
bool DaemonCore::Create_Pipe(int ends[2], bool can_register_read, bool can_register_write,
                             bool nonblocking_read, bool nonblocking_write, unsigned pipe_size) {
  return pipes_.create(ends, can_register_read, can_register_write, nonblocking_read,
                       nonblocking_write, pipe_size);
}
bool DaemonCore::Create_Named_Pipe(int ends[2], bool can_register_read, bool can_register_write,
                                   bool nonblocking_read, bool nonblocking_write,
                                   unsigned pipe_size, const char* pipe_name) {
  return pipes_.create(ends, can_register_read, can_register_write, nonblocking_read,
                       nonblocking_write, pipe_size, pipe_name);
}
int DaemonCore::Register_Pipe(int pipe_end, const char* pipe_description, PipeHandler handler,
                              const char* handler_description, int handler_type, int permission) {
  return pipes_.registerPipe(pipe_end, pipe_description, handler, nullptr, handler_description,
                             nullptr, handler_type, permission, false);
}
// The service comes before handler_type and permission, so those two sit one place later than in
// the plain overload. Both are ints, and swapping them would still compile.
int DaemonCore::Register_Pipe(int pipe_end, const char* pipe_description, PipeHandlercpp handler,
                              const char* handler_description, Service* service, int handler_type,
                              int permission) {
  return pipes_.registerPipe(pipe_end, pipe_description, nullptr, handler, handler_description,
                             service, handler_type, permission, true);
}
// The length travels apart from the buffer, so the caller must make sure that the buffer holds at
// least that many bytes.
int DaemonCore::Read_Pipe(int pipe_end, void* buffer, int length) {
  return pipes_.read(pipe_end, buffer, length);
}
int DaemonCore::Write_Pipe(int pipe_end, const void* buffer, int length) {
  return pipes_.write(pipe_end, buffer, length);
}
// The size is a signed int here but unsigned in the two create methods, so take care when passing
// one value to both.
int DaemonCore::AdoptInheritedPipe(int descriptor, bool is_write, bool overlapped, bool nonblocking,
                                   int pipe_size) {
  return pipes_.adoptInherited(descriptor, is_write, overlapped, nonblocking, pipe_size);
}
bool DaemonCore::PipeEndTable_Lookup(int index, PipeEnd** end) const {
  return pipes_.lookupEnd(index, end);
}
// Returns a pointer to the string rather than a copy, so the caller doesn't own it and must not
// delete it.
const std::string* DaemonCore::Collected_Std_Output(int pid, int index) const {
  return launcher_.collectedStdOutput(pid, index);
}
// No copy is made at this level; a caller that needs the text after this object is gone must take
// its own.
const std::string& DaemonCore::familySessionKeyText() const {
  return inheritance_.familySessionKey();
}
const char* DaemonCore::OwnCommandAddress(bool want_private) {
  return address_.ownCommandAddress(want_private);
}
// The record is taken by non-const reference, so the address object can change the caller's own
// record. WriteDaemonRecordFile takes it as const.
void DaemonCore::publishDaemonAttributes(jovalin::Jovalin& record) {
  address_.publishDaemonAttributes(record);
}
void DaemonCore::WriteDaemonRecordFile(const jovalin::Jovalin& record, const char* file_name) {
  address_.writeDaemonRecordFile(record, file_name);
}
void DaemonCore::checkShutdownExpressions(jovalin::Jovalin& record) {
  address_.checkShutdownExpressions(record);
}
bool DaemonCore::evaluateShutdownExpression(jovalin::Jovalin& record, const char* knob,
                                            const char* attribute, const char* reason) {
  return address_.evaluateShutdownExpression(record, knob, attribute, reason);
}
// Two adjacent bools are easy to swap unnoticed: (true, false) means fast without keep_restart.
void DaemonCore::beginDaemonShutdown(bool fast, bool keep_restart) {
  address_.beginDaemonShutdown(fast, keep_restart);
}
// Both records are passed as raw pointers and stay in the caller's hands as far as this layer
// goes, which matters when nonblocking is true. Identity and authz_name share a type, so their
// order must match the address object's.
int DaemonCore::UpdateCollectors(int command, jovalin::Jovalin* ad1, jovalin::Jovalin* ad2,
                                 bool nonblocking, UpdateTokenRequester* requester,
                                 const std::string& identity, const std::string& authz_name) {
  return address_.updateCollectors(command, ad1, ad2, nonblocking, requester, identity, authz_name);
}

}  // namespace quarlo
