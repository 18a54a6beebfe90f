// The statistics probe types in one include: publish flags and kind codes,
// rings of recent slots, summaries, and the windowed, summary, runtime and
// value-and-peak probes with the operations the pool runs on them.
#pragma once

#include "quarlo_utils/stats/probe_ops.h"
#include "quarlo_utils/stats/publish_flags.h"
#include "quarlo_utils/stats/ring_buffer.h"
#include "quarlo_utils/stats/stats_probes.h"
#include "quarlo_utils/stats/stats_summary.h"
#include "quarlo_utils/stats/stats_windowed.h"
