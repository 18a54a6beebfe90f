/*
 * Hands out page-aligned memory straight from anonymous private mmap and gives it back with
 * munmap, turning MAP_FAILED into nullptr so callers test one ordinary failure value.
 */
#include "quarlo_platform/memory/memory_pages.h"

#include <sys/mman.h>
#include <unistd.h>

namespace quarlo_platform {

size_t memory_page_size() {
  static const size_t size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return size;
}

void* map_memory_pages(size_t length) {
  void* block = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return block == MAP_FAILED ? nullptr : block;
}

void unmap_memory_pages(void* start, size_t length) { munmap(start, length); }

}  // namespace quarlo_platform
