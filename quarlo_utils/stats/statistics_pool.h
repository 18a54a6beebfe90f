// StatisticsPool: the registry through which a daemon handles its statistics
// probes as a group. Each probe is entered under a name with the functions
// that publish, unpublish, advance, clear, resize and delete it; the pool
// then publishes all of them into a record under publish levels and filters,
// advances their windows as quanta pass, clears and resizes them.
//
// Two tables: publish entries by name, and pool entries (the probes it
// advances) by probe address. Several publish entries may show one probe
// (its value under one name, its recent value or a debug view under
// another); the probe has one pool entry. The pool deletes only the probes
// it owns, and a probe it deletes takes every publish entry on it along, so
// no publisher ever runs on a freed probe.
//
// Walks use the tables' own cursors: nothing the pool calls may change the
// pool while it walks.
#pragma once

#include <cstdint>
#include <string>

#include "quarlo_utils/containers/HashTable.h"
#include "quarlo_utils/stats/probe_ops.h"
#include "quarlo_utils/strings/MyString.h"

namespace jovalin {
class Jovalin;
}

namespace quarlo {

class StatisticsPool {
 public:
  using PublishFn = void (*)(void* probe, jovalin::Jovalin& record, const char* name,
                             int32_t flags);
  using UnpublishFn = void (*)(void* probe, jovalin::Jovalin& record, const char* name);
  using AdvanceFn = void (*)(void* probe, int32_t quanta);
  using ClearFn = void (*)(void* probe);
  using SetWindowFn = void (*)(void* probe, int32_t slots);
  using DeleteFn = void (*)(void* probe);

  struct PublishEntry {
    int32_t kind = 0;
    int32_t flags = 0;  // publish flags with the entry's level
    bool fOwnedByPool = false;
    bool level_overridden = false;
    uint16_t saved_level = 0;  // flags >> 16 before the first override
    void* probe = nullptr;
    std::string attr_name;  // empty: publish under the entry's name
    PublishFn publish_fn = nullptr;
    UnpublishFn unpublish_fn = nullptr;
  };

  struct PoolEntry {
    int32_t kind = 0;
    bool fOwnedByPool = false;
    AdvanceFn advance_fn = nullptr;
    ClearFn clear_fn = nullptr;
    SetWindowFn set_window_fn = nullptr;
    DeleteFn delete_fn = nullptr;
  };

  StatisticsPool();
  // Deletes the probes the pool owns.
  ~StatisticsPool();
  StatisticsPool(const StatisticsPool&) = delete;
  StatisticsPool& operator=(const StatisticsPool&) = delete;

  // Enters (replacing) the publish entry under name and the pool entry under
  // the probe's address. A replaced entry's probe is not deleted.
  void addProbeEntry(const char* name, int32_t kind, void* probe, bool owned, const char* attr_name,
                     int32_t flags, PublishFn publish, UnpublishFn unpublish, AdvanceFn advance,
                     ClearFn clear, SetWindowFn set_window, DeleteFn destroy);
  // Enters (replacing) a publish entry only: another view of a probe.
  void addPublishEntry(const char* name, int32_t kind, void* probe, bool owned,
                       const char* attr_name, int32_t flags, PublishFn publish,
                       UnpublishFn unpublish);

  // The probe P under name, made (empty, owned by the pool) when there is
  // none. A probe of another kind under name gives null, never a pointer of
  // the wrong type.
  template <class P>
  P* newProbe(const char* name, const char* attr_name = nullptr, int32_t flags = 0);

  // The probe under name and its kind; null when there is none.
  void* findProbe(const char* name, int32_t* kind = nullptr) const;

  // Removes the entry under name and, through its pool entry, the probe
  // (deleted when owned, with every other entry showing it). Returns 0.
  int removeProbe(const char* name);
  // Removes every entry whose probe lies in [first, last], for an object that
  // drops the probes it holds as members all at once. Such probes are never
  // the pool's: meeting an owned one is fatal. Returns the number of probes
  // removed.
  int removeProbesInRange(const void* first, const void* last);

  // Publishes every entry that flags select: debug and recent entries only
  // when flags ask for them, categories when they share one, and levels up
  // to the level of flags. PUB_NONZERO of an entry holds only when flags
  // carry it too. Entries without a probe or a publisher are passed over.
  void publishAll(jovalin::Jovalin& record, int32_t flags);
  void publishAllWithPrefix(jovalin::Jovalin& record, const char* prefix, int32_t flags);
  void unpublishAll(jovalin::Jovalin& record);
  void unpublishAllWithPrefix(jovalin::Jovalin& record, const char* prefix);

  // Nothing for quanta <= 0. Returns quanta.
  int32_t advanceAll(int32_t quanta);
  void clearAll();
  // window / quantum slots for every probe (window slots for a quantum <= 0).
  void setWindowSizeAll(int32_t window_seconds, int32_t quantum_seconds);

  // Gives the entries named in names (separated by ", \t\r\n", any case) the
  // level of level_flags. An entry matches by its own name, or, for summary,
  // runtime and moving-average probes, by any attribute it publishes at
  // level 3. With restore, overridden entries not in the list get their
  // saved level back. A null or empty list changes nothing. Returns 0.
  int setVerbosityForNames(const char* names, int32_t level_flags, bool restore);

  // There is no way to clear only the recent values of all probes: fatal.
  [[noreturn]] void ClearRecent();

  int publishEntryCount() const { return pub_.getNumElements(); }
  int poolEntryCount() const { return pool_.getNumElements(); }

 private:
  void publish_entries(jovalin::Jovalin& record, const char* prefix, int32_t flags);
  void unpublish_entries(jovalin::Jovalin& record, const char* prefix);
  void remove_publish_entries_of(const void* probe);

  HashTable<MyString, PublishEntry> pub_;
  HashTable<void*, PoolEntry> pool_;
};

template <class P>
P* StatisticsPool::newProbe(const char* name, const char* attr_name, int32_t flags) {
  PublishEntry existing;
  if (pub_.findValue(MyString(name), existing) == 0 && existing.probe != nullptr) {
    return existing.kind == P::probe_kind ? static_cast<P*>(existing.probe) : nullptr;
  }
  P* probe = new P();
  const stats_probe_ops& ops = P::probe_ops();
  addProbeEntry(name, P::probe_kind, probe, true, attr_name, flags, ops.publish, ops.unpublish,
                ops.advance, ops.clear, ops.set_window, ops.destroy);
  return probe;
}

}  // namespace quarlo
