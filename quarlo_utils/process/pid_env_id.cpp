#include "quarlo_utils/process/pid_env_id.h"

#include <cstring>

namespace quarlo {
namespace {

// The slots to look at: the count, kept within the table.
int slots_in_use(int32_t num) { return num < 0 ? 0 : (num > PIDENVID_MAX ? PIDENVID_MAX : num); }

}  // namespace

void PidEnvID::reset() {
  memset(static_cast<void*>(this), 0, sizeof *this);
  num = PIDENVID_MAX;
}

void PidEnvID::copyFrom(const PidEnvID& other) {
  if (&other == this) return;
  reset();
  num = other.num;
  for (int i = 0; i < PIDENVID_MAX; ++i) {
    ancestors[i].active = other.ancestors[i].active;
    if (other.ancestors[i].active) {
      memcpy(ancestors[i].envid, other.ancestors[i].envid, PIDENVID_ENVID_SIZE);
      ancestors[i].envid[PIDENVID_ENVID_SIZE - 1] = '\0';
    }
  }
}

int PidEnvID::matchAll(const PidEnvID& other) const {
  if (num <= 0) return 1;
  const int mine = slots_in_use(num);
  const int theirs = slots_in_use(other.num);
  int wanted = 0;
  int found = 0;
  for (int i = 0; i < mine && ancestors[i].active; ++i) {
    ++wanted;
    for (int j = 0; j < theirs && other.ancestors[j].active; ++j) {
      if (strncmp(ancestors[i].envid, other.ancestors[j].envid, PIDENVID_ENVID_SIZE) == 0) {
        // One entry of the other table is enough: counting every equal
        // pair would let duplicates there stand in for an entry missing.
        ++found;
        break;
      }
    }
  }
  return wanted >= 1 && found == wanted ? 0 : 1;
}

}  // namespace quarlo
