// libcurl's account of a transfer on standard error, for -diagnostic: its
// info lines and the headers sent and received, each block after "* ", "> "
// or "< " as libcurl prints them itself, but first passed through a
// SecretRedactor, so no credential of the run's URLs is shown. The bodies
// are not shown.
#pragma once

#include <curl/curl.h>

#include "quarlo_filetransfer_plugins/secret_redactor.h"

namespace quarlo {

// Routes the handle's verbose output through `redactor`, which must outlive
// every use of the handle, its clean-up included (closing a connection is
// reported too). The attempts still turn verbose output on.
void show_redacted_trace(CURL* handle, const SecretRedactor& redactor);

}  // namespace quarlo
