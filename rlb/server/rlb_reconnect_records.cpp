// Reconnect records: every broker id given out, with its cookie and the
// target's IP, kept in memory and in the reconnect file so that a target can
// reclaim its id after its connection, or the server, was restarted.
//
// The file holds one line per record, "<peer IP> <id> <cookie>". Lines are
// appended as ids are given out; the whole file is rewritten only when the
// sweep prunes records, so that it holds exactly the records in memory.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "quarlo_daemon_core.V6/loop/daemon_core.h"
#include "quarlo_platform/clock/clock.h"
#include "quarlo_utils/addresses/quarlo_sinful.h"
#include "quarlo_utils/addresses/rlb_contact.h"
#include "quarlo_utils/errors/except.h"
#include "quarlo_utils/files/opening/safe_open.h"
#include "quarlo_utils/log_files/log_rotate.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/logging/repeated_line.h"
#include "quarlo_utils/settings/param_lookup.h"
#include "rlb/server/reconnect_file_lines.h"
#include "rlb/server/rlb_server.h"
#include "rlb/server/rlb_server_stats.h"

namespace quarlo {

namespace {

constexpr const char* kReconnectSuffix = ".rlb_reconnect";

// "<SPOOL>/<host with '-' for ':'>-<shared-port id, else port, else 0>.rlb_reconnect"
std::string default_reconnect_file_name(const char* spool, const char* own_address) {
  const Sinful address(own_address);
  std::string host = address.hostText() ? address.hostText() : "localhost";
  for (char& c : host) {
    if (c == ':') c = '-';
  }
  const char* id = address.getSharedPortID();
  if (!id) id = address.portText();
  if (!id) id = "0";
  return std::string(spool) + '/' + host + '-' + id + kReconnectSuffix;
}

}  // namespace

void RLBServer::nameReconnectFile() {
  closeReconnectFile();
  const std::string old_name = reconnect_file_name;
  std::string name;
  if (config_string_into("RLB_RECONNECT_FILE", name)) {
    if (name.find(kReconnectSuffix) == std::string::npos) name += kReconnectSuffix;
  } else {
    std::string spool_dir;
    const char* spool = config_string_into("SPOOL", spool_dir) ? spool_dir.c_str() : nullptr;
    ASSERT(spool);
    name = default_reconnect_file_name(spool, DaemonCore::current()->InfoCommandAddress(-1));
  }
  reconnect_file_name = name;
  if (name != old_name && !name.empty() && !old_name.empty()) {
    std::remove(name.c_str());
    std::rename(old_name.c_str(), name.c_str());
  }
  if (old_name.empty() && !name.empty() && m_reconnect_info.empty()) loadReconnectFile();
}

void RLBServer::AddReconnectInfo(std::unique_ptr<RLBReconnectRecord> record) {
  const uint32_t id = record->rlbid;
  auto [it, inserted] = m_reconnect_info.emplace(id, nullptr);
  if (!inserted) {
    dprintf(D_ALWAYS, "RLBServer::AddReconnectInfo(): Found stale reconnect entry!\n");
    reconnect_shares.remove(it->second->peer_ip, id);
  } else {
    RLBServerStats::moveGauge(rlb_server_stats.RLBEndpointsRegistered, 1);
  }
  reconnect_shares.add(record->peer_ip, id);
  it->second = std::move(record);
}

RLBReconnectRecord* RLBServer::findReconnectRecord(uint32_t id) const {
  const auto it = m_reconnect_info.find(id);
  return it == m_reconnect_info.end() ? nullptr : it->second.get();
}

void RLBServer::removeReconnectRecord(RLBReconnectRecord* record) {
  const auto it = m_reconnect_info.find(record->rlbid);
  ASSERT(it != m_reconnect_info.end() && it->second.get() == record);
  reconnect_shares.remove(record->peer_ip, record->rlbid);
  m_reconnect_info.erase(it);
  RLBServerStats::moveGauge(rlb_server_stats.RLBEndpointsRegistered, -1);
}

bool RLBServer::openReconnectFile(bool existing_only) {
  if (reconnect_fp) return true;
  if (reconnect_file_name.empty()) return false;
  const char* name = reconnect_file_name.c_str();
  if (!existing_only) reconnect_fp = safe_fcreate_exclusive(name, "w+", 0600);
  if (!reconnect_fp) reconnect_fp = safe_fopen_existing(name, "r+");
  if (reconnect_fp) return true;
  if (existing_only && errno == ENOENT) return false;
  EXCEPT("RLB: Failed to open %s: %s", name, std::strerror(errno));
}

void RLBServer::closeReconnectFile() {
  if (reconnect_fp) std::fclose(reconnect_fp);
  reconnect_fp = nullptr;
}

void RLBServer::loadReconnectFile() {
  if (!openReconnectFile(true)) return;
  std::rewind(reconnect_fp);
  const int64_t now = quarlo_platform::wall_clock_seconds();
  read_reconnect_file_lines(
      reconnect_fp, reconnect_file_name.c_str(), [&](const ReconnectFileLine& line) {
        if (line.id > next_rlbid) next_rlbid = line.id + 1;
        // The file is in the order ids were given out.
        if (!findReconnectRecord(line.id)) {
          makeRoomForReconnectRecord(line.peer_ip);
        }
        AddReconnectInfo(
            std::make_unique<RLBReconnectRecord>(line.id, line.cookie, line.peer_ip, now));
      });
  next_rlbid += 100;
  dprintf(D_ALWAYS, "RLB: loaded %d reconnect records from %s.\n",
          static_cast<int>(m_reconnect_info.size()), reconnect_file_name.c_str());
  // Records past the bounds are not kept in the file either.
  if (reconnect_lines_stale > 0) rewriteReconnectFile();
}

void RLBServer::makeRoomForReconnectRecord(const std::string& peer_ip) {
  // A connected target's record stays: the target bounds hold those.
  reconnect_shares.makeRoom(
      peer_ip, static_cast<size_t>(most_reconnect_records_per_peer),
      static_cast<size_t>(most_reconnect_records), [this](uint32_t id) { return !findTarget(id); },
      [this](uint32_t id) { dropReconnectRecord(id); });
}

void RLBServer::dropReconnectRecord(uint32_t id) {
  RLBReconnectRecord* record = findReconnectRecord(id);
  ASSERT(record);
  dprintf_repeated(record_drop_line, D_ALWAYS,
                   "RLB: too many reconnect records (RLB_MAX_RECONNECT_RECORDS_PER_PEER %d, "
                   "RLB_MAX_RECONNECT_RECORDS %d): dropped the oldest of a target not "
                   "connected, of the busiest peers: %s with rlbid %lu.\n",
                   static_cast<int>(most_reconnect_records_per_peer),
                   static_cast<int>(most_reconnect_records), record->peer_ip,
                   static_cast<unsigned long>(id));
  removeReconnectRecord(record);
  ++reconnect_lines_stale;
}

void RLBServer::rewriteReconnectFileWhenStale() {
  // Rewritten once it holds as many dropped lines as live ones: the file
  // stays within twice the records, and a rewrite costs a line per drop.
  if (reconnect_lines_stale > m_reconnect_info.size()) rewriteReconnectFile();
}

bool RLBServer::appendReconnectRecord(const RLBReconnectRecord& record) {
  if (!openReconnectFile(false)) return false;
  if (std::fseek(reconnect_fp, 0, SEEK_END) != 0) {
    dprintf(D_ALWAYS, "RLB: failed to seek to end of %s: %s\n", reconnect_file_name.c_str(),
            std::strerror(errno));
    return false;
  }
  // Flushed at once: a broker that dies before its next sweep must still
  // know every id it gave out when it comes back.
  if (std::fprintf(reconnect_fp, "%s %s %s\n", record.peer_ip, format_rlb_id(record.rlbid).c_str(),
                   format_rlb_id(record.cookie).c_str()) < 0 ||
      std::fflush(reconnect_fp) != 0) {
    dprintf(D_ALWAYS, "RLB: failed to write reconnect info in %s: %s\n",
            reconnect_file_name.c_str(), std::strerror(errno));
    return false;
  }
  return true;
}

void RLBServer::rewriteReconnectFile() {
  if (reconnect_file_name.empty()) return;
  closeReconnectFile();
  if (m_reconnect_info.empty()) {
    std::remove(reconnect_file_name.c_str());
    return;
  }
  const std::string name = reconnect_file_name;
  reconnect_file_name = name + ".new";
  // What an aborted rewrite left behind must not come back at the next
  // load: the file holds exactly the records in memory.
  std::remove(reconnect_file_name.c_str());
  bool written = true;
  for (const auto& [id, record] : m_reconnect_info) {
    if (!appendReconnectRecord(*record)) {
      written = false;
      break;
    }
  }
  // A write the stream buffered shows its failure when the file closes.
  if (reconnect_fp && std::fclose(reconnect_fp) != 0) written = false;
  reconnect_fp = nullptr;
  const std::string new_name = reconnect_file_name;
  reconnect_file_name = name;
  if (!written) {
    dprintf(D_ALWAYS, "RLB: aborting rewriting of %s\n", name.c_str());
    return;
  }
  if (rotate_file(new_name.c_str(), name.c_str()) != 0) {
    dprintf(D_ALWAYS, "RLB: failed to rotate rewritten %s\n", new_name.c_str());
    return;
  }
  reconnect_lines_stale = 0;
}

void RLBServer::sweepReconnectRecords() {
  if (reconnect_fp) std::fflush(reconnect_fp);
  const int64_t now = quarlo_platform::wall_clock_seconds();
  if (now < last_sweep + sweep_interval) return;
  last_sweep = now;
  for (const auto& [id, target] : m_targets) {
    RLBReconnectRecord* reconnect_info = findReconnectRecord(id);
    ASSERT(reconnect_info);
    reconnect_info->last_alive = now;
  }
  unsigned long pruned = 0;
  for (auto it = m_reconnect_info.begin(); it != m_reconnect_info.end();) {
    RLBReconnectRecord* record = (it++)->second.get();
    if (now - record->last_alive > 2 * static_cast<int64_t>(sweep_interval)) {
      removeReconnectRecord(record);
      ++pruned;
    }
  }
  if (pruned == 0) return;
  dprintf(D_ALWAYS, "RLB: pruning %lu expired reconnect records.\n", pruned);
  rewriteReconnectFile();
}

}  // namespace quarlo
