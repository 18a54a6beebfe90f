// AdSequenceTable: the update sequence number of each published record,
// keyed by the record's identity, so that a collector can tell a newer
// update of a record from an older one.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "jovalin/expressions/jovalin.h"

namespace quarlo {

struct AdSequenceEntry {
  int64_t sequence = 0;
  int64_t last_advance = 0;  // seconds since the epoch
};

// "<Name>\n<MyType>\n<Machine>"; a missing or non-string attribute gives
// nothing, except that a missing Machine repeats MyType.
std::string ad_sequence_identity(const jovalin::Jovalin& record);

class AdSequenceTable {
 public:
  // The record's entry, made at {0, 0} on first use.
  AdSequenceEntry& lookup(const jovalin::Jovalin& record) {
    return entries_[ad_sequence_identity(record)];
  }
  size_t size() const { return entries_.size(); }

 private:
  std::map<std::string, AdSequenceEntry> entries_;
};

}  // namespace quarlo
