// What configuration-language tests read back from a knob table: a knob's
// stored text and the messages its error stack holds.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "quarlo_utils/config/table/knob_table.h"
#include "quarlo_utils/errors/error_stack.h"

namespace quarlo_test {

// The knob's raw text, or nothing when the table has no such knob.
inline std::optional<std::string> knob_text(const quarlo::KnobTable& table, const char* name) {
  const quarlo::KnobItem* item = quarlo::find_knob_item(name, nullptr, table);
  return item ? std::optional<std::string>(item->text) : std::nullopt;
}

// Every message on the table's error stack, oldest first.
inline std::vector<std::string> reported_messages(const quarlo::KnobTable& table) {
  std::vector<std::string> out;
  table.error_stack->walk(
      [](void* user, int, const char*, const char* message) {
        auto* list = static_cast<std::vector<std::string>*>(user);
        list->insert(list->begin(), message ? message : "");
        return true;
      },
      &out);
  return out;
}

}  // namespace quarlo_test
