// The console: the terminal of standard input, read a line at a time.
//
// A password prompt needs the terminal in line mode with echo off, and
// needs its previous mode back whatever happens during the read; the mode
// change and the read live here together so no caller can forget the
// restore.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quarlo_platform {

// Reads one line from standard input into buffer (size at least 1), NUL
// terminated, without the line feed that ends it; the bytes are kept as
// typed. When standard input is a terminal it is switched to line mode,
// echoing only when echo is true, and its previous mode is put back before
// the call returns; otherwise the line is read as it comes. Bytes past
// size - 1 are read up to the end of the line and dropped, so the rest of
// a secret never reaches the next reader of the terminal.
//
// The number of bytes kept; -1 (errno set) on a read error or when the
// input ended before a single byte or line feed arrived.
int64_t read_console_line(char* buffer, size_t size, bool echo);

}  // namespace quarlo_platform
