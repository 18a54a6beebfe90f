// Whole files over a ReliSock.
//
// The size goes first, in a message of its own (with AES-GCM followed by the
// sender's chunk size). The body follows raw on the connection, outside the
// framing (encrypted with the stream cipher when the socket encrypts), or
// with AES-GCM as one message per chunk. An empty file is followed by the
// marker 666 in the next message, which the caller ends.
//
// Both sides keep the protocol going where they can: a file that cannot be
// opened travels as an empty one, and a receiver that cannot write reads the
// rest and drops it, so that the connection stays in step.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "quarlo_io/tcp/reli_sock.h"
#include "quarlo_platform/files/files.h"
#include "quarlo_platform/transmit/transmit_file.h"
#include "quarlo_utils/files/directories/limit_directory_access.h"
#include "quarlo_utils/files/directories/stat_info.h"
#include "quarlo_utils/files/opening/fsync_if_enabled.h"
#include "quarlo_utils/files/opening/safe_open.h"
#include "quarlo_utils/files/paths/path_utils.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/time/unix_time.h"

namespace quarlo {

namespace platform = quarlo_platform;

namespace {

constexpr unsigned int kEmptyFileMarker = 666;
// The largest body handed to the host in one call.
constexpr int64_t kLargestTransmit = 2147483646;
constexpr uint32_t kRegularFile = 0x8000;
constexpr uint32_t kFileTypeMask = 0xF000;

int64_t now_usec() {
  int usec = 0;
  const int64_t seconds = unix_time_usec(usec);
  return seconds * 1000000 + usec;
}

time_t now_seconds() {
  int usec = 0;
  return static_cast<time_t>(unix_time_usec(usec));
}

// read() retried after signals: the count, 0 at the end, -1 on failure.
// Writes the bytes received, all of them unless the write fails: then
// write_error holds the reason (EIO when the host took nothing) and the
// count says how many were written.
int write_received_bytes(int fd, const char* bytes, int count, int& write_error) {
  int written = 0;
  while (written < count) {
    const int64_t rval =
        platform::write_descriptor(fd, bytes + written, static_cast<size_t>(count - written));
    if (rval < 0) {
      if (errno == EINTR) continue;
      write_error = errno;
      dprintf(D_ALWAYS, "ReliSock::get_file: write() returned %d: %s (errno=%d)\n",
              static_cast<int>(rval), strerror(write_error), write_error);
      break;
    }
    if (rval == 0) {
      // The bytes were taken off the connection all the same; the file
      // is short, which is a failed write.
      write_error = EIO;
      dprintf(D_ALWAYS,
              "ReliSock::get_file: write() returned 0: wrote %d out of %d bytes (errno=%d "
              "%s)\n",
              written, count, errno, strerror(errno));
      break;
    }
    written += static_cast<int>(rval);
  }
  return written;
}

int64_t read_some(int fd, char* buffer, size_t length) {
  for (;;) {
    const int64_t got = platform::read_descriptor(fd, buffer, length);
    if (got >= 0 || errno != EINTR) return got;
  }
}

const char* host_path(const char* path) { return is_null_device(path) ? "/dev/null" : path; }

bool is_regular_file(int fd) {
  platform::FileStat status{};
  return platform::stat_descriptor(fd, &status) == 0 &&
         (status.mode & kFileTypeMask) == kRegularFile;
}

// Where a receive goes and what the call did to it, so that a failed
// receive takes back only what this call changed.
struct Destination {
  int fd = -1;
  bool created = false;
  bool truncated = false;
  int64_t length_before = -1;  // an appended regular file's length
};

// Opens for appending an existing file, remembering its length.
bool open_for_append(const char* path, int flags, Destination& out) {
  out.fd = safe_open_existing_nocheck(path, flags | _O_APPEND);
  if (out.fd < 0) return false;
  platform::FileStat status{};
  if (platform::stat_descriptor(out.fd, &status) == 0 &&
      (status.mode & kFileTypeMask) == kRegularFile) {
    out.length_before = status.size;
  }
  return true;
}

// Opens an existing file and empties it, or creates a new one with mode
// 0600; a racing creator or remover makes it try again, a bounded number of
// times.
bool open_for_writing(const char* path, int flags, Destination& out) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    out.fd = safe_open_existing_nocheck(path, flags);
    if (out.fd >= 0) {
      platform::FileStat status{};
      if (platform::stat_descriptor(out.fd, &status) != 0) break;
      if ((status.mode & kFileTypeMask) == kRegularFile && status.size != 0) {
        if (platform::resize_descriptor(out.fd, 0) != 0) break;
        out.truncated = true;
      }
      return true;
    }
    if (errno != ENOENT) return false;
    out.fd = safe_create_exclusive(path, flags, 0600);
    if (out.fd >= 0) {
      out.created = true;
      return true;
    }
    if (errno != EEXIST) return false;
  }
  if (out.fd >= 0) {
    const int error = errno;
    platform::close_descriptor(out.fd);
    out.fd = -1;
    errno = error;
  } else {
    errno = EAGAIN;
  }
  return false;
}

}  // namespace

