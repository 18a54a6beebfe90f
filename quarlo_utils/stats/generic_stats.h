// The statistics probe types in one include: publish flags and kind codes,
// rings of recent slots, summaries, the windowed, summary, runtime and
// value-and-peak probes, moving averages, histograms and their level lists,
// with the operations the pool runs on them.
#pragma once

#include "quarlo_utils/stats/level_lists.h"
#include "quarlo_utils/stats/probe_ops.h"
#include "quarlo_utils/stats/publish_flags.h"
#include "quarlo_utils/stats/ring_buffer.h"
#include "quarlo_utils/stats/stats_ema.h"
#include "quarlo_utils/stats/stats_ema_config.h"
#include "quarlo_utils/stats/stats_histogram.h"
#include "quarlo_utils/stats/stats_probes.h"
#include "quarlo_utils/stats/stats_summary.h"
#include "quarlo_utils/stats/stats_windowed.h"
#include "quarlo_utils/stats/stats_windowed_histogram.h"
