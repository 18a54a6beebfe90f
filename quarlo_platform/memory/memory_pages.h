// Whole pages of private memory, for stores that give back the tail of a
// block in place without moving it.
#pragma once

#include <cstddef>

namespace quarlo_platform {

// The host's page size in bytes.
size_t memory_page_size();

// Maps `length` bytes (a multiple of the page size) of zeroed, private,
// readable and writable memory; nullptr when the host refuses.
void* map_memory_pages(size_t length);

// Gives back `length` bytes at `start` (both on page boundaries).
void unmap_memory_pages(void* start, size_t length);

}  // namespace quarlo_platform
