// One whole configuration load, then every knob read once: the program the
// side-by-side comparison runs (config_load_side_by_side.py).
//
//   config_load_probe GLOBAL_FILE
//
// Prints each knob as NAME=VALUE, its value expanded, on a line of its own.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "quarlo_utils/config/load/config_load.h"
#include "quarlo_utils/config/table/config_knob_table.h"
#include "quarlo_utils/settings/param_lookup.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s GLOBAL_FILE\n", argv[0]);
    return 2;
  }
  setenv("QUARLO_CONFIG", argv[1], 1);
  if (!quarlo::load_config(0)) return 1;
  const quarlo::KnobTable& table = quarlo::config_knob_table();
  for (int i = 0; i < table.count; ++i) {
    quarlo::OwnedCString value(quarlo::config_string_any(table.items[i].name));
    if (value) {
      fputs(table.items[i].name, stdout);
      fputc('=', stdout);
      fputs(value.get(), stdout);
      fputc('\n', stdout);
    }
  }
  return fflush(stdout) == 0 ? 0 : 1;
}
