// Whole files over a loopback connection: the wire form of an empty file,
// files that cannot be read or written, byte limits and offsets, bodies
// plain, through the host's file sending, under the stream ciphers and under
// AES-GCM, a peer that dies, and the permission-carrying forms.
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "quarlo_io/tcp/reli_sock.h"
#include "tests/quarlo_io/tcp/file_transfer_test_support.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace {

using quarlo::ReliSock;
using quarlo_test::as_text;
using quarlo_test::Bytes;
using quarlo_test::expect_in_step;
using quarlo_test::file_exists;
using quarlo_test::header;
using quarlo_test::kWaitMs;
using quarlo_test::LogCapture;
using quarlo_test::pattern;
using quarlo_test::read_file;
using quarlo_test::receive_message;
using quarlo_test::ReliAndRaw;
using quarlo_test::ReliPair;
using quarlo_test::send_message;
using quarlo_test::TempDir;
using quarlo_test::transfer;
using quarlo_test::TransferOutcome;
using quarlo_test::write_file;

// Sends the file at path whole, unlimited.
auto put_path(const std::string& path, int64_t offset = 0, int64_t max_bytes = -1) {
  return
      [=](ReliSock& s, int64_t& size) { return s.put_file(size, path.c_str(), offset, max_bytes); };
}

auto get_path(const std::string& path, bool append = false, int64_t max_bytes = -1) {
  return [=](ReliSock& s, int64_t& size) {
    return s.get_file(size, path.c_str(), false, append, max_bytes);
  };
}

class FileTransfer : public testing::Test {
 protected:
  std::string make(const std::string& name, const std::string& bytes) {
    write_file(dir_ / name, bytes);
    return dir_ / name;
  }
  TempDir dir_;
  ReliPair pair_;
};

TEST(FileTransferWire, EmptyFileIsSizeZeroThenTheMarkerInTheCallersMessage) {
  TempDir dir;
  write_file(dir / "empty", "");
  ReliAndRaw link;
  int64_t size = -1;
  ASSERT_EQ(0, link.sock.put_file(size, (dir / "empty").c_str()));
  ASSERT_EQ(1, link.sock.end_of_message());
  EXPECT_EQ(0, size);

  Bytes expected = header(1, 8);
  expected.resize(expected.size() + 8, 0);  // the 64-bit size 0
  const Bytes marker_packet = header(1, 8);
  expected.insert(expected.end(), marker_packet.begin(), marker_packet.end());
  expected.insert(expected.end(), {0, 0, 0, 0, 0, 0, 0x02, 0x9A});  // 666
  EXPECT_EQ(expected, link.recv_raw(expected.size()));
}

TEST_F(FileTransfer, EmptyFileArrivesAsAnEmptyFile) {
  const std::string source = make("empty", "");
  const std::string target = dir_ / "copy";
  const TransferOutcome out = transfer(pair_.a, pair_.b, put_path(source), get_path(target));
  EXPECT_EQ(0, out.put);
  EXPECT_EQ(0, out.get);
  EXPECT_EQ(0, out.get_size);
  EXPECT_EQ("", read_file(target));
  expect_in_step(pair_);
}

TEST_F(FileTransfer, DirectoryIsRefusedAndTheReceiverGetsAnEmptyFile) {
  const std::string target = dir_ / "copy";
  const TransferOutcome out = transfer(pair_.a, pair_.b, put_path(dir_.path()), get_path(target));
  EXPECT_EQ(-2, out.put);
  EXPECT_EQ(EISDIR, out.put_errno);
  EXPECT_EQ(0, out.get);
  EXPECT_EQ(0, out.get_size);
  EXPECT_TRUE(file_exists(target));
  EXPECT_EQ("", read_file(target));
  expect_in_step(pair_);
}

TEST_F(FileTransfer, MissingSourceTravelsAsEmptyAndKeepsTheOpenError) {
  const std::string target = dir_ / "copy";
  const TransferOutcome out =
      transfer(pair_.a, pair_.b, put_path(dir_ / "absent"), get_path(target));
  EXPECT_EQ(-2, out.put);
  EXPECT_EQ(ENOENT, out.put_errno);
  EXPECT_EQ(0, out.get);
  EXPECT_EQ("", read_file(target));
  expect_in_step(pair_);
}

// A target that cannot be opened: the whole transfer is still read, nothing
// is created or removed, and errno is the open's.
struct UnopenableCase {
  const char* name;
  const char* target;  // under the test directory
  int open_errno;
};

