// The process entry of every daemon: daemon_main parses the daemon options,
// loads the configuration, sets up the log and the working directory, makes
// the one DaemonCore, writes the pid and address files, opens the command
// sockets, registers the standard signals, timers and commands, calls the
// program's initialisation hook and runs the loop for good. Beside it: the
// daemon-wide reconfiguration, the one regular way out (daemon_exit) and the
// files a running daemon keeps (pid file, address files).
//
// The program supplies its hooks before it calls daemon_main; the four
// required ones missing is a programmer error that ends the process.
#pragma once

#include <cstdint>
#include <string>

namespace quarlo {

// ---- hooks the program sets before daemon_main -----------------------------------
// Called last, with the arguments left after the daemon options.
extern void (*dc_main_init)(int argc, char** argv);
// Called at the end of every daemon_reconfig.
extern void (*dc_main_config)();
// Called by the shutdown handlers.
extern void (*dc_main_shutdown_fast)();
extern void (*dc_main_shutdown_graceful)();
// Optional: before any check, with the whole command line; and after the
// wake-up pair is connected, before the pid file.
extern void (*dc_main_before_init)(int argc, char** argv);
extern void (*dc_main_before_command_sockets)();

// What the start-up decided, for the rest of the process.
struct DaemonMainState {
  int argc = 0;
  char** argv = nullptr;        // a copy, null-terminated
  std::string myName;           // last path component of argv[0]
  std::string pidFile;          // "-pidfile"; empty for none
  std::string addressFiles[2];  // the address file and the super-user one
  std::string logAppend;        // "-append"
  std::string logDir;           // "-log"
  int runForMinutes = 0;
  int64_t runForDeadline = 0;
  int64_t startTime = 0;
  int foreground = 1;
  bool logToTerminal = false;
  bool dynamicDirs = false;
  bool authInitWanted = true;
  bool coreInitWanted = true;
  std::string coreDir;       // LOG, once the daemon changed into it
  std::string coreFileName;  // CORE_FILE_NAME
  // Set once daemon_main runs, when it asks the daemon core to tell it of
  // changed addresses (the command-socket set-up, a new contact address),
  // which it answers by writing the address files.
  bool started = false;
  // Set once the start is over and the loop runs: from then on an address
  // file another daemon holds is left alone without ending this one.
  bool serving = false;
};
DaemonMainState& daemon_main_state();

// Never return.
[[noreturn]] void daemon_main(int argc, char** argv);
[[noreturn]] void daemon_exit(int status, const char* shutdown_program = nullptr);

// The daemon-wide reconfiguration (the reconfiguration command, SIGHUP).
void daemon_reconfig();

// (Re)writes both address files: three lines (address, version stamp,
// platform stamp) through "<name>.new" and a rename. A file whose address
// is not known yet is not written at all.
void write_address_files();
// "%lu\n" of the pid into the pid file, when there is one.
void write_pid_file();
// Removes the pid file once, when it is still the one this daemon wrote.
void remove_pid_file();
// Removes the pid file, the address files and the daemon record file, each
// once: a second call finds nothing left to remove. A pid or address file
// is removed only while it is the one this daemon wrote (the same file,
// holding what it wrote): another daemon's at the name stays.
void remove_daemon_files();
// Has remove_daemon_files run at every later exit of this process (exit,
// a fatal error, an abort on a fatal error), not only at daemon_exit.
void remove_daemon_files_at_any_exit();
void remove_daemon_record_file();

// Whether the options ask to run detached from the console, without acting
// on them.
bool dc_args_is_background(int argc, char** argv);
// Sets the run mode (foreground is not background); the previous
// background setting.
bool dc_set_background(bool background);
void dc_skip_auth_init();
void dc_skip_core_init();

// The standard timers' handlers.
void dc_touch_log_file();
void dc_touch_lock_files();
void check_session_cache();

// The crash-report set-up: CREATE_CORE_FILES turns the reporter on or off.
void install_core_handling();
// Changes into LOG and points the crash report there.
void prepare_log_directory();
void install_out_of_memory_handler();
[[noreturn]] void out_of_memory_handler();

// Creates path as a directory when it does not exist; a failure, or a
// path that is something else, ends the process with status 1.
void ensure_directory(const char* path);

}  // namespace quarlo
