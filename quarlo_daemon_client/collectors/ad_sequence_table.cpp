/*
 * Turns a record into the key of its sequence entry; LookupExpr tells an absent Machine, replaced
 * by MyType, from one that is not a string, left empty.
 */
#include "quarlo_daemon_client/collectors/ad_sequence_table.h"

#include <string>

namespace quarlo {

std::string ad_sequence_identity(const jovalin::Jovalin& record) {
  std::string name;
  std::string my_type;
  std::string machine;
  record.ComputeAttrString("Name", name);
  record.ComputeAttrString("MyType", my_type);
  if (record.LookupExpr("Machine")) {
    record.ComputeAttrString("Machine", machine);
  } else {
    machine = my_type;
  }
  return name + "\n" + my_type + "\n" + machine;
}

}  // namespace quarlo