class UnopenableTarget : public FileTransfer, public testing::WithParamInterface<UnopenableCase> {};

TEST_P(UnopenableTarget, ReadsEverythingAnswersMinusTwoAndTouchesNothing) {
  const UnopenableCase& c = GetParam();
  ASSERT_EQ(0, mkdir((dir_ / "a_directory").c_str(), 0700));
  write_file(dir_ / "a_directory/inside", "kept");
  const std::string source = make("source", as_text(pattern(150000)));
  const std::string target = dir_ / c.target;

  const TransferOutcome out = transfer(pair_.a, pair_.b, put_path(source), get_path(target));
  EXPECT_EQ(0, out.put);
  EXPECT_EQ(-2, out.get);
  EXPECT_EQ(c.open_errno, out.get_errno);
  EXPECT_EQ(150000, out.get_size);
  EXPECT_FALSE(file_exists(dir_ / "missing"));
  EXPECT_EQ("kept", read_file(dir_ / "a_directory/inside"));
  expect_in_step(pair_);
}

INSTANTIATE_TEST_SUITE_P(Targets, UnopenableTarget,
                         testing::Values(UnopenableCase{"missing_directory", "missing/copy",
                                                        ENOENT},
                                         UnopenableCase{"a_directory", "a_directory", EISDIR}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(FileTransfer, DeviceThatIsFullAnswersMinusThreeAfterReadingEverythingAndStays) {
  const std::string source = make("source", as_text(pattern(200000)));
  const TransferOutcome out = transfer(pair_.a, pair_.b, put_path(source), get_path("/dev/full"));
  EXPECT_EQ(0, out.put);
  EXPECT_EQ(-3, out.get);
  EXPECT_EQ(ENOSPC, out.get_errno);
  EXPECT_EQ(200000, out.get_size);
  struct stat st {};
  ASSERT_EQ(0, stat("/dev/full", &st));  // a device is never removed
  EXPECT_TRUE(S_ISCHR(st.st_mode));
  expect_in_step(pair_);
}

TEST_F(FileTransfer, WriteFailureMidFileRemovesTheFileItCreated) {
  const std::string source = make("source", as_text(pattern(200000)));
  const std::string target = dir_ / "copy";
  // Writes past 100000 bytes fail with EFBIG, as a full disk would stop them.
  signal(SIGXFSZ, SIG_IGN);
  rlimit limit{};
  getrlimit(RLIMIT_FSIZE, &limit);
  const rlimit before = limit;
  limit.rlim_cur = 100000;
  ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &limit));
  const TransferOutcome out = transfer(pair_.a, pair_.b, put_path(source), get_path(target));
  setrlimit(RLIMIT_FSIZE, &before);

  EXPECT_EQ(0, out.put);
  EXPECT_EQ(-3, out.get);
  EXPECT_EQ(EFBIG, out.get_errno);
  EXPECT_FALSE(file_exists(target));
  expect_in_step(pair_);
}

TEST_F(FileTransfer, AppendAddsToTheFileAndAFailedOneLeavesItAsItWas) {
  const std::string target = make("log", "original\n");
  const std::string more = make("more", "more\n");
  TransferOutcome out = transfer(pair_.a, pair_.b, put_path(more), get_path(target, true));
  ASSERT_EQ(0, out.get);
  EXPECT_EQ("original\nmore\n", read_file(target));

  // A sender that announces 100000 bytes, sends 70000 and goes away.
  std::thread sending([&] {
    pair_.a.encode();
    int64_t announced = 100000;
    ASSERT_TRUE(pair_.a.code(announced) && pair_.a.end_of_message());
    const Bytes part = pattern(70000);
    pair_.a.put_bytes_nobuffer(reinterpret_cast<const char*>(part.data()), 70000, false);
    pair_.a.close_socket();
  });
  int64_t size = -7;
  EXPECT_EQ(-1, pair_.b.get_file(size, target.c_str(), false, true));
  sending.join();
  EXPECT_EQ("original\nmore\n", read_file(target));
}

// Byte limits and offsets: what each side answers and what arrives.
struct LimitCase {
  const char* name;
  int64_t offset;
  int64_t send_limit;
  int put;
  int64_t put_size;
  int64_t receive_limit;
  int get;
  size_t arrived_from;  // the received bytes are the source's from here ...
  size_t arrived_to;    // ... to here
};

class TransferLimits : public FileTransfer, public testing::WithParamInterface<LimitCase> {};

