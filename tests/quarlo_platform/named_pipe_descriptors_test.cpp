// Descriptors carried over a named pipe with the bytes they belong to: one
// attached by the writer arrives close-on-exec with the bytes; a read keeps
// every descriptor that came, also those beyond its room (counted as -1).
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quarlo_platform/identity/last_error.h"
#include "quarlo_platform/named_pipes/named_pipes.h"
#include "tests/support/send_with_descriptors.h"

namespace named_pipe_descriptors_test {
namespace {

struct PipePair {
  PipePair() { EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends)); }
  ~PipePair() {
    close(ends[0]);
    close(ends[1]);
  }
  int ends[2] = {-1, -1};
};

// The inode behind a descriptor, to tell that a received one is the same file.
ino_t inode_of(int fd) {
  struct stat status {};
  return fstat(fd, &status) == 0 ? status.st_ino : 0;
}

TEST(NamedPipeDescriptors, OneDescriptorTravelsWithItsBytes) {
  PipePair pair;
  int carried[2];
  ASSERT_EQ(0, pipe(carried));  // inheritable on purpose
  uint32_t error = 0;
  const std::string bytes(376, 'x');
  ASSERT_TRUE(quarlo_platform::named_pipe_write_with_descriptor(
      pair.ends[0], bytes.data(), bytes.size(), carried[0], &error, 1000));
  std::string got(376, '\0');
  std::vector<int> received;
  ASSERT_TRUE(quarlo_platform::named_pipe_read_with_descriptors(
      pair.ends[1], got.data(), got.size(), &received, &error, 1000));
  EXPECT_EQ(bytes, got);
  ASSERT_EQ(1u, received.size());
  EXPECT_EQ(inode_of(carried[0]), inode_of(received[0]));
  EXPECT_NE(0, fcntl(received[0], F_GETFD) & FD_CLOEXEC);
  quarlo_platform::close_received_descriptors(&received);
  EXPECT_TRUE(received.empty());
  close(carried[0]);
  close(carried[1]);
}

TEST(NamedPipeDescriptors, AReadKeepsWhatCameAndMarksWhatDidNotFit) {
  struct Case {
    size_t attached;
    size_t kept;  // entries in the list, -1 included
  };
  const Case cases[] = {{0, 0}, {2, 2}, {16, 16}, {20, 17}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attached);
    PipePair pair;
    std::vector<int> attached(c.attached, STDIN_FILENO);
    const char byte = 'b';
    ASSERT_TRUE(quarlo_test::send_with_descriptors(pair.ends[0], &byte, 1, attached));
    char got = 0;
    std::vector<int> received;
    uint32_t error = 0;
    ASSERT_TRUE(quarlo_platform::named_pipe_read_with_descriptors(pair.ends[1], &got, 1, &received,
                                                                  &error, 1000));
    EXPECT_EQ(c.kept, received.size());
    if (c.attached > 16) {
      EXPECT_EQ(-1, received.back());
    }
    quarlo_platform::close_received_descriptors(&received);
  }
}

TEST(NamedPipeDescriptors, APeerGoneMidMessageIsABrokenPipe) {
  PipePair pair;
  int carried[2];
  ASSERT_EQ(0, pipe(carried));
  uint32_t error = 0;
  ASSERT_TRUE(quarlo_platform::named_pipe_write_with_descriptor(pair.ends[0], "ab", 2, carried[0],
                                                                &error, 1000));
  shutdown(pair.ends[0], SHUT_WR);
  char got[10];
  std::vector<int> received;
  EXPECT_FALSE(quarlo_platform::named_pipe_read_with_descriptors(pair.ends[1], got, sizeof got,
                                                                 &received, &error, 1000));
  EXPECT_EQ(quarlo_platform::kErrorBrokenPipe, error);
  // What came before the end is still handed back, to be closed.
  EXPECT_EQ(1u, received.size());
  quarlo_platform::close_received_descriptors(&received);
  close(carried[0]);
  close(carried[1]);
}

}  // namespace
}  // namespace named_pipe_descriptors_test
