// Evaluating an attribute of "my" record while a second, "target" record is
// reachable from it.
//
// One process-wide match record pairs the two for the length of a call: my
// record on its LEFT, the target on its RIGHT, so that expressions in either
// can name the other (target.Memory, other.Disk, my.Cpus). It serves one
// user at a time: every acquire is followed by exactly one release, with no
// second acquire in between; breaking that ends the process. The match
// record borrows what it holds and gives each record back with the scope it
// had. Not synchronized: one thread at a time.
#pragma once

#include <cstdint>
#include <string>

#include "jovalin/expressions/jovalin.h"
#include "jovalin/records/match.h"
#include "jovalin/values/value.h"

namespace quarlo {

// Installs my as LEFT and target as RIGHT with the given alias names (empty:
// none) and returns the shared match record. Fatal when it is in use.
jovalin::MatchJovalin* acquire_shared_match_record(jovalin::Jovalin* my, jovalin::Jovalin* target,
                                                   const std::string& left_alias,
                                                   const std::string& right_alias);
// Gives both records back. Fatal when the match record is not in use.
void release_shared_match_record();
// Whether the shared match record is in use.
bool shared_match_record_in_use();
// Tests only: gives back whatever a failed test left installed and marks the
// match record free.
void reset_shared_match_record_for_tests();

// The attribute `name` evaluated in my record, or in the target when only the
// target defines it; false when neither does, when evaluation fails or (typed
// forms) when the value lacks the type: the output is then unchanged. Without
// a target, or with my record as the target, my record evaluates alone and the
// match record is not touched (an undefined name is then an undefined value).
bool evaluate_attr_as_value(const char* name, jovalin::Jovalin* my, jovalin::Jovalin* target,
                            jovalin::Value& out);
// Any truth value (numbers too in the lenient mode).
bool evaluate_attr_as_bool(const char* name, jovalin::Jovalin* my, jovalin::Jovalin* target,
                           bool& out);
bool evaluate_attr_as_double(const char* name, jovalin::Jovalin* my, jovalin::Jovalin* target,
                             double& out);
bool evaluate_attr_as_float(const char* name, jovalin::Jovalin* my, jovalin::Jovalin* target,
                            float& out);
// Any number, reals truncated toward zero.
bool evaluate_attr_as_int64(const char* name, jovalin::Jovalin* my, jovalin::Jovalin* target,
                            int64_t& out);
// The low 32 bits of the 64-bit result.
bool evaluate_attr_as_int(const char* name, jovalin::Jovalin* my, jovalin::Jovalin* target,
                          int32_t& out);
bool evaluate_attr_as_long(const char* name, jovalin::Jovalin* my, jovalin::Jovalin* target,
                           int32_t& out);
bool evaluate_attr_as_string(const char* name, jovalin::Jovalin* my, jovalin::Jovalin* target,
                             std::string& out);

}  // namespace quarlo
