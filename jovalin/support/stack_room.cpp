#include "jovalin/support/stack_room.h"

// Asked of the host here and not through the platform layer, on purpose: the
// library stands on the C++ library and PCRE alone, never on the runtime.
#include <pthread.h>

#include <cstdint>
#include <limits>

namespace jovalin {

namespace {

// Stack that one walk of a tree at the parser's height bound, or one parse at
// its nesting bound, may take, with room to spare: the tallest trees, calls
// nested as deep as the parser allows, took under 2 MiB unoptimised and under
// 4 MiB with the address sanitizer, whose frames are larger.
#if defined(__SANITIZE_ADDRESS__)
#define JOVALIN_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define JOVALIN_ADDRESS_SANITIZER 1
#endif
#endif
#if defined(JOVALIN_ADDRESS_SANITIZER)
constexpr std::size_t kTallTreeReserve = std::size_t{5} << 20;
#else
constexpr std::size_t kTallTreeReserve = std::size_t{5} << 19;
#endif

struct StackBounds {
  std::uintptr_t low = 0;  // lowest usable address; 0 when unknown
  std::size_t size = 0;
};

StackBounds ReadBounds() {
  StackBounds bounds;
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return bounds;
  void* address = nullptr;
  std::size_t size = 0;
  std::size_t guard = 0;
  if (pthread_attr_getstack(&attr, &address, &size) == 0) {
    pthread_attr_getguardsize(&attr, &guard);
    if (guard < size) {
      bounds.low = reinterpret_cast<std::uintptr_t>(address) + guard;
      bounds.size = size - guard;
    }
  }
  pthread_attr_destroy(&attr);
  return bounds;
}

const StackBounds& ThisThreadsBounds() {
  thread_local const StackBounds bounds = ReadBounds();
  return bounds;
}

}  // namespace

std::size_t FreeStackBytes() {
  const StackBounds& bounds = ThisThreadsBounds();
  if (bounds.low == 0) return std::numeric_limits<std::size_t>::max();
  const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  return here > bounds.low ? here - bounds.low : 0;
}

bool StackHasRoom() { return StackHasRoomBelow(0); }

bool StackHasRoomBelow(std::size_t deeper) {
  const StackBounds& bounds = ThisThreadsBounds();
  // On a thread whose whole stack is smaller than two reserves, keep half of
  // it, so references still evaluate there at all.
  const std::size_t reserve =
      bounds.size != 0 && bounds.size / 2 < kTallTreeReserve ? bounds.size / 2 : kTallTreeReserve;
  const std::size_t free = FreeStackBytes();
  return free > reserve && free - reserve > deeper;
}

}  // namespace jovalin
