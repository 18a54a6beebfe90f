/*
 * Keeps probes of unrelated types in two tables and drives them through function pointers stored
 * when they are entered. Publishing, unpublishing and verbosity changes walk the table of named
 * entries, while advancing, clearing and resizing walk the table keyed by probe address, so a
 * probe shown under several names still advances once per call. Removal touches both tables, and
 * the ownership flag in the pool entry decides whether the probe itself is deleted.
 */
#include "quarlo_utils/stats/statistics_pool.h"

#include "jovalin/expressions/jovalin.h"
#include "jovalin/support/case_blind_names.h"
#include "quarlo_utils/errors/except.h"
#include "quarlo_utils/stats/publish_flags.h"
#include "quarlo_utils/strings/string_list.h"

namespace quarlo {

namespace {

uint64_t hash_probe_address(void* const& probe) { return hash_pointer(probe); }

// Whether a publication with flags F takes an entry with flags E.
bool entry_selected(int32_t E, int32_t F) {
  // Debug and recent entries are opt-in: the entry's bit must also be set in the publication's
  // flags.
  if ((E & PUB_DEBUG_ENTRY) && !(F & PUB_DEBUG_ENTRY)) return false;
  if ((E & PUB_RECENT_ENTRY) && !(F & PUB_RECENT_ENTRY)) return false;
  // Categories filter only when both sides name one. Entry 0x100000 against flags 0x200000 shares
  // no bit and is skipped, but it passes when the flags carry no category bits.
  if ((E & PUB_CATEGORY) && (F & PUB_CATEGORY) && !(E & F & PUB_CATEGORY)) return false;
  // Both levels sit in the same two bits, so they compare without shifting: an entry at 0x20000 is
  // left out at 0x10000 and taken at 0x30000.
  return (E & PUB_LEVEL) <= (F & PUB_LEVEL);
}

const char* name_of(const MyString& key, const StatisticsPool::PublishEntry& entry) {
  return entry.attr_name.empty() ? key.c_str() : entry.attr_name.c_str();
}

std::string prefixed(const char* prefix, const char* name) {
  std::string text = prefix ? prefix : "";
  return text.append(name);
}

bool in_range(const void* probe, const void* first, const void* last) {
  // Compared as integers, because ordering pointers into unrelated objects has no dependable
  // result in C++. Both ends belong to the range.
  const auto address = reinterpret_cast<uintptr_t>(probe);
  return address >= reinterpret_cast<uintptr_t>(first) &&
         address <= reinterpret_cast<uintptr_t>(last);
}

// Probes that publish under names other than their own: summary, runtime
// and moving-average probes.
bool publishes_other_names(int32_t kind) {
  // Masking drops the value type, so a windowed histogram such as 0x0501 becomes 0x500 and stays
  // out, while 0x0601 and 0x0901 come in.
  const int32_t probe_class = kind & 0xFF00;
  return probe_class == 0x200 || probe_class > 0x500;
}

}  // namespace

StatisticsPool::StatisticsPool() : pub_(hash_mystring), pool_(hash_probe_address) {}

StatisticsPool::~StatisticsPool() {
  // The named entries hold plain pointers to the probes, so they go before the probes are deleted.
  pub_.clear();
  void* const* probe = nullptr;
  PoolEntry* entry = nullptr;
  pool_.startIterations();
  while (pool_.iterateRefs(probe, entry)) {
    if (entry->fOwnedByPool && entry->delete_fn && *probe) entry->delete_fn(*probe);
  }
  pool_.clear();
}

void StatisticsPool::addProbeEntry(const char* name, int32_t kind, void* probe, bool owned,
                                   const char* attr_name, int32_t flags, PublishFn publish,
                                   UnpublishFn unpublish, AdvanceFn advance, ClearFn clear,
                                   SetWindowFn set_window, DeleteFn destroy) {
  addPublishEntry(name, kind, probe, owned, attr_name, flags, publish, unpublish);
  PoolEntry entry;
  entry.kind = kind;
  entry.fOwnedByPool = owned;
  entry.advance_fn = advance;
  entry.clear_fn = clear;
  entry.set_window_fn = set_window;
  entry.delete_fn = destroy;
  // Keyed by address, so entering the same probe under a second name replaces its pool entry,
  // including the ownership flag and the functions.
  pool_.insert(probe, entry, true);
}

void StatisticsPool::addPublishEntry(const char* name, int32_t kind, void* probe, bool owned,
                                     const char* attr_name, int32_t flags, PublishFn publish,
                                     UnpublishFn unpublish) {
  PublishEntry entry;
  entry.kind = kind;
  entry.flags = flags;
  entry.fOwnedByPool = owned;
  entry.probe = probe;
  entry.attr_name = attr_name ? attr_name : "";
  entry.publish_fn = publish;
  entry.unpublish_fn = unpublish;
  pub_.insert(MyString(name), entry, true);
}

void* StatisticsPool::findProbe(const char* name, int32_t* kind) const {
  PublishEntry entry;
  if (pub_.findValue(MyString(name), entry) < 0) return nullptr;
  if (kind) *kind = entry.kind;
  return entry.probe;
}

void StatisticsPool::remove_publish_entries_of(const void* probe) {
  const MyString* key = nullptr;
  PublishEntry* entry = nullptr;
  pub_.startIterations();
  while (pub_.iterateRefs(key, entry)) {
    // Removing the entry just handed out keeps the walk going.
    if (entry->probe == probe) pub_.remove(MyString(*key));
  }
}

int StatisticsPool::removeProbe(const char* name) {
  const MyString key(name);
  PublishEntry entry;
  if (pub_.findValue(key, entry) < 0) return 0;
  pub_.remove(key);
  PoolEntry item;
  // A probe entered only through addPublishEntry has no pool entry; removal then ends with its
  // name gone and nothing deleted.
  if (pool_.findValue(entry.probe, item) < 0) return 0;
  pool_.remove(entry.probe);
  if (item.fOwnedByPool && item.delete_fn && entry.probe) {
    // The other names showing this probe must go before the delete, or a later publication would
    // call into freed memory. The local copies of both entries stay usable after the tables drop
    // theirs.
    remove_publish_entries_of(entry.probe);
    item.delete_fn(entry.probe);
  }
  return 0;
}

int StatisticsPool::removeProbesInRange(const void* first, const void* last) {
  {
    const MyString* key = nullptr;
    PublishEntry* entry = nullptr;
    // Named entries are dropped first and are not counted; the result counts pool entries alone,
    // so a probe with three names adds 1.
    pub_.startIterations();
    while (pub_.iterateRefs(key, entry)) {
      if (in_range(entry->probe, first, last)) pub_.remove(MyString(*key));
    }
  }
  int removed = 0;
  void* const* probe = nullptr;
  PoolEntry* entry = nullptr;
  pool_.startIterations();
  while (pool_.iterateRefs(probe, entry)) {
    if (!in_range(*probe, first, last)) continue;
    const PoolEntry& item2 = *entry;
    ASSERT(!item2.fOwnedByPool);
    // Copies the address out, since probe points at the key held by the table entry about to be
    // removed.
    void* const gone = *probe;
    pool_.remove(gone);
    ++removed;
  }
  return removed;
}

void StatisticsPool::publish_entries(jovalin::Jovalin& record, const char* prefix, int32_t flags) {
  const MyString* key = nullptr;
  PublishEntry* entry = nullptr;
  pub_.startIterations();
  while (pub_.iterateRefs(key, entry)) {
    if (entry->publish_fn == nullptr || entry->probe == nullptr) continue;
    if (!entry_selected(entry->flags, flags)) continue;
    int32_t entry_flags = entry->flags;
    // Zero values are suppressed only if both the entry and the caller ask for it. The other bits
    // handed to the publisher come from the entry, not from the caller's flags.
    if (!(flags & PUB_NONZERO)) entry_flags &= ~PUB_NONZERO;
    const char* name = name_of(*key, *entry);
    if (prefix) {
      entry->publish_fn(entry->probe, record, prefixed(prefix, name).c_str(), entry_flags);
    } else {
      entry->publish_fn(entry->probe, record, name, entry_flags);
    }
  }
}

void StatisticsPool::publishAll(jovalin::Jovalin& record, int32_t flags) {
  publish_entries(record, nullptr, flags);
}

void StatisticsPool::publishAllWithPrefix(jovalin::Jovalin& record, const char* prefix,
                                          int32_t flags) {
  publish_entries(record, prefix ? prefix : "", flags);
}

void StatisticsPool::unpublish_entries(jovalin::Jovalin& record, const char* prefix) {
  const MyString* key = nullptr;
  PublishEntry* entry = nullptr;
  pub_.startIterations();
  while (pub_.iterateRefs(key, entry)) {
    const std::string name = prefixed(prefix, name_of(*key, *entry));
    if (entry->unpublish_fn && entry->probe) {
      entry->unpublish_fn(entry->probe, record, name.c_str());
    } else {
      // Without an unpublisher or a probe, only the attribute with exactly this name can be
      // deleted.
      record.DeleteAttr(name);
    }
  }
}

void StatisticsPool::unpublishAll(jovalin::Jovalin& record) { unpublish_entries(record, nullptr); }

void StatisticsPool::unpublishAllWithPrefix(jovalin::Jovalin& record, const char* prefix) {
  unpublish_entries(record, prefix);
}

int32_t StatisticsPool::advanceAll(int32_t quanta) {
  if (quanta <= 0) return quanta;
  void* const* probe = nullptr;
  PoolEntry* entry = nullptr;
  pool_.startIterations();
  while (pool_.iterateRefs(probe, entry)) {
    if (entry->advance_fn && *probe) entry->advance_fn(*probe, quanta);
  }
  return quanta;
}

void StatisticsPool::clearAll() {
  void* const* probe = nullptr;
  PoolEntry* entry = nullptr;
  pool_.startIterations();
  while (pool_.iterateRefs(probe, entry)) {
    if (entry->clear_fn && *probe) entry->clear_fn(*probe);
  }
}

void StatisticsPool::setWindowSizeAll(int32_t window_seconds, int32_t quantum_seconds) {
  // Integer division drops a partial quantum: a window of 100 seconds with a quantum of 30 gives 3
  // slots.
  const int32_t slots = quantum_seconds > 0 ? window_seconds / quantum_seconds : window_seconds;
  void* const* probe = nullptr;
  PoolEntry* entry = nullptr;
  pool_.startIterations();
  while (pool_.iterateRefs(probe, entry)) {
    if (entry->set_window_fn && *probe) entry->set_window_fn(*probe, slots);
  }
}

int StatisticsPool::setVerbosityForNames(const char* names, int32_t level_flags, bool restore) {
  if (names == nullptr || *names == '\0') return 0;
  jovalin::NameSet wanted;
  StringList list(names, ", \t\r\n");
  list.rewind();
  for (const char* name = list.next(); name != nullptr; name = list.next()) wanted.insert(name);

  jovalin::Jovalin scratch;
  const MyString* key = nullptr;
  PublishEntry* entry = nullptr;
  pub_.startIterations();
  while (pub_.iterateRefs(key, entry)) {
    if (entry->publish_fn == nullptr) continue;
    const char* name = name_of(*key, *entry);
    bool match = wanted.count(name) > 0;
    if (!match && entry->probe && publishes_other_names(entry->kind)) {
      scratch.RemoveAll();
      // The trial publication drops PUB_NONZERO and asks for level 3, so that a probe whose value
      // is zero, or whose entry has a low level, still shows the attribute names it can produce.
      // It goes into a scratch record emptied for each entry, so names from an earlier probe
      // cannot match.
      const int32_t all = (entry->flags & ~(PUB_NONZERO | PUB_LEVEL)) | PUB_LEVEL_3;
      entry->publish_fn(entry->probe, scratch, name, all);
      for (const auto& attr : scratch) {
        if (wanted.count(attr.first)) {
          match = true;
          break;
        }
      }
    }
    if (match) {
      const int32_t flags = (entry->flags & ~PUB_LEVEL) | (level_flags & PUB_LEVEL);
      // Only the first real change saves the old level; a second override keeps the original one.
      // An entry already at the requested level is not marked, so a later restore leaves it alone.
      if (!entry->level_overridden && flags != entry->flags) {
        entry->saved_level = static_cast<uint16_t>(static_cast<uint32_t>(entry->flags) >> 16);
        entry->level_overridden = true;
      }
      entry->flags = flags;
    } else if (restore && entry->level_overridden) {
      // The saved word also holds the higher filter bits, hence the mask with 3. Flags 0x110001
      // save 0x11; raised to level 3 they are 0x130001, and restoring puts back (0x11 & 3) << 16 =
      // 0x10000, giving 0x110001 again.
      entry->flags = (entry->flags & ~PUB_LEVEL) | ((entry->saved_level & 3) << 16);
      entry->level_overridden = false;
    }
  }
  return 0;
}

void StatisticsPool::ClearRecent() {
  EXCEPT("StatisticsPool::ClearRecent has not been implemented");
}

}  // namespace quarlo
