// RLBServer: the connection broker's server, run inside a daemon that
// accepts connections.
//
// Target daemons that cannot be reached from outside register (RLB_REGISTER)
// and keep their registration connection open; each gets a broker id and a
// reconnect cookie. Clients ask for a reversed connection to a target by its
// id (RLB_REQUEST); the server forwards the request on the target's kept
// connection, and relays the target's result to the client. The reconnect
// records remember every id given out, with its cookie and the target's IP,
// also across restarts through the reconnect file, so that a target can
// reclaim its id.
//
// Everything runs on the daemon core's main thread: two command handlers,
// the socket handlers of kept connections and one time-slice timer. A
// target connection is registered with the daemon core only while results
// are pending on it; the polling timer reads the idle ones.
//
// The hosting daemon creates one server after its daemon core and command
// address exist, calls configure() at start-up and after every
// reconfiguration, and adds rlb_server_stats to its statistics pool.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "quarlo_utils/daemon_core/daemon_core_interface.h"
#include "quarlo_utils/logging/repeated_line.h"
#include "rlb/server/rlb_server_io.h"
#include "rlb/server/rlb_target_shares.h"

namespace quarlo {

class Sock;
class Stream;
struct RLBPendingRequest;

// One registration connection.
struct RLBTargetEntry {
  explicit RLBTargetEntry(Sock* connection);
  ~RLBTargetEntry();
  RLBTargetEntry(const RLBTargetEntry&) = delete;
  RLBTargetEntry& operator=(const RLBTargetEntry&) = delete;

  uint32_t getRLBID() const { return rlbid; }

  std::unique_ptr<Sock> connection;
  // The connection's peer IP text, under which the entry counts towards
  // its peer's bound while it is connected.
  std::string peer_ip;
  uint32_t rlbid = UINT32_MAX;  // unassigned
  int32_t pending_results = 0;
  bool socket_registered = false;
  // A record has begun to arrive and is waited for on the loop, under a
  // deadline on the connection.
  bool awaiting_record = false;
  // The target's pending requests (not owned); made with the first one and
  // dropped when it empties.
  std::unique_ptr<std::map<uint32_t, RLBPendingRequest*>> m_requests;
};

// One accepted request, waiting for its target's result.
struct RLBPendingRequest {
  RLBPendingRequest(Sock* client, uint32_t target, const std::string& return_address,
                    const std::string& connect_id);
  ~RLBPendingRequest();
  RLBPendingRequest(const RLBPendingRequest&) = delete;
  RLBPendingRequest& operator=(const RLBPendingRequest&) = delete;

  std::unique_ptr<Sock> client_connection;
  uint32_t target_id;
  uint32_t request_id = UINT32_MAX;  // unassigned
  std::string return_address;
  std::string connect_id;
};

// What the server remembers of an id it gave out.
struct RLBReconnectRecord {
  RLBReconnectRecord(uint32_t id, uint32_t cookie, const char* peer_ip, int64_t last_alive);
  uint32_t getRLBID() const { return rlbid; }

  uint32_t rlbid;
  uint32_t cookie;
  int64_t last_alive;
  char peer_ip[48];  // at most 47 characters kept
};

class RLBServer : public Service {
 public:
  RLBServer();
  ~RLBServer() override;
  RLBServer(const RLBServer&) = delete;
  RLBServer& operator=(const RLBServer&) = delete;

  // Reads the configuration, names (and when new, loads) the reconnect
  // file, restarts the polling timer and registers the commands once.
  // Needs a daemon core with a command address.
  void configure();

  // Daemon-core handlers.
  int HandleRegistration(int command, Stream* stream);
  int HandleRequest(int command, Stream* stream);
  int HandleRequestDisconnect(Stream* stream);
  int HandleRequestResultsMsg(Stream* stream);
  // The socket handler of a command's connection whose record is still
  // arriving.
  int HandleRecordArrival(Stream* stream);
  void PollSockets();

  // ---- reconnect records and their file (rlb_reconnect_records.cpp) ----
  // Takes ownership; replaces a stale record of the same id.
  void AddReconnectInfo(std::unique_ptr<RLBReconnectRecord> record);
  RLBReconnectRecord* findReconnectRecord(uint32_t id) const;
  void removeReconnectRecord(RLBReconnectRecord* record);
  bool openReconnectFile(bool existing_only);
  void closeReconnectFile();
  void loadReconnectFile();
  bool appendReconnectRecord(const RLBReconnectRecord& record);
  void rewriteReconnectFile();
  void sweepReconnectRecords();
  // The bounds on reconnect records (RLB_MAX_RECONNECT_RECORDS_PER_PEER and
  // RLB_MAX_RECONNECT_RECORDS): before a record of peer_ip is added, the
  // oldest record without a connected target, of that peer or of the peer
  // holding the most, is dropped while a bound is reached. Written at most
  // once every kShedReportSeconds. The file keeps the dropped records' lines
  // until it holds more of them than live ones, then is rewritten.
  void makeRoomForReconnectRecord(const std::string& peer_ip);
  void dropReconnectRecord(uint32_t id);
  void rewriteReconnectFileWhenStale();

