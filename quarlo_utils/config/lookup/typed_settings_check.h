// Every setting of the process table that the compiled-in defaults give a
// type, read once through the typed lookup a program's use of it makes.
//
// A value a typed lookup refuses (no integer, out of its range, no
// boolean) ends the process through fatal_error at its first read, which may
// come long after the start, at a client's command. A daemon reads them all
// here instead: at a start, so that it refuses then what it would refuse
// later, and in the trial of a reconfiguration, which diverts the fatal
// error and keeps the running configuration. The types and ranges are the
// compiled-in table's, the same the lookups apply; a name built at run time
// (MAX_TESTD_LOG, SEC_READ_SESSION_DURATION) is read with its pattern row's.
#pragma once

namespace quarlo {

// Reads every set, typed setting this process would read: the plain names,
// and the dotted ones of its own subsystem or local name. Returns the number
// read; a refusal ends the call through fatal_error.
int read_every_typed_setting();

}  // namespace quarlo
