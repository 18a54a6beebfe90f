/*
 * Gives the interface's members plain defaults that do nothing or report failure, so an
 * implementation can override just a part of them. The free functions and ScopedRuntimeProbe go
 * through the daemonCore pointer, test it at each use and fall back to null, false or no action.
 * The defaults keep no state.
 */
#include "quarlo_utils/daemon_core/daemon_core_interface.h"

#include "quarlo_platform/clock/clock.h"

namespace quarlo {

DaemonCoreInterface* daemonCore = nullptr;

Service::~Service() = default;

DaemonCoreInterface::~DaemonCoreInterface() = default;

const char* DaemonCoreInterface::InfoCommandAddress(int) { return nullptr; }

int DaemonCoreInterface::Schedule_PeriodicServiceTimer(unsigned, unsigned, ServiceTimerHandler,
                                                       const char*, Service*) {
  return -1;
}
int DaemonCoreInterface::Schedule_ServiceTimer(unsigned, ServiceTimerHandler, const char*,
                                               Service*) {
  return -1;
}
int DaemonCoreInterface::Schedule_Timer(unsigned, TimerHandler, const char*) { return -1; }
int DaemonCoreInterface::Unschedule_Timer(int) { return -1; }
bool DaemonCoreInterface::Register_HandlerData(void*) { return false; }
void* DaemonCoreInterface::Get_HandlerData() { return nullptr; }
void DaemonCoreInterface::CallSocketHandler(Stream*, bool) {}
bool DaemonCoreInterface::FdSafetyLimitExceeded(int, MyString*, int) { return false; }
int DaemonCoreInterface::HandleReqAndRelease(Stream*) { return -1; }
int DaemonCoreInterface::queuePumpWork(PumpWorkCallback, void*, void*) { return -1; }
// Fills all four outputs without testing the pointers, so a caller has to pass valid ones even
// when it wants just the result.
bool DaemonCoreInterface::AsyncInfo_Wake_up_select(Stream** read_stream, int* read_fd,
                                                   Stream** write_stream, int* write_fd) {
  *read_stream = *write_stream = nullptr;
  *read_fd = *write_fd = -1;
  return false;
}
int DaemonCoreInterface::probeWakeSocket(Stream** read_stream, int* read_fd, Stream** write_stream,
                                         int* write_fd, MyString&) {
  // A virtual call: an implementation that overrides AsyncInfo_Wake_up_select alone gets its ends
  // reported here, while the result stays 0 and the report is left untouched.
  AsyncInfo_Wake_up_select(read_stream, read_fd, write_stream, write_fd);
  return 0;
}
void DaemonCoreInterface::ContactInfoChanged() {}
// Reaper ids and pids use 0 as the failure value, unlike the timer and socket registrations, whose
// failure is -1.
int DaemonCoreInterface::Register_ServiceReaperHandler(const char*, ServiceReaperHandler,
                                                       const char*, Service*) {
  return 0;
}
int DaemonCoreInterface::Cancel_Reaper(int) { return 0; }
int DaemonCoreInterface::Create_Process(const char*, const std::vector<std::string>&, priv_state,
                                        int, bool, const std::vector<std::string>&, const int[3]) {
  return 0;
}
bool DaemonCoreInterface::Send_Signal(int, int) { return false; }
bool DaemonCoreInterface::Shutdown_Graceful(int) { return false; }
bool DaemonCoreInterface::Create_Pipe(int[2], bool, bool, bool, bool, unsigned) { return false; }
int DaemonCoreInterface::Read_Pipe(int, void*, int) { return -1; }
bool DaemonCoreInterface::Close_Pipe(int) { return false; }
int DaemonCoreInterface::Register_Socket(Stream*, const char*, SocketHandler, const char*, Service*,
                                         int, int, void**) {
  return -1;
}
int DaemonCoreInterface::Cancel_Socket(Stream*, void*) { return -1; }
bool DaemonCoreInterface::waitForWholeMessages(Stream*) { return false; }
bool DaemonCoreInterface::copyCookie(int&, unsigned char*&) { return false; }
void DaemonCoreInterface::AddRuntimeSample(const char*, int, double) {}

// Keeps the name pointer, not a copy, so the text has to outlive the block being timed; a string
// literal does. The clock is read even without a daemon core.
ScopedRuntimeProbe::ScopedRuntimeProbe(const char* name, int flags)
    : name_(name), flags_(flags), start_ns_(quarlo_platform::monotonic_nanoseconds()) {}

ScopedRuntimeProbe::~ScopedRuntimeProbe() {
  // Tested at the end of the block, so a daemon core installed meanwhile receives the sample. The
  // nanoseconds are divided as a double: 1500000000 becomes 1.5 seconds.
  if (daemonCore) {
    daemonCore->AddRuntimeSample(name_, flags_,
                                 (quarlo_platform::monotonic_nanoseconds() - start_ns_) / 1e9);
  }
}

const char* dc_own_command_address() {
  return daemonCore ? daemonCore->InfoCommandAddress(-1) : nullptr;
}

// Without a daemon core both outputs keep the caller's values, so the result must be checked
// before they are read.
bool dc_copy_cookie(int& length, unsigned char*& bytes) {
  return daemonCore ? daemonCore->copyCookie(length, bytes) : false;
}

}  // namespace quarlo
