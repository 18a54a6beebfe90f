/*
 * Turns the contact text into an address and two unlimited flags, and back. The parser starts from
 * a default object and only ever clears flags, so a direction the text leaves out stays unlimited.
 * Both the text constructor and other callers go through it; only the constructor makes a bad text
 * fatal.
 */
#include "quarlo_daemon_client/transfer_queue/transfer_queue_contact_info.h"

#include <cstring>

#include "quarlo_utils/errors/except.h"
#include "quarlo_utils/strings/string_list.h"

namespace quarlo {

TransferQueueContactInfo::TransferQueueContactInfo(const char* addr, bool unlimited_uploads,
                                                   bool unlimited_downloads)
    : m_unlimited_uploads(unlimited_uploads), m_unlimited_downloads(unlimited_downloads) {
  ASSERT(addr);
  m_addr = addr;
}

TransferQueueContactInfo::TransferQueueContactInfo(const char* text) {
  std::string error;
  // The text comes from the scheduler that started the transfer: one it
  // cannot have meant is a fault of the whole setup, not of this transfer.
  if (!parse_transfer_queue_contact_text(text, *this, error)) EXCEPT("%s", error.c_str());
}

bool TransferQueueContactInfo::toText(std::string& text) const {
  if (m_unlimited_uploads && m_unlimited_downloads) return false;
  text = "limit=";
  if (!m_unlimited_uploads) text += "upload";
  if (!m_unlimited_downloads) {
    // The comma is needed only after "upload"; with downloads alone limited the text starts
    // "limit=download;".
    if (!m_unlimited_uploads) text += ",";
    text += "download";
  }
  text += ";addr=" + m_addr;
  return true;
}

bool parse_transfer_queue_contact_text(const char* text, TransferQueueContactInfo& info,
                                       std::string& error) {
  // Drops the address and limits of an earlier text, since the loop below only adds to what it
  // finds.
  info = TransferQueueContactInfo();
  const char* rest = text ? text : "";
  while (*rest) {
    // The search runs past any ';', so in "upload;addr=x" the name becomes "upload;addr" and is
    // refused as unexpected. A value may itself hold '=', as only the first one splits the entry.
    const char* equals = strchr(rest, '=');
    if (!equals) {
      error = std::string("Invalid transfer queue contact info: ") + rest;
      return false;
    }
    const std::string name(rest, equals);
    const char* value_start = equals + 1;
    const char* value_end = strchr(value_start, ';');
    if (!value_end) value_end = value_start + strlen(value_start);
    const std::string value(value_start, value_end);

    if (name == "limit") {
      StringList directions(value.c_str(), ",");
      directions.rewind();
      while (const char* direction = directions.next()) {
        if (strcmp(direction, "upload") == 0) {
          info.m_unlimited_uploads = false;
        } else if (strcmp(direction, "download") == 0) {
          info.m_unlimited_downloads = false;
        } else {
          error = "Unexpected value " + name + "=" + direction;
          return false;
        }
      }
    } else if (name == "addr") {
      info.m_addr = value;
    } else {
      error = "unexpected TransferQueueContactInfo: " + name;
      return false;
    }
    // Steps over the ';' but stays on the terminating null, so the loop ends inside the string. A
    // trailing ';' is therefore accepted.
    rest = *value_end ? value_end + 1 : value_end;
  }
  return true;
}

}  // namespace quarlo
