/*
 * Turns the text of the reconnect file back into records: the reader hands each line to the
 * parser, passes good ones to the callback and logs bad ones by number without stopping, so one
 * damaged line does not cost the rest.
 */
#include "rlb/server/reconnect_file_lines.h"

#include "quarlo_utils/addresses/rlb_contact.h"
#include "quarlo_utils/logging/dprintf.h"

namespace quarlo {

bool parse_reconnect_file_line(const char* line, ReconnectFileLine& out) {
  char id_text[128];
  char cookie_text[128];
  // A width of 127 leaves each 128-byte buffer room for the terminator.
  return std::sscanf(line, "%127s %127s %127s", out.peer_ip, id_text, cookie_text) == 3 &&
         parse_rlb_id(id_text, out.id) && parse_rlb_id(cookie_text, out.cookie);
}

void read_reconnect_file_lines(FILE* fp, const char* name,
                               const std::function<void(const ReconnectFileLine&)>& take) {
  char line[128];
  unsigned long line_number = 0;
  while (std::fgets(line, sizeof line, fp)) {
    ++line_number;
    ReconnectFileLine parsed;
    if (parse_reconnect_file_line(line, parsed)) {
      take(parsed);
    } else {
      dprintf(D_ALWAYS, "RLB: ERROR: line %lu is invalid in %s.\n", line_number, name);
    }
  }
}

}  // namespace quarlo
