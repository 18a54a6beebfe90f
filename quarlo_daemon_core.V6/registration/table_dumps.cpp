// The log dumps of the registration tables.
#include <cstdarg>
#include <string>
#include <vector>

#include "quarlo_daemon_core.V6/processes/reaper_table.h"
#include "quarlo_daemon_core.V6/registration/command_table.h"
#include "quarlo_daemon_core.V6/registration/socket_table.h"
#include "quarlo_daemon_core.V6/signals/signal_table.h"
#include "quarlo_daemon_core.V6/timers/timer_manager.h"
#include "quarlo_io/sockets/sock.h"
#include "quarlo_io/stream/stream.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/strings/MyString.h"

namespace quarlo {

namespace {

const char* or_null(const char* text) { return text ? text : "NULL"; }

std::string formatted(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string formatted(const char* format, ...) {
  va_list args;
  va_start(args, format);
  MyString text;
  text.vassignFormatted(format, args);
  va_end(args);
  return text.c_str();
}

void logHandlerTable(uint32_t flags, const char* indent, const char* title, const char* rule,
                     const std::vector<std::string>& rows) {
  dprintf(flags, "\n");
  dprintf(flags, "%s%s\n", indent, title);
  dprintf(flags, "%s%s\n", indent, rule);
  for (const std::string& row : rows) dprintf(flags, "%s%s\n", indent, row.c_str());
  dprintf(flags, "\n");
}

}  // namespace

void CommandTable::log(uint32_t flags, const char* indent) const {
  if (!dprintf_category_enabled(flags)) return;
  std::vector<std::string> rows;
  for (int i = 0; i < nCommand; ++i) {
    const CommandEntry& row = comTable[i];
    if (!row.handler && !row.handlercpp) continue;
    rows.push_back(formatted("%d: %s %s", row.num, or_null(row.command_descrip),
                             or_null(row.handler_descrip)));
  }
  logHandlerTable(flags, indent ? indent : "DaemonCore--> ", "Commands Registered",
                  "~~~~~~~~~~~~~~~~~~~", rows);
}

void ReaperTable::log(uint32_t flags, const char* indent) const {
  if (!dprintf_category_enabled(flags)) return;
  std::vector<std::string> rows;
  for (int i = 0; i < nReap; ++i) {
    const ReapEntry& row = reapTable[i];
    if (!row.handler && !row.handlercpp) continue;
    rows.push_back(
        formatted("%d: %s %s", row.num, or_null(row.reap_descrip), or_null(row.handler_descrip)));
  }
  logHandlerTable(flags, indent ? indent : "DaemonCore--> ", "Reapers Registered",
                  "~~~~~~~~~~~~~~~~~~~", rows);
}

void SignalTable::log(uint32_t flags, const char* indent) const {
  if (!dprintf_category_enabled(flags)) return;
  std::vector<std::string> rows;
  for (int i = 0; i < nSig; ++i) {
    const SignalEntry& row = sigTable[i];
    if (!row.handler && !row.handlercpp) continue;
    rows.push_back(formatted("%d: %s %s, Blocked:%d Pending:%d", row.num, or_null(row.sig_descrip),
                             or_null(row.handler_descrip), static_cast<int>(row.is_blocked),
                             static_cast<int>(row.is_pending)));
  }
  logHandlerTable(flags, indent ? indent : "DaemonCore--> ", "Signals Registered",
                  "~~~~~~~~~~~~~~~~~~", rows);
}

void SocketTable::log(uint32_t flags, const char* indent) const {
  if (!dprintf_category_enabled(flags)) return;
  std::vector<std::string> rows;
  for (int i = 0; i < nSock; ++i) {
    const SocketEntry& row = sockTable[i];
    if (!row.iosock) continue;
    Sock* sock = dynamic_cast<Sock*>(row.iosock);
    rows.push_back(formatted("%d: %d %s %s", i, sock ? sock->get_file_desc() : -1,
                             or_null(row.iosock_descrip), or_null(row.handler_descrip)));
  }
  logHandlerTable(flags, indent ? indent : "DaemonCore--> ", "Sockets Registered",
                  "~~~~~~~~~~~~~~~~~~~", rows);
}

}  // namespace quarlo
