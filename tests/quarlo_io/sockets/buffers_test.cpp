// Packet buffers and chains: the cursor rules, delimited runs across
// buffers, buffers renewed and kept for the next packets, and sends and
// receives over a real loopback connection.
#include <sys/socket.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quarlo_io/sockets/buffers.h"
#include "quarlo_io/sockets/spare_packets.h"
#include "quarlo_utils/digests/digest_mac.h"
#include "tests/support/log_capture.h"
#include "tests/support/loopback_pair.h"

namespace {

using quarlo::Buf;
using quarlo::BufChain;
using quarlo_test::LogCapture;
using quarlo_test::LoopbackPair;

// The caller owns the result; the tests hand it to a chain, which frees it. The bytes must fit the
// capacity, since put_max takes only what fits and a longer string fails the expectation here.
Buf* filled(int capacity, const std::string& bytes) {
  Buf* buf = new Buf(capacity);
  const int size = static_cast<int>(bytes.size());
  EXPECT_EQ(size, buf->put_max(bytes.data(), size));
  return buf;
}

TEST(BufTest, CursorAndLengthRules) {
  const std::pair<const char*, std::function<void()>> cases[] = {
      {"seek beyond the capacity stops on the last byte and raises the length",
       [] {
         Buf buf(8);
         buf.put_max("ab", 2);
         // seek returns the position it left and clamps the new one to 0 through capacity - 1.
         // From 0, seeking to 100 lands on 7 and returns 0; the next call returns that 7 and
         // clamps -3 to 0.
         EXPECT_EQ(0, buf.seek(100));
         EXPECT_EQ(7, buf.cursor());
         EXPECT_EQ(7, buf.num_used());
         EXPECT_EQ(7, buf.seek(-3));
         EXPECT_EQ(0, buf.cursor());
       }},
      {"find on a fully read buffer finds nothing",
       [] {
         Buf buf(8);
         buf.put_max("abc", 3);
         char out[3];
         // Ten bytes are asked for but out holds three, so this relies on get_max stopping at the
         // bytes the buffer has.
         EXPECT_EQ(3, buf.get_max(out, 10));
         EXPECT_EQ(-1, buf.find('a'));
         char c;
         EXPECT_EQ(0, buf.peek_byte(c));
       }},
      {"put_max takes what fits; put_force grows and keeps the bytes",
       [] {
         Buf buf(4);
         EXPECT_EQ(4, buf.put_max("abcdef", 6));
         // The buffer is full at 4 of 4, so put_force grows it by just the missing room, 4 + 2 =
         // 6. The first four bytes must survive the move.
         EXPECT_EQ(2, buf.put_force("ef", 2));
         EXPECT_EQ(6, buf.capacity());
         char out[6];
         EXPECT_EQ(6, buf.get_max(out, 6));
         EXPECT_EQ(0, memcmp(out, "abcdef", 6));
         // Growing to less than the present capacity changes nothing; grow never shrinks.
         buf.grow(2);
         EXPECT_EQ(6, buf.capacity());
       }},
      {"swap exchanges the bytes, positions and owner",
       [] {
         int owner = 0;
         Buf a(4, &owner);
         Buf b(8);
         a.put_max("xy", 2);
         a.swap(b);
         EXPECT_EQ(0, a.num_used());
         EXPECT_EQ(2, b.num_used());
         EXPECT_EQ(4, b.capacity());
         EXPECT_EQ(&owner, b.owner());
       }},
  };
  // The trace puts the case's name into a failure message, as all the cases share this one call.
  for (const auto& [name, check] : cases) {
    SCOPED_TRACE(name);
    check();
  }
}

// A packet read into a shared block is served from there without a copy:
// the block lives as long as any packet in it, and a packet that must grow
// moves out with its bytes.
TEST(BufTest, AdoptedPacketsKeepTheirBlockAlive) {
  quarlo::SharedBlock block = quarlo::take_read_ahead_block();
  memcpy(block.get(), "headbodytail", 12);
  auto body = std::make_unique<Buf>(100);
  ASSERT_TRUE(body->adopt(block, block.get() + 4, 4));
  auto tail = std::make_unique<Buf>(100);
  ASSERT_TRUE(tail->adopt(block, block.get() + 8, 4));
  // The three holders are the local handle, body and tail.
  EXPECT_EQ(3, block.use_count());
  EXPECT_EQ(0, body->num_free()) << "nothing may be written past the packet into the block";

  char out[5] = {};
  EXPECT_EQ(4, body->get_max(out, 4));
  EXPECT_STREQ("body", out);
  // Cuts "tail" to "ta", so the later grow has two bytes to carry over.
  tail->truncate(2);
  EXPECT_EQ(2, tail->num_used());

  // The bare address holds no reference. It is kept so that the grown packet's area can be
  // compared with its old place at offset 8.
  char* const at = block.get();
  block.reset();  // the socket lets go first; the packets still read it
  tail->grow(64);
  EXPECT_NE(at + 8, tail->area()) << "a grown packet owns its own area";
  EXPECT_EQ(0, memcmp("ta", tail->area(), 2));
  body.reset();  // the last user: the block goes back to the spares

  Buf owned(16);
  // An area is made only with the first byte, so without this put the buffer would have no area of
  // its own to refuse the adoption for.
  owned.put_max("x", 1);
  EXPECT_FALSE(owned.adopt(quarlo::take_read_ahead_block(), at, 4))
      << "a buffer with its own area never adopts";
}

// A buffer kept for another packet: renew leaves nothing of the last one,
// neither its bytes nor its hold on a shared block; growing a buffer that
// has no area yet makes the area once, at the final size.
TEST(BufTest, RenewedAndLazilyGrownBuffers) {
  quarlo::SharedBlock block = quarlo::take_read_ahead_block();
  memcpy(block.get(), "lentbytes", 9);
  Buf lent(100);
  ASSERT_TRUE(lent.adopt(block, block.get(), 4));
  EXPECT_FALSE(lent.owns_area());
  // Adopting raised the use count to 2; renew must bring it back to 1 and also replace the old
  // capacity of 100 with 32.
  lent.renew(32);
  EXPECT_EQ(1, block.use_count()) << "a renewed buffer lets go of the block";
  EXPECT_EQ(nullptr, lent.area());
  EXPECT_EQ(0, lent.num_used());
  EXPECT_EQ(32, lent.num_free());
  ASSERT_TRUE(lent.adopt(block, block.get() + 4, 5)) << "and may adopt again";
  char out[6] = {};
  EXPECT_EQ(5, lent.get_max(out, 5));
  EXPECT_STREQ("bytes", out);

  Buf owned(8);
  owned.put_max("abcdefgh", 8);
  // A partial read moves the cursor to 3, so finding it at 0 after renew shows that the position
  // was reset too.
  owned.get_max(out, 3);
  ASSERT_TRUE(owned.owns_area());
  owned.renew(16);
  EXPECT_FALSE(owned.owns_area());
  EXPECT_EQ(0, owned.cursor());
  // Of the 19 bytes offered 16 fit, which shows that the new capacity counts and not the old 8.
  EXPECT_EQ(16, owned.put_max("0123456789abcdefXYZ", 19));

  Buf fresh(8);
  fresh.grow(4200);
  EXPECT_EQ(nullptr, fresh.area()) << "no area before the first byte";
  EXPECT_EQ(4200, fresh.num_free());
  // The temporary string lives until the end of the full expression, so its data stays valid
  // throughout the call.
  EXPECT_EQ(4200, fresh.put_force(std::string(4200, 'q').data(), 4200));
}

TEST(BufChainTest, ReleaseHandsOverTheBuffersInOrder) {
  BufChain chain;
  chain.append(filled(8, "one"));
  chain.append(filled(8, "two"));
  char first = 0;
  // Reading one byte moves the read position inside "one" but leaves that buffer at the head, so
  // release still returns both.
  ASSERT_EQ(1, chain.get(&first, 1));
  Buf* head = chain.release();
  EXPECT_TRUE(chain.empty());
  EXPECT_EQ(0, chain.get(&first, 1)) << "a released chain reads nothing";
  ASSERT_NE(nullptr, head);
  // After release the chain no longer frees the buffers, so each gets its own owner here.
  std::unique_ptr<Buf> one(head), two(head->next());
  ASSERT_NE(nullptr, two);
  EXPECT_EQ(0, memcmp("two", two->area(), 3));
  EXPECT_EQ(nullptr, two->next());
}

// Emptied send packets go to the process's store and come back empty to
// the next socket that asks, as many as the store holds; other sizes are
// freed.
TEST(SparePacketsTest, KeptByThePacketSizeWithinTheBound) {
  int first_owner = 0, second_owner = 0;
  // The store is shared by the whole process, so packets left by earlier tests are drained first;
  // each one taken is freed at once. Leftovers would upset both counts below.
  while (quarlo::take_spare_packet(&first_owner)) {
  }
  std::vector<std::unique_ptr<Buf>> packets;
  for (size_t i = 0; i < quarlo::kMostSparePackets + 3; ++i) {
    packets.push_back(std::make_unique<Buf>(quarlo::kSparePacketCapacity, &first_owner));
    // Leaves bytes in each packet, so that an empty one coming back proves it was cleared.
    packets.back()->put_max("stale", 5);
  }
  packets.push_back(std::make_unique<Buf>(100, &first_owner));
  packets.push_back(
      std::make_unique<Buf>(quarlo::kSparePacketCapacity + quarlo::kSealedExtra + 1, &first_owner));
  // Read after all packets are made and just before they are handed over, so the difference counts
  // only what the store turns away: 3 + 2 = 5.
  const unsigned long freed = Buf::deleted_count();
  quarlo::keep_spare_packets(packets);
  EXPECT_TRUE(packets.empty());
  EXPECT_EQ(freed + 5, Buf::deleted_count()) << "three past the bound and two of other sizes";

  size_t taken = 0;
  while (std::unique_ptr<Buf> packet = quarlo::take_spare_packet(&second_owner)) {
    ++taken;
    EXPECT_EQ(0, packet->num_used()) << "a kept packet comes back empty";
    EXPECT_EQ(quarlo::kSparePacketCapacity, packet->capacity());
    // The owner is the one passed when taking, not the first_owner the packet was made with.
    EXPECT_EQ(&second_owner, packet->owner());
  }
  EXPECT_EQ(quarlo::kMostSparePackets, taken);
}

TEST(BufTest, MacLeavesOutThePacketHeader) {
  const unsigned char key[4] = {1, 2, 3, 4};
  // compute_mac skips the first 21 bytes, so of these 28 only the 7 of "payload" are covered.
  // verify_mac covers its buffer from the start, which is why body below carries no header.
  std::string packet(21, 'H');
  packet += "payload";
  Buf buf(64);
  buf.put_max(packet.data(), static_cast<int>(packet.size()));
  quarlo::DigestMac digest(key, 4);
  unsigned char mac[16];
  ASSERT_TRUE(buf.compute_mac(mac, &digest));

  Buf body(64);
  body.put_max("payload", 7);
  EXPECT_TRUE(body.verify_mac(mac, &digest));
  body.put_max("!", 1);
  EXPECT_FALSE(body.verify_mac(mac, &digest));
}

TEST(BufChainTest, DelimitedRuns) {
  {
    SCOPED_TRACE("a delimiter in current's last byte is handed out in place");
    BufChain chain;
    chain.append(filled(4, "abc\n"));
    chain.append(filled(4, "de\n"));
    char* run = nullptr;
    ASSERT_EQ(4, chain.get_until(run, '\n'));
    // Pointing into the head buffer's own area shows that no copy was made.
    EXPECT_EQ(chain.head()->area(), run);
    EXPECT_EQ("abc\n", std::string(run, 4));
    ASSERT_EQ(3, chain.get_until(run, '\n'));
    EXPECT_EQ("de\n", std::string(run, 3));
    EXPECT_EQ(-1, chain.get_until(run, '\n'));
  }
  {
    SCOPED_TRACE("a run over three buffers comes in one temporary");
    BufChain chain;
    chain.append(filled(2, "ab"));
    chain.append(filled(2, "cd"));
    chain.append(filled(4, "e\nfg"));
    char* run = nullptr;
    // The run takes 2 + 2 + 2 bytes, the last two being "e\n" from the third buffer, and leaves
    // "fg" unread. It must be used before the next read on the chain, which frees the temporary.
    ASSERT_EQ(6, chain.get_until(run, '\n'));
    EXPECT_EQ("abcde\n", std::string(run, 6));
    char next = 0;
    EXPECT_EQ(1, chain.peek_byte(next));  // frees the temporary
    EXPECT_EQ('f', next);
    char rest[4] = {};
    EXPECT_EQ(2, chain.get(rest, 4));
    EXPECT_EQ("fg", std::string(rest, 2));
  }
  {
    SCOPED_TRACE("no delimiter anywhere leaves the read position alone");
    BufChain chain;
    chain.append(filled(2, "ab"));
    chain.append(filled(2, "cd"));
    char* run = nullptr;
    // The search has to look through both buffers before giving up, yet all four bytes must still
    // be readable afterwards.
    EXPECT_EQ(-1, chain.get_until(run, '\n'));
    char all[4];
    EXPECT_EQ(4, chain.get(all, 4));
    EXPECT_EQ("abcd", std::string(all, 4));
  }
  {
    SCOPED_TRACE("an empty chain");
    BufChain chain;
    char* run = nullptr;
    char c;
    EXPECT_EQ(-1, chain.get_until(run, '\n'));
    EXPECT_EQ(0, chain.peek_byte(c));
    EXPECT_EQ(0, chain.get(&c, 1));
  }
}

TEST(BufTest, CountsBuffersMadeAndFreed) {
  // The counters run for the whole process, so only differences from these starting values mean
  // anything.
  const unsigned long made = Buf::created_count();
  const unsigned long freed = Buf::deleted_count();
  {
    BufChain chain;
    chain.append(new Buf(1));
    chain.append(new Buf(1));
  }
  EXPECT_EQ(made + 2, Buf::created_count());
  EXPECT_EQ(freed + 2, Buf::deleted_count());
  LogCapture log;
  Buf::log_counts();
  EXPECT_EQ("IO: Buffer management:", log.lines().at(0));
}

TEST(BufSocketTest, ReadsAndWritesOverLoopback) {
  {
    SCOPED_TRACE("a read larger than the free space fails before touching the socket");
    LogCapture log;
    LoopbackPair pair;
    pair.peer_sends("12345678");
    // The bytes must have arrived before the checks, because the recv below does not wait for
    // them.
    pair.await_readable();
    Buf buf(4);
    EXPECT_EQ(-1, buf.read(nullptr, pair.ours, 8, 5, false));
    EXPECT_TRUE(log.has_line_containing("IO: Buffer too small"));
    char left[8];
    // All eight bytes are still in the socket, so the refused read consumed none.
    EXPECT_EQ(8, recv(pair.ours, left, 8, MSG_DONTWAIT));
  }
  {
    SCOPED_TRACE("a closed peer reaches the caller as -2");
    LogCapture log;
    LoopbackPair pair;
    pair.close_peer(false);
    Buf buf(4);
    EXPECT_EQ(-2, buf.read(nullptr, pair.ours, 4, 5, false));
    EXPECT_TRUE(log.has_line_containing("Buf::read(): quarlo_read() failed"));
  }
  {
    SCOPED_TRACE("a partial non-blocking flush is finished by write(-1)");
    LoopbackPair pair;
    // A send buffer far smaller than the 4 MiB packet makes the non-blocking flush stop partway.
    int small = 65536;
    setsockopt(pair.ours, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    const int size = 4 << 20;
    std::string packet(size, '\0');
    // The pattern repeats only every 256 bytes, so most lost or shifted pieces would show in the
    // final comparison.
    for (int i = 0; i < size; ++i) packet[i] = static_cast<char>(i * 7);
    Buf buf(size);
    buf.put_max(packet.data(), size);
    const char header[5] = {'H', 'E', 'A', 'D', '!'};
    const int sent = buf.flush(nullptr, pair.ours, header, 5, 0, true);
    // These assertions come before the reader starts: returning from the test with a joinable
    // thread would end the process.
    ASSERT_GT(sent, 0);
    ASSERT_LT(sent, size);
    EXPECT_EQ(size, buf.num_used());
    // The unsent bytes stay in the buffer with the cursor at the first of them, which is where
    // write(-1) picks up.
    EXPECT_EQ(sent, buf.cursor());

    std::string received;
    // The peer has to be drained while write runs, as the rest is too large for the socket
    // buffers. The received string belongs to this thread until the join.
    std::thread reader([&] {
      std::vector<char> chunk(65536);
      while (received.size() < static_cast<size_t>(size)) {
        const ssize_t n = recv(pair.peer, chunk.data(), chunk.size(), 0);
        if (n <= 0) break;
        received.append(chunk.data(), n);
      }
    });
    LogCapture log;
    const int rest = buf.write(nullptr, pair.ours, -1, 10, false);
    EXPECT_EQ(size - sent, rest);
    if (rest != size - sent) {
      for (const std::string& line : log.lines()) ADD_FAILURE() << line;
      // After a short write the reader would wait for bytes that never come; shutting the socket
      // down ends its recv, so the join returns.
      shutdown(pair.ours, SHUT_RDWR);
    }
    reader.join();
    // flush put the header over the packet's first five bytes, so the expected bytes need the same
    // change.
    memcpy(packet.data(), header, 5);
    EXPECT_TRUE(received == packet);
  }
  {
    SCOPED_TRACE("a blocking flush empties the buffer for the next packet");
    LoopbackPair pair;
    Buf buf(16);
    // The four dots are room for the header, which flush writes over them.
    buf.put_max("....body", 8);
    EXPECT_EQ(8, buf.flush(nullptr, pair.ours, "HEAD", 4, 5, false));
    EXPECT_EQ(0, buf.num_used());
    char got[8];
    EXPECT_EQ(8, recv(pair.peer, got, 8, MSG_WAITALL));
    EXPECT_EQ("HEADbody", std::string(got, 8));
    // A header of 17 bytes cannot fit the capacity of 16. The literal has only five, so the
    // refusal must come before the header is copied.
    EXPECT_EQ(-1, buf.flush(nullptr, pair.ours, "HEAD", 17, 5, false));
  }
}

}  // namespace
