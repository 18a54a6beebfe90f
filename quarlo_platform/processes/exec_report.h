// The pipe through which a forked child reports a failed exec: the child
// writes its errno and exits; a successful exec closes the pipe unwritten
// (both ends are close-on-exec).
#pragma once

namespace quarlo_platform {

// Reads the report from the parent's end and closes it: the errno of the
// failed exec, or 0 when the exec succeeded.
int read_exec_report(int read_end);

}  // namespace quarlo_platform