  // ---- what tests look at ----
  const std::string& brokerAddress() const { return broker_address; }
  const std::string& reconnectFileName() const { return reconnect_file_name; }
  uint32_t nextBrokerId() const { return next_rlbid; }
  size_t reconnectRecordCount() const { return m_reconnect_info.size(); }
  size_t targetCount() const { return m_targets.size(); }
  size_t requestCount() const { return m_requests.size(); }
  size_t arrivingRecordCount() const { return arriving.size(); }

  // The time-out of a record that has begun to arrive, seconds.
  static constexpr int kRecordTimeoutSeconds = 1;

 private:
  // configure's steps.
  void nameReconnectFile();
  void restartPollingTimer();
  void registerCommandHandlers();

  // Command records, read once whole (rlb_record_arrivals.cpp): the
  // handlers' common start, the wait on the loop for the rest, and what
  // each command does with its record.
  int takeCommandRecord(int command, Stream* stream);
  bool awaitCommandRecord(int command, Sock* sock);
  int takeArrivedRecord(int command, Sock* sock);
  int takeRegistration(Sock* sock);
  int takeRequest(Sock* sock);
  void dropArrivingRecords();

  // Targets (rlb_server_targets.cpp).
  void addTarget(RLBTargetEntry* entry);
  bool reconnectTarget(RLBTargetEntry* entry, uint32_t cookie);
  // The bounds on connected targets (RLB_MAX_TARGETS_PER_PEER and
  // RLB_MAX_TARGETS): before a target of peer_ip is connected, the oldest
  // target of that peer, or of the peer holding the most, is dropped while a
  // bound is reached. Reported at most once every kShedReportSeconds.
  void makeRoomForTarget(const std::string& peer_ip);
  void shedTarget(uint32_t id);
  // Every insertion into m_targets, counted in the target's share.
  void connectTarget(RLBTargetEntry* entry);
  static constexpr int64_t kShedReportSeconds = 10;
  void removeTarget(RLBTargetEntry* target);
  void answerHeartbeat(RLBTargetEntry* target);
  void readTargetRecord(RLBTargetEntry* target);
  // How far the target's next record has come; waits on the loop for the
  // rest of one that is arriving. One that did not come whole within its
  // time-out counts as failed.
  RecordArrival targetRecordArrival(RLBTargetEntry* target);
  void registerTargetSocket(RLBTargetEntry* target);
  void shrinkSocketBuffers(Sock* sock) const;

  // Requests (rlb_server_requests.cpp).
  void addRequest(RLBPendingRequest* request, RLBTargetEntry* target);
  void forwardRequest(RLBPendingRequest* request, RLBTargetEntry* target);
  void finishRequest(RLBPendingRequest* request, bool success, const char* text);
  void sendRequestReply(Sock* connection, bool success, const char* text, uint32_t request_id,
                        uint32_t target_id);
  void removeRequest(RLBPendingRequest* request);
  RLBTargetEntry* findTarget(uint32_t id) const;

  bool handlers_registered = false;
  std::map<uint32_t, std::unique_ptr<RLBTargetEntry>> m_targets;
  std::map<uint32_t, std::unique_ptr<RLBReconnectRecord>> m_reconnect_info;
  std::string broker_address;
  std::string reconnect_file_name;
  FILE* reconnect_fp = nullptr;
  int64_t last_sweep = 0;
  int32_t sweep_interval = 0;
  bool reconnect_allow_any_ip = false;
  uint32_t next_rlbid = 1;
  uint32_t next_request_id = 1;
  int32_t socket_read_buffer = 0;
  int32_t socket_write_buffer = 0;
  std::map<uint32_t, std::unique_ptr<RLBPendingRequest>> m_requests;
  int polling_timer = -1;
  int32_t most_targets = 0;
  int32_t most_targets_per_peer = 0;
  RLBTargetShares target_shares;
  uint64_t targets_shed = 0;  // since the last report
  int64_t last_shed_report = 0;
  int32_t most_reconnect_records = 0;
  int32_t most_reconnect_records_per_peer = 0;
  RLBTargetShares reconnect_shares;
  RepeatedLine record_drop_line{kShedReportSeconds * 1000};
  // Lines of the reconnect file whose records were dropped.
  size_t reconnect_lines_stale = 0;
  // Command connections whose record is still arriving (owned), with their
  // command.
  std::map<Stream*, int> arriving;
};

}  // namespace quarlo