int ReliSock::put_empty_file(int64_t& size) {
  const bool aes = aes_encrypting();
  size = 0;
  encode();
  int64_t zero = 0;
  int64_t one = 1;
  if (!code(zero) || (aes && !code(one)) || !end_of_message()) {
    dprintf(D_ALWAYS, "ReliSock: put_file: failed to send dummy file size\n");
    return -1;
  }
  unsigned int marker = kEmptyFileMarker;
  if (!code(marker)) return -1;
  return 0;
}

int ReliSock::put_file(int64_t& size, const char* source, int64_t offset, int64_t max_bytes,
                       TransferQueueIo* xfer_q) {
  int fd = -1;
  if (!allow_shadow_access(source)) {
    errno = EACCES;
  } else {
    fd = safe_open_wrapper(host_path(source), _O_RDONLY | _O_BINARY | _O_SEQUENTIAL, 0);
  }
  if (fd < 0) {
    const int error = errno;
    dprintf(D_ALWAYS, "ReliSock: put_file: Failed to open file %s, errno = %d.\n", source, error);
    const int result = put_empty_file(size);
    errno = error;
    return result < 0 ? result : -2;
  }
  dprintf(D_FULLDEBUG, "put_file: going to send from filename %s\n", source);

  int result = put_file(size, fd, offset, max_bytes, xfer_q);
  const int error = errno;
  if (platform::close_descriptor(fd) < 0) {
    dprintf(D_ALWAYS, "ReliSock: put_file: close failed, errno = %d (%s)\n", errno,
            strerror(errno));
    return -1;
  }
  errno = error;
  return result;
}

int ReliSock::put_file(int64_t& size, int fd, int64_t offset, int64_t max_bytes,
                       TransferQueueIo* xfer_q) {
  const bool aes = aes_encrypting();
  const int64_t chunk = aes ? kAesFileChunk : kFileChunk;

  StatInfo status(fd);
  if (status.Error() != SIGood) {
    dprintf(D_ALWAYS, "ReliSock: put_file: StatBuf failed: %d %s\n", status.Errno(),
            strerror(status.Errno()));
    return -1;
  }
  if (status.IsDirectory()) {
    dprintf(D_ALWAYS, "ReliSock: put_file: Failed because directories are not supported.\n");
    const int result = put_empty_file(size);
    errno = EISDIR;
    return result < 0 ? result : -2;
  }

  const int64_t filesize = status.GetFileSize();
  dprintf(D_FULLDEBUG, "put_file: Found file size %lld\n", static_cast<long long>(filesize));
  if (offset > filesize) {
    // Nothing is left to send: an empty file goes out, never a negative
    // size, which a receiver refuses as a lie.
    dprintf(D_ALWAYS, "ReliSock::put_file: offset %lld is larger than file %lld!\n",
            static_cast<long long>(offset), static_cast<long long>(filesize));
  }
  int64_t bytes_to_send = std::max<int64_t>(filesize - offset, 0);
  bool truncated = false;
  if (max_bytes >= 0 && max_bytes < bytes_to_send) {
    bytes_to_send = max_bytes;
    truncated = true;
  }

  // Positioned before anything is announced: bytes from the wrong place
  // would arrive as if they were the file.
  if (offset != 0 && platform::seek_descriptor(fd, offset, platform::SeekFrom::Start) < 0) {
    dprintf(D_ALWAYS, "ReliSock: put_file: Seek failed: %d %s\n", errno, strerror(errno));
    return -1;
  }

  encode();
  int64_t announced = bytes_to_send;
  int64_t announced_chunk = chunk;
  if (!code(announced) || (aes && !code(announced_chunk)) || !end_of_message()) {
    dprintf(D_ALWAYS, "ReliSock: put_file: Failed to send filesize.\n");
    return -1;
  }
  dprintf(D_FULLDEBUG, "put_file: sending %lld bytes\n", static_cast<long long>(bytes_to_send));

  int64_t total = 0;
  if (bytes_to_send > 0) {
    const bool sent = !is_encrypting() && offset == 0 && bytes_to_send <= kLargestTransmit
                          ? put_file_transmitted(fd, bytes_to_send, xfer_q, total)
                          : put_file_chunks(fd, bytes_to_send, chunk, aes, xfer_q, total);
    if (!sent) return -1;
  }

  if (aes && !prepare_for_nobuffering(1)) {
    dprintf(D_ALWAYS, "put_file: prepare_for_nobuffering() failed!\n");
    return -1;
  }
  if (bytes_to_send == 0) {
    unsigned int marker = kEmptyFileMarker;
    if (!code(marker)) return -1;
  }

  dprintf(D_FULLDEBUG, "ReliSock: put_file: sent %lld bytes\n", static_cast<long long>(total));
  if (total < bytes_to_send) {
    dprintf(D_ALWAYS, "ReliSock: put_file: only sent %lld bytes out of %lld\n",
            static_cast<long long>(total), static_cast<long long>(filesize));
    return -1;
  }
  if (truncated) {
    dprintf(D_ALWAYS,
            "ReliSock: put_file: only sent %lld bytes out of %lld because maximum upload bytes "
            "was exceeded.\n",
            static_cast<long long>(total), static_cast<long long>(filesize));
    size = bytes_to_send;
    return -5;
  }
  size = filesize;
  return 0;
}

