// C-runtime numbers as they travel between processes.
//
// Error numbers and open flags cross a connection in the numbering of the
// system's reference run-time library, whatever this host calls them:
//   - 38 error numbers have a fixed wire code; any other host value passes
//     unchanged, except one that equals a wire code of the table (it would
//     read back as a different error), which is sent as EIO (5);
//   - unlisted wire values pass unchanged when read;
//   - open flags map flag by flag to fixed wire bits; other bits are dropped.
#pragma once

namespace quarlo {

// The wire code for a host errno value, and back.
int errno_to_wire(int host_errno);
int errno_from_wire(int wire_code);

// Wire bits: read-only 0, write-only 0x1, read-write 0x2, create 0x100,
// truncate 0x200, exclusive 0x400, append 0x1000.
int open_flags_to_wire(int host_flags);
int open_flags_from_wire(int wire_bits);

}  // namespace quarlo