TEST_P(TransferLimits, EachSideAnswersAndTheRightBytesArrive) {
  const LimitCase& c = GetParam();
  const std::string bytes = as_text(pattern(100000, 9));
  const std::string source = make("source", bytes);
  const std::string target = dir_ / "copy";
  const TransferOutcome out = transfer(pair_.a, pair_.b, put_path(source, c.offset, c.send_limit),
                                       get_path(target, false, c.receive_limit));
  EXPECT_EQ(c.put, out.put);
  EXPECT_EQ(c.put_size, out.put_size);
  EXPECT_EQ(c.get, out.get);
  if (c.get == 0) {
    EXPECT_EQ(static_cast<int64_t>(c.arrived_to - c.arrived_from), out.get_size);
    EXPECT_EQ(bytes.substr(c.arrived_from, c.arrived_to - c.arrived_from), read_file(target));
    expect_in_step(pair_);
  } else {
    EXPECT_FALSE(file_exists(target));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TransferLimits,
    testing::Values(
        LimitCase{"sender_limit_sends_exactly_the_limit", 0, 1000, -5, 1000, -1, 0, 0, 1000},
        LimitCase{"receiver_limit_aborts", 0, -1, 0, 100000, 70000, -5, 0, 0},
        LimitCase{"limit_equal_to_the_file_is_no_cut", 0, 100000, 0, 100000, 100000, 0, 0, 100000},
        LimitCase{"offset_sends_the_rest_and_names_the_whole_size", 30000, -1, 0, 100000, -1, 0,
                  30000, 100000},
        LimitCase{"offset_with_limit", 30000, 5000, -5, 5000, -1, 0, 30000, 35000},
        LimitCase{"offset_beyond_the_end_sends_nothing", 250000, -1, 0, 100000, -1, 0, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Bodies under each way of carrying them arrive byte for byte.
struct BodyCase {
  const char* name;
  int protocol;  // 0: no key
  int key_length;
  size_t length;
};

class TransferBodies : public FileTransfer, public testing::WithParamInterface<BodyCase> {};

TEST_P(TransferBodies, ArriveWithTheSameDigest) {
  const BodyCase& c = GetParam();
  if (c.protocol) quarlo_test::share_key(pair_, c.protocol, c.key_length);
  const std::string bytes = as_text(pattern(c.length, 17));
  const std::string source = make("source", bytes);
  const std::string target = dir_ / "copy";
  const TransferOutcome out = transfer(pair_.a, pair_.b, put_path(source), get_path(target));
  ASSERT_EQ(0, out.put);
  ASSERT_EQ(0, out.get);
  EXPECT_EQ(static_cast<int64_t>(c.length), out.put_size);
  EXPECT_EQ(static_cast<int64_t>(c.length), out.get_size);
  EXPECT_TRUE(quarlo_test::sha256_of(bytes) == quarlo_test::sha256_of(read_file(target)));
  expect_in_step(pair_);
}

INSTANTIATE_TEST_SUITE_P(
    Carriers, TransferBodies,
    testing::Values(BodyCase{"host_file_sending_5MB", 0, 0, 5 * 1000 * 1000},
                    BodyCase{"host_file_sending_10_bytes", 0, 0, 10},
                    BodyCase{"blowfish", quarlo::CRYPT_PROTOCOL_BLOWFISH, 16, 300001},
                    BodyCase{"triple_des", quarlo::CRYPT_PROTOCOL_3DES, 24, 300001},
                    BodyCase{"aes_gcm", quarlo::CRYPT_PROTOCOL_AESGCM, 32, 600000}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FileTransfer, AesGcmSendsChunksOfAQuarterMebibyteAsMessages) {
  quarlo_test::share_key(pair_, quarlo::CRYPT_PROTOCOL_AESGCM, 32);
  const std::string source = make("source", as_text(pattern(600000)));
  int put = 99;
  std::thread sending([&] {
    int64_t size = 0;
    put = pair_.a.put_file(size, source.c_str());
    pair_.a.end_of_message();
  });
  ReliSock& in = pair_.b;
  in.decode();
  int64_t size = 0, chunk = 0;
  ASSERT_TRUE(in.code(size) && in.code(chunk) && in.end_of_message());
  EXPECT_EQ(600000, size);
  EXPECT_EQ(262144, chunk);
  std::vector<int> messages;
  Bytes buffer(1 << 20);
  for (int64_t got = 0; got < size;) {
    // A read asks for more than any message holds and gets one message.
    const int n = in.get_bytes(buffer.data(), static_cast<int>(buffer.size()));
    ASSERT_GT(n, 0);
    ASSERT_EQ(1, in.end_of_message());
    messages.push_back(n);
    got += n;
  }
  sending.join();
  EXPECT_EQ(0, put);
  EXPECT_EQ((std::vector<int>{262144, 262144, 75712}), messages);
}

// An AES-GCM sender's chunk size sets the receiver's buffer; one outside 1
// byte to 16 MiB fails before anything is allocated or read.
TEST(FileTransferAesChunk, AnnouncedChunkOutsideItsRangeFails) {
  for (const int64_t chunk :
       {int64_t{0}, int64_t{-1}, int64_t{16 * 1024 * 1024 + 1}, int64_t{1} << 40}) {
    SCOPED_TRACE(chunk);
    ReliPair pair;
    quarlo_test::share_key(pair, quarlo::CRYPT_PROTOCOL_AESGCM, 32);
    pair.a.encode();
    int64_t size = 1000, announced = chunk;
    ASSERT_TRUE(pair.a.code(size) && pair.a.code(announced) && pair.a.end_of_message());
    LogCapture log;
    int64_t got = -7;
    EXPECT_EQ(-1, pair.b.get_file(got, ReliSock::GET_FILE_DISCARD, false));
    EXPECT_TRUE(log.has_line_containing("Failed to receive filesize in ReliSock::get_file"));
  }
}

TEST_F(FileTransfer, PeerClosingMidBodyFailsTheReceiver) {
  std::thread sending([&] {
    pair_.a.encode();
    int64_t announced = 1 << 20;
    ASSERT_TRUE(pair_.a.code(announced) && pair_.a.end_of_message());
    const Bytes part = pattern(1000);
    pair_.a.put_bytes_nobuffer(reinterpret_cast<const char*>(part.data()), 1000, false);
    pair_.a.close_socket();
  });
  int64_t size = -7;
  EXPECT_EQ(-1, pair_.b.get_file(size, (dir_ / "copy").c_str(), false));
  sending.join();
  EXPECT_FALSE(file_exists(dir_ / "copy"));
}

// A receiver in the clear takes the file's bytes in reads as large as what
// has arrived: with the next message already behind the file on the
// socket, it still stops at the file's last byte.
TEST_F(FileTransfer, ReceiverInTheClearTakesNothingPastTheFile) {
  constexpr int kFile = 100003;
  const std::string source = make("source", as_text(pattern(kFile, 5)));
  const std::string target = dir_ / "copy";
  int put = 99;
  bool next_sent = false;
  std::thread sending([&] {
    int64_t size = 0;
    put = pair_.a.put_file(size, source.c_str());
    pair_.a.end_of_message();
    next_sent = send_message(pair_.a, pattern(300, 41));
  });
  // The size message, the file and the next message all wait unread.
  constexpr int kAll = 5 + 8 + kFile + 5 + 300;
  int unread = 0;
  for (int waited = 0; waited < kWaitMs && unread < kAll; waited += 10) {
    ioctl(pair_.b.get_file_desc(), FIONREAD, &unread);
    if (unread < kAll) usleep(10 * 1000);
  }
  ASSERT_GE(unread, kAll);
  int64_t size = -7;
  EXPECT_EQ(0, pair_.b.get_file(size, target.c_str(), false));
  pair_.b.end_of_message();
  sending.join();
  EXPECT_EQ(0, put);
  EXPECT_TRUE(next_sent);
  EXPECT_EQ(kFile, size);
  EXPECT_EQ(as_text(pattern(kFile, 5)), read_file(target));
  EXPECT_EQ(pattern(300, 41), receive_message(pair_.b, 300));
}

// A sender that goes quiet mid-file, its connection still open: the
// receiver gives control back at its time-out and removes what it wrote.
TEST_F(FileTransfer, SenderStallingMidBodyTimesTheReceiverOut) {
  std::mutex lock;
  std::condition_variable changed;
  bool receiver_done = false;
  std::thread sending([&] {
    pair_.a.encode();
    int64_t announced = 1 << 20;
    ASSERT_TRUE(pair_.a.code(announced) && pair_.a.end_of_message());
    const Bytes part = pattern(70000);
    pair_.a.put_bytes_nobuffer(reinterpret_cast<const char*>(part.data()), 70000, false);
    std::unique_lock<std::mutex> held(lock);
    changed.wait_for(held, std::chrono::milliseconds(kWaitMs), [&] { return receiver_done; });
  });
  pair_.b.set_timeout_raw(1);
  int64_t size = -7;
  EXPECT_EQ(-1, pair_.b.get_file(size, (dir_ / "copy").c_str(), false));
  {
    const std::lock_guard<std::mutex> held(lock);
    receiver_done = true;
  }
  changed.notify_all();
  sending.join();
  EXPECT_FALSE(file_exists(dir_ / "copy"));
}

TEST_F(FileTransfer, PeerClosingMidBodyFailsTheSenderWithoutASignal) {
  for (const bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted ? "stream cipher" : "host file sending");
    ReliPair pair;
    if (encrypted) quarlo_test::share_key(pair, quarlo::CRYPT_PROTOCOL_BLOWFISH, 16);
    const std::string source = make("source", as_text(pattern(20 * 1000 * 1000)));
    int put = 99;
    std::thread sending([&] {
      int64_t size = 0;
      put = pair.a.put_file(size, source.c_str());
    });
    pair.b.decode();
    int64_t size = 0;
    ASSERT_TRUE(pair.b.code(size) && pair.b.end_of_message());
    char some[4096];
    ASSERT_EQ(4096, pair.b.get_bytes_nobuffer(some, 4096, false));
    linger now = {1, 0};
    setsockopt(pair.b.get_file_desc(), SOL_SOCKET, SO_LINGER, &now, sizeof now);
    pair.b.close_socket();
    sending.join();
    EXPECT_EQ(-1, put);
    sigset_t pending;
    sigpending(&pending);
    EXPECT_FALSE(sigismember(&pending, SIGPIPE));
  }
}

TEST(FileTransferStall, StalledReceiverTimesTheSenderOut) {
  TempDir dir;
  write_file(dir / "source", as_text(pattern(30 * 1000 * 1000)));
  ReliPair pair;
  pair.a.set_timeout_raw(1);
  const int flags_before = fcntl(pair.a.get_file_desc(), F_GETFL);
  int64_t size = 0;
  // Nobody reads: the host's file sending must give up at the time-out.
  EXPECT_EQ(-1, pair.a.put_file(size, (dir / "source").c_str()));
  EXPECT_EQ(flags_before, fcntl(pair.a.get_file_desc(), F_GETFL));
}

TEST_F(FileTransfer, PermissionFormsSendZeroAndIgnoreWhatArrives) {
  const std::string source = make("source", "payload");
  const std::string target = dir_ / "copy";
  LogCapture log;
  // The value on the wire is 0.
  std::thread sending([&] {
    int64_t size = 0;
    EXPECT_EQ(0, pair_.a.put_file_with_permissions(size, source.c_str()));
    pair_.a.end_of_message();
  });
  pair_.b.decode();
  unsigned short permissions = 1;
  ASSERT_TRUE(pair_.b.code(permissions) && pair_.b.end_of_message());
  EXPECT_EQ(0, permissions);
  int64_t size = 0;
  ASSERT_EQ(0, pair_.b.get_file(size, target.c_str(), false));
  pair_.b.end_of_message();
  sending.join();

  // Any value that arrives is read as 0: nothing is applied.
  remove(target.c_str());
  std::thread sending_0755([&] {
    pair_.a.encode();
    unsigned short mode = 0755;
    ASSERT_TRUE(pair_.a.code(mode) && pair_.a.end_of_message());
    int64_t sent = 0;
    EXPECT_EQ(0, pair_.a.put_file(sent, source.c_str()));
    pair_.a.end_of_message();
  });
  EXPECT_EQ(0, pair_.b.get_file_with_permissions(size, target.c_str(), true));
  pair_.b.end_of_message();
  sending_0755.join();
  EXPECT_EQ("payload", read_file(target));
  struct stat st {};
  ASSERT_EQ(0, stat(target.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 07777);
  EXPECT_TRUE(log.has_line_containing(
      "ReliSock::get_file_with_permissions(): received null permissions from peer, not setting"));
  expect_in_step(pair_);
}

TEST_F(FileTransfer, NullDeviceTakesTheBytes) {
  const std::string source = make("source", as_text(pattern(70000)));
  const TransferOutcome out = transfer(pair_.a, pair_.b, put_path(source), get_path("NUL"));
  EXPECT_EQ(0, out.get);
  EXPECT_EQ(70000, out.get_size);
  EXPECT_FALSE(file_exists("NUL"));
  expect_in_step(pair_);
}

}  // namespace
