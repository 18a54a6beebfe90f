// The connection broker's readers over arbitrary input. The first byte picks
// what the rest is:
//   0  a record, one "Name = expression" per line, through every record
//      check (registration, reply, request, forwarded request, hello,
//      result, heartbeat) and the listener's and the client's readings of
//      them;
//   1  a text through the id and contact helpers;
//   2  the contents of a reconnect file, through its line reader.
// What a check accepts must agree with the helpers it is built on.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "fuzz/daemon_records.h"
#include "fuzz/fuzz_checks.h"
#include "jovalin/expressions/jovalin.h"
#include "quarlo_utils/addresses/rlb_contact.h"
#include "quarlo_utils/errors/error_stack.h"
#include "quarlo_utils/logging/dprintf.h"
#include "rlb/protocol/rlb_records.h"
#include "rlb/server/reconnect_file_lines.h"

namespace {

void id_round_trips(uint32_t id) {
  uint32_t back = 0;
  trap_unless(quarlo::parse_rlb_id(quarlo::format_rlb_id(id).c_str(), back) && back == id);
}

void check_record(const std::string& text) {
  jovalin::Jovalin record;
  size_t start = 0;
  while (start <= text.size()) {
    const size_t end = text.find('\n', start);
    const std::string line = text.substr(start, end == std::string::npos ? end : end - start);
    record.InsertAssignmentText(line);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  quarlo::RLBRegistration registration;
  quarlo::read_rlb_registration(record, registration);
  if (registration.reconnect) id_round_trips(registration.id);

  std::string contact;
  uint32_t cookie = 0;
  if (quarlo::read_rlb_registration_reply(record, contact, cookie)) {
    uint32_t id = 0;
    trap_unless(quarlo::parse_rlb_contact_id(contact.c_str(), id));
  }

  // The listener takes a reply's contact and cookie as texts: whatever the
  // full check accepts, it takes too.
  std::string listener_contact;
  std::string listener_cookie;
  bool has_cookie = false;
  const bool listener_takes =
      quarlo::read_rlb_registration_contact(record, listener_contact, listener_cookie, has_cookie);
  trap_unless(listener_takes == record.ComputeAttrString("RLBID", contact));
  if (listener_takes) trap_unless(listener_contact == contact);

  quarlo::RLBRequest request;
  if (quarlo::check_rlb_request(record, request) == quarlo::RLBRequestCheck::ok) {
    uint32_t id = 0;
    trap_unless(quarlo::parse_rlb_id(request.id_text.c_str(), id) && id == request.id);
  }

  quarlo::RLBForwardedRequest forwarded;
  if (quarlo::read_rlb_forwarded_request(record, forwarded)) {
    jovalin::Jovalin result;
    quarlo::build_rlb_result(result, forwarded, true, nullptr);
    quarlo::RLBResult read;
    quarlo::read_rlb_result(result, read);
    trap_unless(read.result && read.request_id_valid && read.connect_id == forwarded.connect_id);
  }
  // The listener checks a forwarded request with the hello's check, and
  // the client reads the hello it gets back with it: a request the full
  // check accepts passes, with the same texts.
  const bool full = quarlo::read_rlb_forwarded_request(record, forwarded);
  quarlo::RLBForwardedRequest as_hello;
  if (full) {
    trap_unless(quarlo::read_rlb_hello(record, as_hello));
    trap_unless(as_hello.my_address == forwarded.my_address &&
                as_hello.connect_id == forwarded.connect_id &&
                as_hello.request_id_text == forwarded.request_id_text);
  }
  if (quarlo::read_rlb_hello(record, as_hello)) {
    jovalin::Jovalin hello;
    quarlo::build_rlb_hello(hello, as_hello);
    quarlo::RLBForwardedRequest again;
    trap_unless(quarlo::read_rlb_hello(hello, again) && again.connect_id == as_hello.connect_id);
  }

  quarlo::RLBResult result;
  quarlo::read_rlb_result(record, result);
  if (result.request_id_valid) id_round_trips(result.request_id);
  bool success = false;
  std::string error;
  bool has_error = false;
  quarlo::read_rlb_reply(record, success, error, has_error);
  quarlo::is_rlb_heartbeat(record);
}

void check_helpers(const std::string& text) {
  uint32_t id = 0;
  if (quarlo::parse_rlb_id(text.c_str(), id)) id_round_trips(id);
  std::string address;
  std::string id_text;
  quarlo::ErrorStack errors;
  const bool split = quarlo::split_rlb_contact(text.c_str(), address, id_text, "fuzz", &errors);
  trap_unless(split == (text.find('#') != std::string::npos));
  if (split) trap_unless(address + "#" + id_text == text);
  uint32_t contact_id = 0;
  uint32_t direct_id = 0;
  const bool from_contact = quarlo::parse_rlb_contact_id(text.c_str(), contact_id);
  trap_unless(from_contact == (split && quarlo::parse_rlb_id(id_text.c_str(), direct_id)));
  if (from_contact) {
    trap_unless(contact_id == direct_id);
    uint32_t again = 0;
    trap_unless(quarlo::parse_rlb_contact_id(
                    quarlo::make_rlb_contact(address.c_str(), contact_id).c_str(), again) &&
                again == contact_id);
  }
}

void check_reconnect_file(const uint8_t* data, size_t size) {
  FILE* fp = std::tmpfile();
  if (!fp) return;
  if (size > 0 && std::fwrite(data, 1, size, fp) != size) {
    std::fclose(fp);
    return;
  }
  std::rewind(fp);
  quarlo::read_reconnect_file_lines(fp, "fuzz", [](const quarlo::ReconnectFileLine& line) {
    // A line that reads is written back as the server writes it, and reads
    // back alike.
    const std::string written = std::string(line.peer_ip) + " " + quarlo::format_rlb_id(line.id) +
                                " " + quarlo::format_rlb_id(line.cookie) + "\n";
    quarlo::ReconnectFileLine again;
    trap_unless(written.size() > 127 ||
                (quarlo::parse_reconnect_file_line(written.c_str(), again) && again.id == line.id &&
                 again.cookie == line.cookie && std::string(again.peer_ip) == line.peer_ip));
  });
  std::fclose(fp);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = [] {
    quarlo::dprintf_mark_configured();
    fuzz_support::set_up_records_as_a_daemon_does();
    return true;
  }();
  (void)ready;
  if (size < 1 || size > 8192) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: check_record(text); break;
    case 1:
      check_helpers(text.substr(0, text.find('\0')));  // texts end at their NUL
      break;
    default: check_reconnect_file(data + 1, size - 1); break;
  }
  return 0;
}
