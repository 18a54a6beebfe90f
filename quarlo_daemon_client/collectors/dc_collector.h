// DCCollector: the handle on one collector through which a daemon
// publishes its records.
//
// Updates go over UDP or TCP as configuration chooses. A TCP connection
// that carried an update is kept and reused for the next one. Non-blocking
// updates wait in a queue while the connection is being made and are
// written, in order, over it once it is. Every update stamps the records
// with the daemon's start and reconfiguration times and the record's
// sequence number. Every outcome reaches the caller's completion function
// exactly once: an update dropped from the queue (a failed start, a failed
// write, or the handle going) gets it with failure.
//
// A process-wide schedule per collector address remembers failures, so
// that a collector which failed after t seconds is avoided for about 100 t
// seconds while another can serve.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "jovalin/expressions/jovalin.h"
#include "quarlo_daemon_client/collectors/ad_sequence_table.h"
#include "quarlo_daemon_client/handle/daemon.h"
#include "quarlo_utils/time/timeslice.h"

namespace quarlo {

class ReliSock;

enum CollectorUpdateType : int32_t {
  UPDATE_VIA_UDP = 0,
  UPDATE_VIA_TCP = 1,
  UPDATE_BY_CONFIG = 2,       // a collector: transport from configuration
  UPDATE_BY_CONFIG_VIEW = 3,  // a view collector: transport from configuration
};

class DCCollector;

// A non-blocking update waiting for its connection or its turn.
struct PendingUpdate {
  int command = 0;
  int socket_type = 0;                // Stream::reli_sock or Stream::safe_sock
  jovalin::Jovalin* first = nullptr;  // owned copies
  jovalin::Jovalin* second = nullptr;
  DCCollector* collector = nullptr;  // cleared when the handle goes
  StartCommandCallback callback = nullptr;
  void* data = nullptr;

  PendingUpdate(int cmd, int type, const jovalin::Jovalin* first_record,
                const jovalin::Jovalin* second_record, DCCollector* owner,
                StartCommandCallback callback_fn, void* callback_data);
  ~PendingUpdate();
  PendingUpdate(const PendingUpdate&) = delete;
  PendingUpdate& operator=(const PendingUpdate&) = delete;

  // Calls the completion function with failure, once.
  void fail(Sock* sock, const std::string& trust_domain, bool should_try_token);
  // The start's completion (the update is its data).
  static void connectDone(bool success, Sock* sock, ErrorStack* errstack,
                          const std::string& trust_domain, bool should_try_token, void* data);
};

// The avoidance schedule of a collector address, made on first use.
TimesliceSchedule& avoidance_schedule_for(const std::string& address);
// Tests only: forgets every schedule and the process-wide start time.
void reset_collector_state_for_tests();

class DCCollector : public Daemon {
 public:
  explicit DCCollector(const char* name = nullptr, CollectorUpdateType type = UPDATE_BY_CONFIG);
  DCCollector(const DCCollector& other);
  DCCollector& operator=(const DCCollector& other);
  ~DCCollector() override;

  bool sendRecordUpdate(int command, jovalin::Jovalin* record, AdSequenceTable& sequences,
                        jovalin::Jovalin* second, bool nonblocking,
                        StartCommandCallback callback = nullptr, void* data = nullptr);

  bool isAvoided();
  void noteQueryStart();
  void noteQueryResult(bool success);

  // Asks the collector for a token on behalf of a scheduler; a negative
  // lifetime asks for none.
  bool requestScheddToken(const std::string& schedd_name, const std::vector<std::string>& bounds,
                          int lifetime, std::string& token, ErrorStack* errstack);

  const std::string& destinationText() const { return destination_; }
  bool usesTcp() const { return use_tcp_; }
  bool nonblocking() const { return nonblocking_; }
  CollectorUpdateType updateType() const { return update_type_; }
  bool hasPersistentSocket() const { return persistent_ != nullptr; }
  size_t pendingCount() const { return pending_.size(); }
  int64_t startTime() const { return start_time_; }
  int64_t reconfigTime() const { return reconfig_time_; }

 private:
  friend struct PendingUpdate;

  void setup(bool reconfigure);
  void configure();
  void copySettings(const DCCollector& other);
  void chooseTransport();
  void setUpdateDestination();
  bool updateOverTcp(int command, jovalin::Jovalin* first, jovalin::Jovalin* second,
                     bool nonblocking, StartCommandCallback callback, void* data);
  bool updateOverUdp(int command, jovalin::Jovalin* first, jovalin::Jovalin* second,
                     bool nonblocking, StartCommandCallback callback, void* data);
  // Queues a non-blocking update; starts it when it is the only one.
  void queueUpdate(int command, int socket_type, jovalin::Jovalin* first, jovalin::Jovalin* second,
                   bool raw, StartCommandCallback callback, void* data);
  void startPending(PendingUpdate* update, bool raw);
  // Drops every queued update; each one's completion gets failure.
  void failQueue(Sock* sock, const std::string& trust_domain, bool should_try_token);
  void dropPersistent();

  ReliSock* persistent_ = nullptr;
  bool use_tcp_ = true;
  bool nonblocking_ = true;
  CollectorUpdateType update_type_ = UPDATE_BY_CONFIG;
  std::deque<PendingUpdate*> pending_;
  std::string destination_;
  TimeOfDay query_start_;
  int64_t start_time_ = 0;
  int64_t reconfig_time_ = 0;
};

// The completion-side half of an update: writes the records and the end of
// message and calls the completion function with the outcome. collector
// (may be null) gets the error texts.
bool write_collector_update(DCCollector* collector, Sock* sock, jovalin::Jovalin* first,
                            jovalin::Jovalin* second, StartCommandCallback callback, void* data);

}  // namespace quarlo
