// Passwords typed at the console or kept in a scrambled file.
#pragma once

#include <cstddef>

namespace quarlo {

class ErrorStack;

// Prints "Enter password: " and reads the password without echo: a new
// 256-byte malloc'd text (the caller wipes and frees it), or null.
char* prompt_for_password();

// Reads one line from the terminal of standard input into buffer, echoing
// it only when echo is true, and gives the terminal its previous mode back.
// Trailing carriage returns and line feeds are dropped; the other bytes are
// kept as typed, at most size - 1 of them. False when nothing could be
// read (the input ended or failed), with buffer empty.
bool read_console_password(char* buffer, size_t size, bool echo);

// The secret of a scrambled password file (written by
// write_scrambled_secure_file), read securely as root and cut at its first
// NUL: a new malloc'd text the caller wipes and frees, or null, with
// ("CRED", 1, ...) pushed onto errstack when one is given.
char* read_password_from_filename(const char* path, ErrorStack* errstack);

}  // namespace quarlo
