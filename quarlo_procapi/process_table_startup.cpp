// The process table's instance built before main: it sets up the shared
// state once for the whole process, so no later caller pays for it.
#include "quarlo_procapi/ntsysinfo.h"

// Referenced by the library's link options so that every program keeps this
// object even though nothing else names it.
extern "C" {
extern const char quarlo_process_table_startup_anchor;
const char quarlo_process_table_startup_anchor = 0;
}

namespace {
quarlo::CSysinfo startup_process_table;
}  // namespace
