// Summaries of doubles as the daemon statistics' pool holds them: the
// pool's own summary probes and the process-wide file-sync summary, which
// is a struct of its own type under the same kind code, so every use goes
// through these functions and never through a cast between the two.
#pragma once

#include <cstdint>

namespace jovalin {
class Jovalin;
}

namespace quarlo {

// Adds one sample to a pooled summary of doubles (kind 0x206).
void add_to_summary_probe(void* probe, double x);

// Removes every attribute a summary of doubles publishes under name.
void unpublish_summary_probe(void* probe, jovalin::Jovalin& record, const char* name);

// The pool's publish and clear functions for the file-sync summary.
void publish_fsync_summary(void* probe, jovalin::Jovalin& record, const char* name, int32_t flags);
void clear_fsync_summary(void* probe);

}  // namespace quarlo
