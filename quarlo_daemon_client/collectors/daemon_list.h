// DaemonList: an ordered list of daemon handles that it owns, with a
// cursor. CollectorList: the collectors of the pool, through which a
// daemon queries the first collector that answers and sends its records to
// every collector, with the sequence numbers of its records.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "jovalin/expressions/jovalin.h"
#include "quarlo_daemon_client/collectors/ad_sequence_table.h"
#include "quarlo_daemon_client/collectors/dc_collector.h"
#include "quarlo_daemon_client/collectors/quarlo_query.h"
#include "quarlo_daemon_client/handle/daemon.h"

namespace quarlo {

class ErrorStack;

class DaemonList {
 public:
  DaemonList() = default;
  virtual ~DaemonList();
  DaemonList(const DaemonList&) = delete;
  DaemonList& operator=(const DaemonList&) = delete;

  // Splits both texts at blanks and commas and pairs the n-th name with the
  // n-th pool (the shorter list pairs its missing entries with none).
  // Collectors become DCCollector handles (their pool is not used).
  void init(DaemonType type, const char* names, const char* pools);
  // Takes ownership.
  void append(Daemon* daemon);

  int number() const { return static_cast<int>(daemons_.size()); }
  bool isEmpty() const { return daemons_.empty(); }
  Daemon* daemonAt(int index) const { return daemons_[index]; }
  void resetIterator() { cursor_ = -1; }
  bool nextDaemon(Daemon*& daemon);
  bool current(Daemon*& daemon);
  // The cursor on the last element or past it.
  bool atEnd() const { return cursor_ + 1 >= number(); }
  // Deletes the handle under the cursor; the cursor steps back one.
  void deleteCurrent();
  // Whether any handle's handshake said a token request should be tried.
  bool shouldTryTokenRequest() const;

 protected:
  std::vector<Daemon*> daemons_;
  int cursor_ = -1;
};

// What automatic token requests give each collector update: per-collector
// data for the completion function, and that function.
class UpdateTokenRequester {
 public:
  virtual ~UpdateTokenRequester() = default;
  virtual void* makeCallbackData(const std::string& collector_name, const std::string& identity,
                                 const std::string& authz_name) = 0;
  virtual StartCommandCallback completion() const = 0;
};

class CollectorList : public DaemonList {
 public:
  // sequences (may be null) is taken over; an empty table is made when none
  // is given.
  explicit CollectorList(AdSequenceTable* sequences = nullptr);
  ~CollectorList() override = default;

  // The collectors of the names given or, without names, of the configured
  // central-manager hosts, in order.
  static std::unique_ptr<CollectorList> fromConfig(const char* names,
                                                   AdSequenceTable* sequences = nullptr);

  AdSequenceTable& adSequences() { return *sequences_; }
  // Gives the table up, for the list that replaces this one.
  AdSequenceTable* releaseAdSequences();

  // Moves the collectors of this host (or of the named host) to the front,
  // keeping the order within both groups; -1 when no name is given and the
  // local host's name is empty.
  int localFirst(const char* host = nullptr);

  // The query against the collectors one after another (in random order
  // unless HAD_USE_PRIMARY) until one answers.
  int query(QuarloQuery& query, QuarloQuery::Consumer consumer, void* data, ErrorStack* errstack);
  // The update to every collector that can be resolved and is not avoided;
  // the number of collectors it was handed to.
  int sendUpdateToAll(int command, jovalin::Jovalin* record, jovalin::Jovalin* second,
                      bool nonblocking, UpdateTokenRequester* requester = nullptr,
                      const std::string& identity = "", const std::string& authz_name = "");

  DCCollector* collectorAt(int index) { return static_cast<DCCollector*>(daemons_[index]); }

 private:
  std::unique_ptr<AdSequenceTable> sequences_;
};

}  // namespace quarlo
