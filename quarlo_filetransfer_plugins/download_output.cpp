#include "quarlo_filetransfer_plugins/download_output.h"

#include <errno.h>

#include <cstring>

#include "quarlo_filetransfer_plugins/download_sink.h"
#include "quarlo_filetransfer_plugins/file_kinds.h"
#include "quarlo_filetransfer_plugins/local_failures.h"
#include "quarlo_platform/files/files.h"

namespace quarlo {
namespace {

// DEST there and no regular file: a device or a fifo is written as the bytes
// come, as the reader on its other side expects. Opened as it is and never
// created, emptied unless the attempt resumes.
FILE* open_direct_output(const char* dest, bool resuming) {
  const int flags = quarlo_platform::_O_WRONLY |
                    (resuming ? quarlo_platform::_O_APPEND : quarlo_platform::_O_TRUNC);
  const int descriptor = quarlo_platform::open_with_flags(dest, flags, 0);
  if (descriptor < 0) return nullptr;
  FILE* out = quarlo_platform::open_descriptor_stream(descriptor, resuming ? "a" : "w");
  if (!out) {
    const int error = errno;
    quarlo_platform::close_descriptor(descriptor);
    errno = error;
  }
  return out;
}

// Readies an opened output for the attempt (see open_attempt_output).
// Without a position to resume from, the attempt starts over. False with
// errno set when the output cannot be cut back.
bool ready_output(AttemptOutput& output, ResumeState& resume_state) {
  if (output.resuming) {
    off_t length = -1;
    if (fseeko(output.file, 0, SEEK_END) == 0) length = ftello(output.file);
    if (length >= 0) {
      resume_state.offset = length;
      return true;
    }
    output.resuming = false;
    resume_state.resume = false;
    return cut_output(output.file, 0);
  }
  // Direct output was emptied by its open; the staged file holds what the
  // attempt before this one left.
  return output.kind != OutputKind::kStaged || cut_output(output.file, 0);
}

}  // namespace

AttemptOutput open_attempt_output(const char* dest, bool diagnostic, const std::string& shown_url,
                                  ResumeState& resume_state, StagedOutput& staged) {
  AttemptOutput output;
  if (strcmp(dest, "-") == 0) {
    if (diagnostic) fprintf(stderr, "fetching %s to stdout\n", shown_url.c_str());
    output.file = stdout;
    return output;
  }
  output.resuming = resume_state.resume;
  // A run that staged its output keeps to it; links are followed.
  quarlo_platform::FileStat status;
  const bool direct = !staged.file && quarlo_platform::stat_path(dest, &status) == 0 &&
                      !is_regular_file_mode(status.mode);
  output.kind = direct ? OutputKind::kDirect : OutputKind::kStaged;
  StageFailure failure;
  output.file = direct ? open_direct_output(dest, output.resuming)
                       : open_staged_output(dest, staged, failure);
  int error = output.file ? 0 : direct ? errno : failure.error;
  if (output.file && !ready_output(output, resume_state)) {
    error = errno;
    if (direct) fclose(output.file);
    output.file = nullptr;
  }
  if (diagnostic) fprintf(stderr, "fetching %s to %s\n", shown_url.c_str(), dest);
  if (!output.file) {
    fprintf(stderr, "ERROR: could not open output file %s\n", dest);
    if (failure.beside) {
      report_unmade_beside(dest, failure.folder, error);
    } else if (error != 0) {
      report_unopened_output(dest, error);
    }
  }
  return output;
}

bool finish_attempt_output(AttemptOutput& output, StagedOutput& staged, bool whole) {
  errno = 0;
  const bool flushed = fflush(output.file) == 0;
  switch (output.kind) {
    case OutputKind::kStandardOutput: return flushed;
    case OutputKind::kDirect: return fclose(output.file) == 0 && flushed;
    case OutputKind::kStaged: break;
  }
  if (!flushed || !whole) return flushed;
  return commit_staged_output(staged);
}

}  // namespace quarlo
