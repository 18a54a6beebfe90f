// The last error of the X.509 proxy functions: a text per thread, empty at
// start, replaced by every failing call on that thread. Per thread, so that
// two connections delegating on two threads at once never read a text the
// other is replacing, and each reads its own failure.
#pragma once

namespace quarlo {

// The text of the calling thread's last failure ("" when none yet). Valid
// until the thread's next failing call.
const char* x509_last_error_text();
// Replaces the calling thread's last error.
void x509_set_error_text(const char* text);

}  // namespace quarlo
