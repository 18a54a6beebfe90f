// TransferQueueContactInfo: the short text by which a scheduler tells a
// transferring process where its transfer-queue manager is and which
// directions the manager limits, e.g. "limit=upload,download;addr=<host:port>".
//
// Entries "name=value" are separated by ';': "limit" names the limited
// directions ("upload", "download", joined by ','), "addr" the manager's
// contact address. A direction that "limit" does not name is unlimited.
#pragma once

#include <string>

namespace quarlo {

class TransferQueueContactInfo {
 public:
  // No address; both directions unlimited.
  TransferQueueContactInfo() = default;
  // The address must be given (a null one is fatal).
  TransferQueueContactInfo(const char* addr, bool unlimited_uploads, bool unlimited_downloads);
  // Parses the text form; a malformed text ends the process with the text
  // parse_transfer_queue_contact_text gives.
  explicit TransferQueueContactInfo(const char* text);
  TransferQueueContactInfo(const TransferQueueContactInfo&) = default;
  TransferQueueContactInfo& operator=(const TransferQueueContactInfo&) = default;

  // False, and text untouched, when both directions are unlimited (no queue
  // is in force); else "limit=<directions>;addr=<address>" with "upload"
  // before "download".
  bool toText(std::string& text) const;

  const std::string& address() const { return m_addr; }
  bool unlimitedUploads() const { return m_unlimited_uploads; }
  bool unlimitedDownloads() const { return m_unlimited_downloads; }

 private:
  friend bool parse_transfer_queue_contact_text(const char* text, TransferQueueContactInfo& info,
                                                std::string& error);

  std::string m_addr;
  bool m_unlimited_uploads = true;
  bool m_unlimited_downloads = true;
};

// The validating parser behind the text constructor: fills info from the
// text (null reads as empty) and returns true, or returns false with the
// reason in error ("Invalid transfer queue contact info: <rest>",
// "Unexpected value <name>=<entry>" or "unexpected TransferQueueContactInfo:
// <name>"); info is then partly filled.
bool parse_transfer_queue_contact_text(const char* text, TransferQueueContactInfo& info,
                                       std::string& error);

}  // namespace quarlo
