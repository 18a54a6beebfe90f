// Whether a process exists and has not ended, for the rooms that ask it of
// a child or of the parent daemon (signal messages, the keep-alive).
#pragma once

namespace quarlo {

// A child that ended and is not reaped yet is not alive; one of another
// user that cannot be opened is.
bool IsPidAlive(int pid);

}  // namespace quarlo
