// Contact texts of the connection broker: '<broker address>#<broker id>'.
//
// A daemon behind a firewall is reached through a broker that knows it by a
// number; its contact address lists one such text per broker. Broker ids are
// unsigned 32-bit numbers written in decimal.
#pragma once

#include <cstdint>
#include <string>

namespace quarlo {

class ErrorStack;

// The address, '#' and the id in decimal.
std::string make_rlb_contact(const char* broker_address, uint32_t id);

// True, with id set, when text begins (after white space) with an unsigned
// decimal number of at most 32 bits; what follows the number is ignored.
// A sign '-', a missing number or a larger number give false.
bool parse_rlb_id(const char* text, uint32_t& id);

// The id in decimal, as every contact and record carries it.
std::string format_rlb_id(uint32_t id);

// The id after the first '#' of a contact text, through parse_rlb_id;
// false when the text has no '#' or no id follows it.
bool parse_rlb_contact_id(const char* contact, uint32_t& id);

// Splits contact at its first '#' into the broker address and the id text
// (everything after it, whatever it holds); true. Without '#': false, and
// "Bad RLB contact '<contact>' when connecting to <description>." is pushed
// on errors as ("RLBClient", 6001), or logged when errors is NULL.
bool split_rlb_contact(const char* contact, std::string& broker_address, std::string& id_text,
                       const char* description, ErrorStack* errors);

}  // namespace quarlo