bool ReliSock::put_file_transmitted(int fd, int64_t bytes_to_send, TransferQueueIo* xfer_q,
                                    int64_t& total) {
  // The host hands the file to the connection itself.
  if (!prepare_for_nobuffering(1)) {
    dprintf(D_ALWAYS, "ReliSock: put_file: failed to drain buffers!\n");
    return false;
  }
  const int64_t start = now_usec();
  if (platform::transmit_file(sock_handle, fd, bytes_to_send, write_wait_seconds()) !=
      bytes_to_send) {
    dprintf(D_ALWAYS, "ReliSock: put_file: TransmitFile() failed, errno=%d\n", errno);
    return false;
  }
  total = bytes_to_send;
  bytes_sent += static_cast<double>(total);
  if (xfer_q) {
    xfer_q->add_net_write_usec(now_usec() - start);
    xfer_q->add_bytes_sent(total);
    xfer_q->maybeReportIO(now_seconds());
  }
  return true;
}

bool ReliSock::put_file_chunks(int fd, int64_t bytes_to_send, int64_t chunk, bool aes,
                               TransferQueueIo* xfer_q, int64_t& total) {
  std::vector<char> buffer(static_cast<size_t>(chunk));
  while (total < bytes_to_send) {
    const int64_t read_start = now_usec();
    const int64_t wanted = std::min(chunk, bytes_to_send - total);
    const int64_t got = read_some(fd, buffer.data(), static_cast<size_t>(wanted));
    const int64_t read_end = now_usec();
    // A short file ends the loop; the caller counts what was sent.
    if (got <= 0) break;
    const int n = static_cast<int>(got);
    int put = 0;
    if (aes) {
      put = emit_bytes(buffer.data(), n);
      if (put == n && !end_of_message()) put = -1;
    } else {
      put = put_bytes_nobuffer(buffer.data(), n, false);
    }
    if (put < n) {
      dprintf(D_ALWAYS,
              "ReliSock::put_file: failed to put %d bytes (put_bytes_nobuffer() returned %d)\n", n,
              put);
      return false;
    }
    total += n;
    if (xfer_q) {
      xfer_q->add_file_read_usec(read_end - read_start);
      xfer_q->add_net_write_usec(now_usec() - read_end);
      xfer_q->add_bytes_sent(n);
      xfer_q->maybeReportIO(now_seconds());
    }
  }
  return true;
}

bool ReliSock::get_file_header(int64_t& filesize, int64_t& chunk) {
  decode();
  bool header_read = code(filesize) != 0;
  if (header_read && aes_encrypting()) {
    // The buffer is as large as the sender's chunk: a peer may not choose it.
    header_read = code(chunk) && chunk >= 1 && chunk <= kMaxAnnouncedChunk;
  }
  if (!header_read || !end_of_message()) {
    dprintf(D_ALWAYS, "Failed to receive filesize in ReliSock::get_file\n");
    file_failure_text = "no file size came from the peer";
    return false;
  }
  return true;
}

