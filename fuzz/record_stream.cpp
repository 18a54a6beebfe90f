// The record readers over arbitrary bytes: one message read by getJovalin,
// by getJovalinWithOptions and by getJovalinBulk.
//
// Input: one byte of choices (bits 0-5: the reader options; bit 6: the
// stream holds a Blowfish session key, so "ZKM" secrets are decrypted), then
// the message. A record that reads back is written again and must read back
// alike.
#include <cstdint>
#include <cstdlib>

#include "fuzz/fuzz_checks.h"
#include "jovalin/expressions/jovalin.h"
#include "quarlo_io/crypto/crypt_key.h"
#include "quarlo_io/records/record_stream.h"
#include "quarlo_utils/logging/dprintf.h"
#include "tests/support/memory_stream.h"

namespace {

using quarlo_test::Bytes;
using quarlo_test::MemoryStream;

const unsigned char kStreamKey[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                      0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};

// A stream holding just the message.
void load(MemoryStream& stream, const Bytes& message, bool keyed) {
  if (keyed)
    stream.install_key(
        quarlo::CryptKey(kStreamKey, sizeof kStreamKey, quarlo::CRYPT_PROTOCOL_BLOWFISH, 0));
  stream.deliver(message);
  stream.decode();
}

// A record read from the bytes is sent again (plainly) and read back equal.
void reads_back(const jovalin::Jovalin& record) {
  MemoryStream out;
  trap_unless(quarlo::emitJovalin(out, record) == 1);
  trap_unless(out.end_of_message() == 1);
  jovalin::Jovalin again;
  out.decode();
  trap_unless(quarlo::getJovalin(out, again));
  trap_unless(again.size() == record.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool logging_ready = (quarlo::dprintf_mark_configured(), true);
  (void)logging_ready;
  if (size < 1 || size > 8192) return 0;
  const int options = data[0] & 0x3F;
  const bool keyed = (data[0] & 0x40) != 0;
  const Bytes message(data + 1, data + size);
  {
    MemoryStream stream;
    load(stream, message, keyed);
    jovalin::Jovalin record;
    if (quarlo::getJovalin(stream, record)) reads_back(record);
  }
  {
    MemoryStream stream;
    load(stream, message, keyed);
    jovalin::Jovalin record;
    quarlo::getJovalinWithOptions(stream, record, options);
  }
  {
    MemoryStream stream;
    load(stream, message, keyed);
    jovalin::Jovalin record;
    quarlo::getJovalinBulk(stream, record);
  }
  return 0;
}
