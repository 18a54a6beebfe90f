// Files that hold secrets: read whole and only when unchanged during the
// read, written owner-only (or owner and group), replaced through a
// temporary file and a rename, and the fixed scrambling of stored pool
// secrets.
//
// Every call reports failure by its result and one log line. A write
// succeeds only when every byte reached the file; the file always ends with
// the mode asked for, and a symbolic link is never written through.
#pragma once

#include <cstddef>

namespace quarlo {

// The whole file in a malloc'd buffer the caller frees (at least one byte
// long, so an empty file gives a buffer and size 0). Refused when the file
// changed between the two status queries around the read. With as_root the
// open happens as PRIV_ROOT.
bool read_secure_file(const char* path, void** buffer, size_t* size, bool as_root = true);

// Creates or truncates the file with mode 0600 (0640 when group_readable),
// also when it existed with another mode, and writes data to it. A file
// that exists and belongs to another account than the writer's is refused,
// as is anything but a plain file.
bool write_secure_file(const char* path, const void* data, size_t length, bool as_root,
                       bool group_readable = false);

// Writes path + temporary_suffix (a stale one removed first, the new one
// created exclusively) and renames it over path. On failure no temporary
// file is left behind.
bool replace_secure_file(const char* path, const char* temporary_suffix, const void* data,
                         size_t length, bool as_root, bool group_readable = false);

// out[i] = in[i] XOR key[i mod 4]; its own inverse. out may be in.
void scramble_bytes(char* out, const char* in, size_t length);

// Scrambles a copy of the data (or of the text without its terminator) and
// writes it owner-only as root.
bool write_scrambled_secure_file(const char* path, const void* data, size_t length);
bool write_scrambled_secure_text(const char* path, const char* text);

// For tests: called with the path after read_secure_file has read the bytes
// and before it queries the status again. nullptr removes it.
using ReadSecureFileHook = void (*)(const char* path);
void set_read_secure_file_hook(ReadSecureFileHook hook);

}  // namespace quarlo
