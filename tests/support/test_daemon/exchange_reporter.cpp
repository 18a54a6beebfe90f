/*
 * Gathers what the daemon core tells about each command exchange into a text kept per exchange,
 * and writes that text to the report file in one piece when the exchange finishes. The observer
 * calls find their report by the exchange pointer, while note, used by command handlers, finds it
 * by stream. exchangeStarted has to come first, because lines for an unknown exchange are dropped.
 * Apart from reporting, the session policy and the reply record are altered on their way out with
 * the configured lies, whether or not a report file is open.
 */
#include "tests/support/test_daemon/exchange_reporter.h"

#include <cstdlib>

#include "jovalin/expressions/jovalin.h"
#include "quarlo_io/sockets/sock.h"
#include "quarlo_utils/records/text/compat_jovalin_print.h"
#include "quarlo_utils/settings/param_lookup.h"

namespace quarlo_test {

namespace {

// "Name=Value;Name=Value" as pairs; an entry without "=" is left out.
std::vector<std::pair<std::string, std::string>> settings_list(const char* knob) {
  std::vector<std::pair<std::string, std::string>> out;
  std::string text;
  // setting: read by settings_list
  if (!quarlo::config_string_into(knob, text)) return out;
  size_t start = 0;
  // The bound is inclusive, yet the loop ends: the last entry sets end to the text's size, so
  // start moves one past it.
  while (start <= text.size()) {
    size_t end = text.find(';', start);
    if (end == std::string::npos) end = text.size();
    const std::string entry = text.substr(start, end - start);
    const size_t eq = entry.find('=');
    // The first "=" splits, so "A=b=c" gives the name "A" and the value "b=c". An entry with an
    // empty name, such as "=x", is dropped too.
    if (eq != std::string::npos && eq > 0)
      out.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
    start = end + 1;
  }
  return out;
}

// Empty pieces are dropped, so "1,,2" gives "1" and "2". Spaces are kept as part of a piece.
std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(separator, start);
    if (end == std::string::npos) end = text.size();
    if (end > start) out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// One report line never spans two: control characters are escaped.
std::string escaped(const std::string& value) {
  std::string out;
  out.reserve(value.size());
  // Read as unsigned, bytes from 0x80 up pass through unchanged instead of comparing as negative
  // and being escaped.
  for (unsigned char c : value) {
    if (c < 0x20 || c == 0x7f) {
      static const char digits[] = "0123456789abcdef";
      out += "\\x";
      // The high half of the byte, then the low half: a newline, 0x0a, gives digits 0 and 10 and
      // so becomes "\x0a".
      out += digits[c >> 4];
      out += digits[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

ExchangeReporter::ExchangeReporter() {
  std::string path;
  if (quarlo::config_string_into("TESTD_REPORT_FILE", path) && !path.empty()) {
    // Append mode keeps what earlier runs wrote, and "e" closes the file on exec, so programs the
    // daemon starts do not inherit it. If the open fails, file_ stays null and reporting is off.
    file_ = std::fopen(path.c_str(), "ae");
  }
  answers_ = settings_list("TESTD_ANSWERS");
  replies_ = settings_list("TESTD_REPLIES");
  std::string not_valid;
  if (quarlo::config_string_into("TESTD_NOT_VALID", not_valid)) not_valid_ = split(not_valid, ',');
  // -1 means the list of valid commands is not made up; 0 already is a lie, an empty list.
  valid_count_ = quarlo::config_int("TESTD_VALID_COMMANDS", -1, -1, 1000000);
}

// Reports of exchanges that have not finished are dropped unwritten, since only exchangeFinished
// writes.
ExchangeReporter::~ExchangeReporter() {
  if (file_) std::fclose(file_);
}

void ExchangeReporter::line(const void* exchange, const std::string& key,
                            const std::string& value) {
  auto it = reports_.find(exchange);
  if (it == reports_.end()) return;
  it->second.text += key + "=" + escaped(value) + "\n";
}

void ExchangeReporter::note(const quarlo::Stream* stream, const std::string& key,
                            const std::string& value) {
  // A handler knows its stream but not the exchange, so the reports are searched for the one
  // started on that stream.
  for (auto& [exchange, report] : reports_) {
    if (report.stream == stream) report.text += key + "=" + escaped(value) + "\n";
  }
}

void ExchangeReporter::record(const void* exchange, const std::string& prefix,
                              const jovalin::Jovalin& rec) {
  // line would drop the output anyway; leaving here spares printing the whole record.
  if (reports_.find(exchange) == reports_.end()) return;
  std::string text;
  quarlo::print_jovalin_all_to_string(text, rec, nullptr);
  std::string names;
  for (const std::string& one : split(text, '\n')) {
    // Only the first " = " splits, so a value that holds one stays whole: Name = "a = b" is
    // reported under Name with the value "a = b", quotes included.
    const size_t eq = one.find(" = ");
    if (eq == std::string::npos) continue;
    line(exchange, prefix + "." + one.substr(0, eq), one.substr(eq + 3));
    if (!names.empty()) names += ",";
    names += one.substr(0, eq);
  }
  line(exchange, prefix + "_names", names);
}

void ExchangeReporter::exchangeStarted(const void* exchange, quarlo::Sock& sock, bool tcp,
                                       const char* key_id, const char* mac_key_id) {
  if (tcp) ++tcp_accepts_;
  // Without a report file nothing is kept: every later line finds no report,
  // and a benchmark measures the daemon core, not the reports.
  if (!file_) return;
  // The entry is reset because the pointer is only a key: a later exchange may come with the same
  // address, and must not continue an older text.
  Report& report = reports_[exchange];
  report.stream = &sock;
  report.text.clear();
  line(exchange, "transport", tcp ? "tcp" : "udp");
  line(exchange, "tcp_accepts", std::to_string(tcp_accepts_));
  if (!tcp) {
    line(exchange, "key_id", key_id ? key_id : "");
    line(exchange, "mac_key_id", mac_key_id ? mac_key_id : "");
  }
}

void ExchangeReporter::datagramKey(const void* exchange, const char* cipher_name) {
  line(exchange, "udp_key", cipher_name ? cipher_name : "(none)");
}

void ExchangeReporter::commandRead(const void* exchange, int command) {
  line(exchange, "command", std::to_string(command));
}

void ExchangeReporter::handshakeRecord(const void* exchange, const jovalin::Jovalin& auth_info) {
  record(exchange, "request", auth_info);
}

void ExchangeReporter::sessionLookedUp(const void* exchange, const char* sid, bool found) {
  line(exchange, found ? "resumed" : "invalid_session", sid ? sid : "");
}

void ExchangeReporter::sessionNegotiated(const void* exchange, const char* sid,
                                         jovalin::Jovalin* policy_to_send) {
  if (sid) line(exchange, "new_session", sid);
  if (!policy_to_send) return;
  // The lies go in before the record is reported, so the answer lines show what is handed back for
  // sending. A null policy gets neither.
  for (const auto& [name, value] : answers_) policy_to_send->InsertString(name, value);
  record(exchange, "answer", *policy_to_send);
}

void ExchangeReporter::authenticated(const void* exchange, bool skipped, int result,
                                     const char* method, const char* user) {
  if (skipped) {
    line(exchange, "authenticated", "skipped");
    return;
  }
  line(exchange, "authenticated", std::to_string(result));
  line(exchange, "method", method ? method : "");
  line(exchange, "user", user ? user : "");
}

void ExchangeReporter::channelProtected(const void* exchange, bool encryption, bool integrity) {
  line(exchange, "encryption", encryption ? "YES" : "NO");
  line(exchange, "integrity", integrity ? "YES" : "NO");
}

void ExchangeReporter::authorized(const void* exchange, bool granted) {
  line(exchange, "authorized", granted ? "1" : "0");
}

// A made-up list takes precedence over left-out commands; with neither set the reply keeps its own
// list. A count of 3 gives "100001,100002,100003".
void ExchangeReporter::lieAboutValidCommands(jovalin::Jovalin& reply) const {
  if (not_valid_.empty() && valid_count_ < 0) return;
  std::string valid;
  if (valid_count_ >= 0) {
    for (int command = 1; command <= valid_count_; ++command) {
      if (!valid.empty()) valid += ",";
      valid += std::to_string(100000 + command);
    }
  } else {
    std::string listed;
    reply.ComputeAttrString("ValidCommands", listed);
    for (const std::string& command : split(listed, ',')) {
      bool left_out = false;
      // Commands are compared as text, not as numbers: "60,61,62" without "61" becomes "60,62",
      // but a setting of "061" would leave out nothing.
      for (const std::string& not_valid : not_valid_) left_out = left_out || command == not_valid;
      if (left_out) continue;
      if (!valid.empty()) valid += ",";
      valid += command;
    }
  }
  reply.InsertString("ValidCommands", valid);
}

void ExchangeReporter::replyRecord(const void* exchange, jovalin::Jovalin& reply) {
  lieAboutValidCommands(reply);
  for (const auto& [name, value] : replies_) reply.InsertString(name, value);
  // This check must follow the changes above, which the reply needs even when no report is kept.
  if (reports_.find(exchange) == reports_.end()) return;
  // The long list is shortened in a copy, so that the reply itself keeps it in full.
  jovalin::Jovalin reported(reply);
  std::string valid;
  reported.ComputeAttrString("ValidCommands", valid);
  if (valid.size() > 200) {
    reported.InsertString("ValidCommands", std::to_string(valid.size()) + " characters");
  }
  record(exchange, "reply", reported);
}

void ExchangeReporter::exchangeFinished(const void* exchange, const char* outcome) {
  auto it = reports_.find(exchange);
  if (it == reports_.end()) return;
  // Appending the result leaves the iterator valid, as line changes the entry's text but adds no
  // entry.
  line(exchange, "result", outcome ? outcome : "");
  if (file_) {
    const std::string whole = "BEGIN\n" + it->second.text + "END\n";
    std::fwrite(whole.data(), 1, whole.size(), file_);
    // Flushed at once, so a test can read the report while the daemon still runs.
    std::fflush(file_);
  }
  reports_.erase(it);
}

}  // namespace quarlo_test
