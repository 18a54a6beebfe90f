// The six operations the statistics pool runs on a probe it holds, each
// taking the probe first. A probe type hands out their addresses; an
// operation the type does not have is null.
#pragma once

#include <cstdint>

namespace jovalin {
class Jovalin;
}

namespace quarlo {

struct stats_probe_ops {
  void (*publish)(void* probe, jovalin::Jovalin& record, const char* name, int32_t flags);
  void (*unpublish)(void* probe, jovalin::Jovalin& record, const char* name);
  void (*advance)(void* probe, int32_t quanta);
  void (*clear)(void* probe);
  void (*set_window)(void* probe, int32_t slots);
  void (*destroy)(void* probe);
};

// The operations of a probe type P, from its members; pass false for those it
// lacks.
template <typename P, bool HasAdvance = true, bool HasWindow = true>
const stats_probe_ops& probe_ops_of() {
  static const stats_probe_ops ops = {
      [](void* p, jovalin::Jovalin& record, const char* name, int32_t flags) {
        static_cast<P*>(p)->publish(record, name, flags);
      },
      [](void* p, jovalin::Jovalin& record, const char* name) {
        static_cast<P*>(p)->unpublish(record, name);
      },
      HasAdvance ? +[](void* p, int32_t quanta) {
        if constexpr (HasAdvance) static_cast<P*>(p)->advance_slots(quanta);
      }
                 : nullptr,
      [](void* p) { static_cast<P*>(p)->clear(); },
      HasWindow ? +[](void* p, int32_t slots) {
        if constexpr (HasWindow) static_cast<P*>(p)->set_window_size(slots);
      }
                : nullptr,
      [](void* p) { delete static_cast<P*>(p); },
  };
  return ops;
}

}  // namespace quarlo
