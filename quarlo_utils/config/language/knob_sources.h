// Opening and closing a configuration source: a file, or the output of a
// command (a name ending in '|'), recorded in the table's source list; and
// copying a source into a cache file that later reads take instead.
//
// Commands run from an argument list (a V1 raw or V2 quoted command line),
// never through a shell, as the caller: its identity and privilege state
// are kept (the child-program layer leaves its drop-privileges flag unused).
#pragma once

#include <cstdio>
#include <string>

#include "quarlo_utils/config/table/knob_table.h"

namespace quarlo {

// The text of a source that could not be opened, with the host's reason:
// "TEXT (REASON)", as "can't open file (No such file or directory)".
std::string unopened_source_text(const char* text, int error_number);

// Adds the name to the table's sources, fills source (command flag
// included) and opens the file or starts the command with its standard
// output readable. NULL with errmsg set on failure.
FILE* open_knob_source(KnobSource& source, const char* name, bool as_command, KnobTable& table,
                       std::string& errmsg);

// Copies the file (or the command's output) into destination, then opens
// the copy; source then names the file or command. The copy is written
// owner-only to a new file beside destination and renamed over it, so it
// never goes through a link or into a file another account owns. A command that exits
// with a non-zero code (kept in exit_code), or a read or write error,
// deletes the destination: NULL with errmsg set.
FILE* copy_source_into_file(KnobSource& source, const char* name, bool as_command,
                            const char* destination, KnobTable& table, int& exit_code,
                            std::string& errmsg);

// Opens a cache file of 'include command into' for reading, or NULL: only a
// regular file reached without a symbolic link and owned by the reader or
// root is read, since its text is taken as configuration.
FILE* open_source_cache(const char* path);

// Closes a source; a command is waited for, and a non-zero exit code turns
// a successful status into -1 (reported). Returns the final status.
int close_knob_source(FILE* file, KnobSource& source, KnobTable& table, int status);

}  // namespace quarlo
