// Arbitrary reply bytes from the process-tracking daemon for the two
// requests with bodies, usage and dump, sent by a peer on a real named pipe.
// The first input byte chooses the request; the rest is the reply, after
// which the peer closes the connection. Nothing may read past the reply,
// wait for more, or keep records the reply did not hold.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "fuzz/scratch_dir.h"
#include "quarlo_platform/named_pipes/named_pipes.h"
#include "quarlo_procd/proc_family_client.h"
#include "quarlo_utils/errors/except.h"

namespace {

constexpr const char* kPipe = "//./pipe/procd_fuzz";

int procd_listener() {
  static int fd = [] {
    setenv("QUARLO_STATE_ROOT", fuzz_scratch::make_dir("procd_fuzz.").c_str(), 1);
    uint32_t error = 0;
    int l = quarlo_platform::named_pipe_listen(kPipe, &error);
    if (l < 0) abort();
    return l;
  }();
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 65536) return 0;
  const int l = procd_listener();
  const bool usage_request = (data[0] & 1) == 0;
  std::string reply(reinterpret_cast<const char*>(data) + 1, size - 1);

  std::thread peer([l, &reply] {
    uint32_t error = 0;
    int fd = quarlo_platform::named_pipe_accept(l, &error);
    if (fd < 0) return;
    char request[8];
    if (quarlo_platform::named_pipe_read(fd, request, sizeof request, &error)) {
      quarlo_platform::named_pipe_write(fd, reply.data(), reply.size(), &error);
    }
    quarlo_platform::named_pipe_close(fd);
  });

  quarlo::ProcFamilyClient client;
  client.initialize(kPipe);
  bool response = false;
  if (usage_request) {
    quarlo::FamilyUsage usage;
    memset(&usage, 0xa5, sizeof usage);
    bool ok = client.get_usage(1, usage, response);
    // A usage is taken only from a whole reply with code 0.
    const bool whole = reply.size() >= 4 + sizeof usage && memcmp(reply.data(), "\0\0\0\0", 4) == 0;
    if (ok && response && (!whole || memcmp(&usage, reply.data() + 4, sizeof usage) != 0)) abort();
    if (ok && response != (reply.size() >= 4 && memcmp(reply.data(), "\0\0\0\0", 4) == 0)) abort();
  } else {
    std::vector<quarlo::FamilyDumpEntry> families;
    bool ok = client.dump(1, response, families);
    // Every kept record came from the reply's bytes.
    size_t consumed = 8;
    for (const auto& f : families) consumed += 16 + 24 * f.processes.size();
    if (ok && response && consumed > reply.size()) abort();
  }
  peer.join();
  return 0;
}
