// The last error of the X.509 proxy functions: one process-wide text,
// empty at start, replaced by every failing call. Not locked: the functions
// run on the thread that owns the connection, as the rest of the security
// layer does.
#pragma once

namespace quarlo {

// The text of the last failure ("" when none yet).
const char* x509_last_error_text();
// Replaces the last error.
void x509_set_error_text(const char* text);

}  // namespace quarlo