int ReliSock::refuse_file_size(int64_t filesize, int64_t allowed) {
  // A size below 0 would read as an empty file received whole; one past
  // the limit is refused before a byte of it is written.
  if (filesize >= 0 && filesize <= allowed) return 0;
  const auto size = static_cast<long long>(filesize);
  file_failure_text = "the peer announced a file of " + std::to_string(size) + " bytes";
  if (filesize >= 0) {
    file_failure_text +=
        ", more than the " + std::to_string(static_cast<long long>(allowed)) + " bytes allowed";
  }
  dprintf(D_ALWAYS, "get_file: %s; refused.\n", file_failure_text.c_str());
  return filesize < 0 ? -1 : -5;
}

void ReliSock::note_file_body_failure(int64_t total, int64_t filesize) {
  const std::string progress = " after " + std::to_string(static_cast<long long>(total)) + " of " +
                               std::to_string(static_cast<long long>(filesize)) + " bytes";
  if (call_deadline_passed()) {
    file_failure_text =
        "the call's deadline of " + std::to_string(call_seconds()) + " s passed" + progress;
  } else if (peer_closed_seen() || _state != sock_connected) {
    file_failure_text = "the peer ended the connection" + progress;
  } else {
    file_failure_text = "reading the file failed" + progress;
  }
  dprintf(D_ALWAYS, "get_file: %s.\n", file_failure_text.c_str());
}

bool ReliSock::get_file_trailer(int fd, int64_t filesize, int64_t total, bool flush_buffers,
                                bool aes) {
  if (aes && !prepare_for_nobuffering(0)) {
    dprintf(D_ALWAYS, "get_file: prepare_for_nobuffering() failed!\n");
    return false;
  }
  if (filesize == 0) {
    unsigned int marker = 0;
    if (!code(marker) || marker != kEmptyFileMarker) {
      dprintf(D_ALWAYS, "get_file: Zero-length file check failed!\n");
      return false;
    }
  }

  if (flush_buffers && fd != GET_FILE_DISCARD && fsync_if_enabled(fd) < 0 && errno != EINVAL) {
    // EINVAL: a device or pipe, which has nothing to flush.
    dprintf(D_ALWAYS, "get_file(): ERROR on fsync: %d\n", errno);
    return false;
  }
  if (fd == GET_FILE_DISCARD) {
    dprintf(D_FULLDEBUG, "get_file(): consumed %lld bytes of file transmission\n",
            static_cast<long long>(total));
  } else {
    dprintf(D_FULLDEBUG, "get_file: wrote %lld bytes to file\n", static_cast<long long>(total));
  }

  return true;
}

int ReliSock::get_file(int64_t& size, int fd, bool flush_buffers, bool append, int64_t max_bytes,
                       TransferQueueIo* xfer_q) {
  const bool aes = aes_encrypting();
  int64_t filesize = 0;
  int64_t chunk = kFileChunk;

  file_failure_text.clear();
  if (!get_file_header(filesize, chunk)) return -1;
  const int refused =
      refuse_file_size(filesize, max_bytes >= 0 ? max_bytes : kDefaultMostFileBytes);
  if (refused != 0) return refused;

  if (append && fd != GET_FILE_DISCARD) platform::seek_descriptor(fd, 0, platform::SeekFrom::End);
  dprintf(D_FULLDEBUG, "get_file: Receiving %lld bytes\n", static_cast<long long>(filesize));

  bool discarding = fd == GET_FILE_DISCARD;
  int result = 0;
  int write_error = 0;
  int64_t total = 0;
  // Bytes in the clear are taken as they arrive, in reads as large as the
  // sender's file sending fills them, each at least a chunk under the
  // time-out as before; a byte limit keeps the chunk steps at which it stops.
  const bool streamed = !aes && !is_encrypting() && max_bytes < 0;
  const int64_t block = streamed ? kFileReceiveBlock : chunk;
  std::vector<char> buffer(static_cast<size_t>(std::min(block, std::max<int64_t>(filesize, 1))));
  while (total < filesize) {
    const int n = static_cast<int>(std::min(chunk, filesize - total));
    const int64_t read_start = now_usec();
    int got = 0;
    if (aes) {
      got = get_bytes(buffer.data(), n);
      if (!end_of_message()) got = 0;
    } else if (streamed) {
      got =
          get_bytes_arrived(buffer.data(), n, static_cast<int>(std::min(block, filesize - total)));
    } else {
      got = get_bytes_nobuffer(buffer.data(), n, false);
    }
    const int64_t read_end = now_usec();
    if (xfer_q) xfer_q->add_net_read_usec(read_end - read_start);
    if (got < 1) break;

    if (!discarding) {
      const int written = write_received_bytes(fd, buffer.data(), got, write_error);
      if (write_error != 0) {
        // The rest is still read, so that the connection stays in step.
        result = -3;
        discarding = true;
      }
      if (xfer_q) {
        xfer_q->add_file_write_usec(now_usec() - read_end);
        xfer_q->add_bytes_received(written);
      }
    }
    total += got;
    if (xfer_q) xfer_q->maybeReportIO(now_seconds());
  }

  if (total < filesize) {
    // The body ended short: the trailer is not read, as nothing of the
    // connection is in step after it.
    note_file_body_failure(total, filesize);
    return -1;
  }
  if (!get_file_trailer(fd, filesize, total, flush_buffers, aes)) {
    file_failure_text = "the end of the file's transfer did not come whole";
    return -1;
  }
  size = total;
  if (write_error != 0) errno = write_error;
  return result;
}

