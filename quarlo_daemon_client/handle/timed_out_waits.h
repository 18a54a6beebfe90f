// The reason a client's wait on a daemon ended at its bound: whom it waited
// for, what for, and "timed out after N s" (", the deadline of the whole
// call" after it where that deadline ended the wait), on the caller's error
// stack and in the log.
#pragma once

#include <string>

namespace quarlo {

class ErrorStack;
class Sock;

// After a failed read of sock: when the read ended at its bound (the
// socket's time-out or deadline, or a client's default wait), pushes
// ("TIREL", 6008, text) onto errstack when there is one, logs it and
// returns the text; otherwise "". awaited names what was waited for ("the
// reply to STORE_CRED").
std::string note_timed_out_wait(ErrorStack* errstack, Sock& sock, const char* awaited);

// After a failed read of sock: note_timed_out_wait's text when the read
// ended at its bound; else, when the peer closed or reset the connection
// in it, pushes ("TIREL", 6009, "the daemon at <addr> closed the connection
// after the header of <awaited>, ...") the same way. "" when neither.
std::string note_failed_read(ErrorStack* errstack, Sock& sock, const char* awaited);

}  // namespace quarlo
