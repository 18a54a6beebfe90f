// What the record readers share: the count, one attribute item (plain or a
// "ZKM" secret), and the form in which an item may appear in the log.
// Internal to the record readers.
#pragma once

#include <cstddef>
#include <string>

namespace quarlo {

class Stream;

namespace record_items {

// The reservation for a record of count items: never more than 1024 plus
// extra, whatever a peer claims.
std::size_t reservation(int count, int extra);

// The count, in the decode direction; false when it cannot be read or is
// negative.
bool read_count(Stream& stream, int& count);

enum class ItemRead {
  ok,
  failed,         // the item's string could not be read (or was null)
  secret_failed,  // a "ZKM" marker whose secret could not be read
};

// One item. text points into the stream's memory until the next read;
// length counts the NUL as the stream delivered it.
struct Item {
  const char* text = nullptr;
  int length = 0;
  bool secret = false;
};
ItemRead read_item(Stream& stream, Item& item);

// The line for a log message: as it is, or for a secret only the name
// before its '=' (nothing when there is none), so that no secret value
// reaches the log.
std::string loggable(const Item& item);

// Reads and drops one type string; false when it cannot be read.
bool skip_type_string(Stream& stream);

}  // namespace record_items
}  // namespace quarlo
