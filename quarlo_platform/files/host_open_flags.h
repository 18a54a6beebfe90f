// The host's own open(2) flag values.
//
// Code that carries open flags across a connection in a fixed numbering of
// its own (the stream codec's wire bits) needs the numbers this host gives
// its flags, which differ between hosts. They are read here so that no
// caller includes the host's headers.
#pragma once

namespace quarlo_platform {

struct HostOpenFlags {
  int read_only;
  int write_only;
  int read_write;
  int create;
  int truncate;
  int exclusive;
  int append;
};

const HostOpenFlags& host_open_flags();

}  // namespace quarlo_platform
