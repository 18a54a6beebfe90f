// Handing out log and history files (DC_FETCH_LOG) and purging the per-job
// history directory (DC_PURGE_LOG, and DC_FETCH_LOG of the purge type).
// A file travels as its 64-bit size and its bytes.
#include <cstdint>
#include <string>

#include "quarlo_daemon_client/commands/command_table.h"
#include "quarlo_daemon_core.V6/administration/admin_commands.h"
#include "quarlo_daemon_core.V6/administration/admin_replies.h"
#include "quarlo_daemon_core.V6/administration/admin_request_texts.h"
#include "quarlo_io/tcp/reli_sock.h"
#include "quarlo_platform/files/files.h"
#include "quarlo_utils/files/directories/directory.h"
#include "quarlo_utils/files/directories/historyFileFinder.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/settings/param_lookup.h"

namespace quarlo {

namespace {

// These numbers arrive from the client as the request's type, so an existing value cannot change
// without breaking the clients that send it.
enum FetchLogType { kPlainLog = 0, kHistory = 1, kHistoryDirectory = 2, kHistoryPurge = 3 };

constexpr char kPerJobHistoryDir[] = "STARTD.PER_JOB_HISTORY_DIR";

// Sends the open file (size, then bytes) and closes it; false when not all
// of it went out.
bool send_open_file(Stream* stream, int fd) {
  // Only a ReliSock can carry a file. On another kind of stream the cast gives null and nothing is
  // sent, but the descriptor is closed all the same, so the caller must not use or close it
  // afterwards.
  auto* sock = dynamic_cast<ReliSock*>(stream);
  int64_t size = 0;
  const bool sent = sock && sock->put_file(size, fd) >= 0;
  quarlo_platform::close_descriptor(fd);
  return sent;
}

// The reply starts with a code: 1 when the setting is unknown, 2 when the file cannot be opened, 0
// when the file follows.
int fetch_plain_log(Stream* stream, const std::string& request_name) {
  const FetchLogName log = fetch_log_name(request_name);
  // The peer names the log: any setting, with a row or not, is looked up.
  OwnedCString value(config_string_any(log.parameter.c_str()));
  const std::string path = value ? value.get() : "";
  if (!value) {
    dprintf(D_ALWAYS, "DaemonCore: handle_fetch_log: no parameter named %s\n",
            log.parameter.c_str());
    send_reply_code(stream, 1, "DaemonCore: handle_fetch_log: and the remote side hung up\n");
    return 0;
  }
  // The extension comes from the peer and becomes part of a path, so it is checked before it is
  // appended. A path of /var/log/SomeLog with the extension .old would open /var/log/SomeLog.old.
  if (!fetch_log_extension_is_safe(log.extension)) {
    dprintf(D_ALWAYS,
            "DaemonCore: handle_fetch_log: invalid file extension specified by user: ext=%s, "
            "filename=%s\n",
            log.extension.c_str(), path.c_str());
    return 0;
  }
  const std::string full_path = path + log.extension;
  // Only regular files are sent: the open cannot block on a FIFO.
  const int fd = quarlo_platform::open_regular_file_to_read(full_path.c_str());
  if (fd < 0) {
    dprintf(D_ALWAYS, "DaemonCore: handle_fetch_log: can't open file %s\n", full_path.c_str());
    send_reply_code(stream, 2, "DaemonCore: handle_fetch_log: and the remote side hung up\n");
    return 0;
  }
  // The file is opened before this code goes out, because 0 promises that a file follows. If the
  // send fails, the descriptor still belongs to this function and must be closed here.
  if (!send_reply_int(stream, 0,
                      "DaemonCore: handle_fetch_log: client hung up before we could send result "
                      "back\n")) {
    quarlo_platform::close_descriptor(fd);
    return 0;
  }
  const bool sent = send_open_file(stream, fd);
  stream->end_of_message();
  if (!sent) {
    dprintf(D_ALWAYS, "DaemonCore: handle_fetch_log: couldn't send all data!\n");
    return 0;
  }
  return 1;
}

// Sends code 0 and then the history files one after another, without names or a count; the end of
// the message marks the last. Code 3 means that no list could be obtained.
int fetch_history(Stream* stream, const std::string& request_name) {
  const char* parameter = fetch_log_history_parameter(request_name);
  int count = 0;
  // setting: <SUBSYS>_LOG
  char** files = list_history_files(parameter, &count);
  if (!files) {
    dprintf(D_ALWAYS, "DaemonCore: handle_fetch_log_history: no parameter named %s\n", parameter);
    send_reply_code(stream, 3, "DaemonCore: handle_fetch_log: and the remote side hung up\n");
    return 0;
  }
  if (!send_reply_int(stream, 0,
                      "DaemonCore: handle_fetch_log_history: client hung up before we could send "
                      "result back\n")) {
    release_history_file_list(files);
    return 0;
  }
  auto* sock = dynamic_cast<ReliSock*>(stream);
  // The list ends with a null pointer. It belongs to this function and is released on each path
  // once it has been obtained.
  for (char** file = files; *file && sock; ++file) {
    int64_t size = 0;
    sock->put_file(size, *file);
  }
  release_history_file_list(files);
  stream->end_of_message();
  return 1;
}

// Each file is announced by the code 1 and its name, followed by its size and bytes; the code 0
// ends the list. Two files therefore travel as 1, name, file, 1, name, file, 0.
int fetch_history_directory(Stream* stream) {
  std::string directory;
  // setting: PER_JOB_HISTORY_DIR
  if (!config_string_into(kPerJobHistoryDir, directory)) {
    dprintf(D_ALWAYS, "DaemonCore: handle_fetch_log_history_dir: no parameter named PER_JOB\n");
    send_reply_code(stream, 3,
                    "DaemonCore: handle_fetch_log_history_dir: and the remote side hung up\n");
    return 0;
  }
  Directory entries(directory.c_str());
  while (const char* entry = entries.Next()) {
    // An entry that is not a readable regular file is skipped whole: the
    // client waits for a size after every name it gets.
    const std::string path = directory + "/" + entry;
    // The open comes before the announcement, so a file that vanished or cannot be read is left
    // out before the client has been told of it.
    const int fd = quarlo_platform::open_regular_file_to_read(path.c_str());
    if (fd < 0) continue;
    if (!send_reply_int(stream, 1, "fetch_log_history_dir: client disconnected\n") ||
        !send_reply_text(stream, entry, "fetch_log_history_dir: client disconnected\n")) {
      // send_open_file, which would close the descriptor, has not been reached on this path.
      quarlo_platform::close_descriptor(fd);
      return 0;
    }
    send_open_file(stream, fd);
  }
  send_reply_code(stream, 0,
                  "DaemonCore: handle_fetch_log_history_dir: client hung up before we could send "
                  "result back\n");
  return 0;
}

}  // namespace

int handle_fetch_log(int command, Stream* stream) {
  // This must come before any read: a DC_PURGE_LOG request has no type and name, and its first
  // item is the cutoff that the purge handler reads itself.
  if (command == DC_PURGE_LOG) return handle_fetch_log_history_purge(command, stream);
  int type = -1;
  std::string name;
  stream->decode();
  if (!stream->code(type) || !stream->code(name) || !stream->end_of_message()) {
    dprintf(D_ALWAYS, "DaemonCore: handle_fetch_log: can't read log request\n");
    return 0;
  }
  // The type, the name and the end of their message are already consumed, so the purge handler
  // reads the cutoff from the next message. The stream therefore stays in decode mode until after
  // this test.
  if (type == kHistoryPurge) return handle_fetch_log_history_purge(command, stream);
  stream->encode();
  switch (type) {
    case kPlainLog: return fetch_plain_log(stream, name);
    case kHistory: return fetch_history(stream, name);
    case kHistoryDirectory: return fetch_history_directory(stream);
    default: break;
  }
  dprintf(D_ALWAYS, "DaemonCore: handle_fetch_log: I don't know about log type %d!\n", type);
  send_reply_code(stream, 3, "DaemonCore: handle_fetch_log: and the remote side hung up\n");
  return 0;
}

// Removes the entries last modified before the cutoff the client sends. The reply is 1 after the
// directory was gone through and 0 when no directory is configured.
int handle_fetch_log_history_purge(int, Stream* stream) {
  int64_t cutoff = 0;
  stream->decode();
  if (!stream->code(cutoff)) {
    dprintf(D_ALWAYS, "fetch_log_history_purge: client disconnect\n");
    // An unreadable cutoff becomes 0, the start of the epoch, so that no file with an ordinary
    // modification time counts as older.
    cutoff = 0;
  }
  stream->end_of_message();
  stream->encode();
  std::string directory;
  // setting: PER_JOB_HISTORY_DIR
  if (!config_string_into(kPerJobHistoryDir, directory)) {
    dprintf(D_ALWAYS, "DaemonCore: handle_fetch_log_history_dir: no parameter named PER_JOB\n");
    send_reply_code(stream, 0,
                    "DaemonCore: handle_fetch_log_history_dir: and the remote side hung up\n");
    return 0;
  }
  Directory entries(directory.c_str());
  while (entries.Next()) {
    // The comparison is strict: with a cutoff of 1000, a file modified at 999 is removed and one
    // modified at 1000 stays. Both calls refer to the entry that the last Next reached.
    if (entries.GetModifyTime() < cutoff) entries.RemoveCurrent();
  }
  send_reply_code(stream, 1,
                  "DaemonCore: handle_fetch_log_history_purge: client hung up before we could "
                  "send result back\n");
  return 0;
}

}  // namespace quarlo