int ReliSock::get_file(int64_t& size, const char* destination, bool flush_buffers, bool append,
                       int64_t max_bytes, TransferQueueIo* xfer_q) {
  Destination target;
  const char* path = host_path(destination);
  const int flags = _O_WRONLY | _O_BINARY | _O_SEQUENTIAL;
  bool opened = false;
  if (!allow_shadow_access(destination)) {
    errno = EACCES;
  } else {
    opened = append ? open_for_append(path, flags, target) : open_for_writing(path, flags, target);
  }
  if (!opened) {
    const int error = errno;
    dprintf(D_ALWAYS, "get_file(): Failed to open file %s, errno = %d: %s.\n", destination, error,
            strerror(error));
    // The transfer is read all the same, so that the connection stays in
    // step; nothing is created or removed.
    const int result = get_file(size, GET_FILE_DISCARD, flush_buffers, false, max_bytes, xfer_q);
    errno = error;
    return result == 0 ? -2 : result;
  }
  dprintf(D_FULLDEBUG, "get_file(): going to write to filename %s\n", destination);

  int result = get_file(size, target.fd, flush_buffers, append, max_bytes, xfer_q);
  const int error = errno;
  if (result < 0 && target.length_before >= 0) {
    // A failed append takes back only what it added.
    platform::resize_descriptor(target.fd, target.length_before);
  }
  const bool regular = is_regular_file(target.fd);
  if (platform::close_descriptor(target.fd) < 0) {
    dprintf(D_ALWAYS, "ReliSock: get_file: close failed, errno = %d (%s)\n", errno,
            strerror(errno));
    result = -1;
  }
  if (result < 0 && regular && (target.created || target.truncated)) {
    if (platform::remove_file(path) < 0) {
      dprintf(D_FULLDEBUG, "get_file(): failed to unlink file %s errno = %d: %s.\n", destination,
              errno, strerror(errno));
    }
  }
  errno = error;
  return result;
}

int ReliSock::put_file_with_permissions(int64_t& size, const char* source, int64_t max_bytes,
                                        TransferQueueIo* xfer_q) {
  // This host's file permissions do not travel: the value is always 0.
  unsigned short permissions = 0;
  dprintf(D_FULLDEBUG, "ReliSock::put_file_with_permissions(): going to send permissions %o\n",
          permissions);
  encode();
  if (!code(permissions) || !end_of_message()) {
    dprintf(D_ALWAYS, "ReliSock::put_file_with_permissions(): Failed to send permissions\n");
    return -1;
  }
  return put_file(size, source, 0, max_bytes, xfer_q);
}

int ReliSock::get_file_with_permissions(int64_t& size, const char* destination, bool flush_buffers,
                                        int64_t max_bytes, TransferQueueIo* xfer_q) {
  unsigned short permissions = 0;
  decode();
  if (!code(permissions) || !end_of_message()) {
    dprintf(D_ALWAYS,
            "ReliSock::get_file_with_permissions(): Failed to read permissions from peer\n");
    return -1;
  }
  // Whatever the peer sent, no permissions are applied here.
  permissions = 0;
  const int result = get_file(size, destination, flush_buffers, false, max_bytes, xfer_q);
  if (!is_null_device(destination) && permissions == 0) {
    dprintf(D_FULLDEBUG,
            "ReliSock::get_file_with_permissions(): received null permissions from peer, not "
            "setting\n");
  }
  return result;
}

}  // namespace quarlo
