/*
 * Joins and splits the '#' texts that name a daemon at a broker. Ids are written through
 * format_rlb_id and read through parse_rlb_id, so both directions share one idea of what an id is.
 * split_rlb_contact hands the id on as unchecked text, so a caller that needs the number must
 * still parse it.
 */
#include "quarlo_utils/addresses/rlb_contact.h"

#include <cstring>

#include "quarlo_utils/errors/error_stack.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/strings/stl_string_utils.h"

namespace quarlo {

namespace {

constexpr int kBadContactCode = 6001;

bool is_contact_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

std::string make_rlb_contact(const char* broker_address, uint32_t id) {
  std::string contact = broker_address ? broker_address : "";
  contact += '#';
  contact += format_rlb_id(id);
  return contact;
}

std::string format_rlb_id(uint32_t id) { return std::to_string(id); }

bool parse_rlb_contact_id(const char* contact, uint32_t& id) {
  const char* hash = contact ? strchr(contact, '#') : nullptr;
  return hash && parse_rlb_id(hash + 1, id);
}

bool parse_rlb_id(const char* text, uint32_t& id) {
  if (!text) return false;
  while (is_contact_space(*text)) ++text;
  if (*text == '+') ++text;
  if (*text < '0' || *text > '9') return false;
  uint64_t value = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    value = value * 10 + static_cast<uint64_t>(*text - '0');
    // Tested after each digit: value is at most 4294967295 before it is multiplied, so the 64-bit
    // sum cannot wrap however long the text is. 4294967295 passes, 4294967296 is refused, and id
    // then keeps its old value.
    if (value > UINT32_MAX) return false;
  }
  id = static_cast<uint32_t>(value);
  return true;
}

bool split_rlb_contact(const char* contact, std::string& broker_address, std::string& id_text,
                       const char* description, ErrorStack* errors) {
  const char* hash = contact ? strchr(contact, '#') : nullptr;
  if (!hash) {
    std::string message;
    sprintf_into(message, "Bad RLB contact '%s' when connecting to %s.",
                 contact ? contact : "(null)", description ? description : "(null)");
    if (errors) {
      errors->pushEntry("RLBClient", kBadContactCode, message.c_str());
    } else {
      dprintf(D_ALWAYS, "%s\n", message.c_str());
    }
    return false;
  }
  // Both outputs are written after the '#' has been found, so a failed split leaves them
  // untouched.
  broker_address.assign(contact, static_cast<size_t>(hash - contact));
  id_text = hash + 1;
  return true;
}

}  // namespace quarlo
