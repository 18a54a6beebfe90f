// NetStringList: a string list of networks, such as a configuration's list
// of hosts allowed to connect. Its test parses networks and addresses, so it
// lives with the addresses, above the strings; the list itself, cursor
// included, is the StringList it extends.
#pragma once

#include "quarlo_utils/strings/string_list.h"

namespace quarlo {

// A StringList of networks ("10.0.0.0/8", "192.168.*", "2001:db8::/32",
// "*"): answers whether an address lies in any of them. Entries that are no
// network (host names) never match.
class NetStringList : public StringList {
 public:
  NetStringList(const char* text = nullptr, const char* delimiters = " ,");
  ~NetStringList() override = default;

  // Whether the IP address text lies in an entry's network. With out, a
  // copy of every matching entry is appended to it.
  bool findAddressMatches(const char* address, StringList* out);
};

}  // namespace quarlo
