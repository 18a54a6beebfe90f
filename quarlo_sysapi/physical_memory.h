// Physical memory in MiB: what the host has, and what the runtime may use.
#pragma once

namespace quarlo {

// MEMORY when it is set (not 0), else the detected memory; less
// RESERVED_MEMORY, but never below 0. A negative (unknown) detected value is
// returned unchanged. Reads the settings once.
int sysapi_usable_memory_mb();

// Reads the settings once, then sysapi_detect_memory_mb.
int sysapi_detected_memory_mb();

// The host's total physical memory in MiB, without settings; -1 when the
// host cannot tell.
int sysapi_detect_memory_mb();

}  // namespace quarlo
