// The record readers: getJovalin (the one every command exchange uses), its
// allocating and non-blocking forms, and the bulk reader that parses every
// item as one record text.
#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "jovalin/expressions/jovalin.h"
#include "jovalin/text_forms/parser.h"
#include "quarlo_io/records/record_stream.h"
#include "quarlo_io/records/record_stream_items.h"
#include "quarlo_io/stream/stream.h"
#include "quarlo_io/tcp/reli_sock.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/records/text/compat_jovalin_file_reader.h"

namespace quarlo {

namespace record_items {

namespace {
// Beyond this a count only says what the data will show: the table grows as
// items really arrive.
constexpr int kLargestReservation = 1024;
}  // namespace

std::size_t reservation(int count, int extra) {
  return static_cast<std::size_t>(std::clamp(count, 0, kLargestReservation) + extra);
}

bool read_count(Stream& stream, int& count) {
  stream.decode();
  count = 0;
  if (!stream.code(count)) return false;
  return count >= 0;
}

ItemRead read_item(Stream& stream, Item& item) {
  item = Item();
  if (!stream.get_string_ptr(item.text, item.length) || !item.text) return ItemRead::failed;
  if (strcmp(item.text, "ZKM") != 0) return ItemRead::ok;
  item.secret = true;
  if (!stream.get_secret(item.text, item.length) || !item.text) return ItemRead::secret_failed;
  return ItemRead::ok;
}

std::string loggable(const Item& item) {
  if (!item.text) return "";
  if (!item.secret) return item.text;
  const char* equals = strchr(item.text, '=');
  return equals ? std::string(item.text, static_cast<std::size_t>(equals - item.text)) : "";
}

bool skip_type_string(Stream& stream) {
  const char* text = nullptr;
  return stream.get_string_ptr(text) != 0;
}

}  // namespace record_items

using record_items::Item;
using record_items::ItemRead;

namespace {

bool read_record(Stream& stream, jovalin::Jovalin& record, bool use_cache) {
  record.RemoveAll();
  int count;
  if (!record_items::read_count(stream, count)) {
    dprintf(D_FULLDEBUG, "FAILED to get number of expressions.\n");
    return false;
  }
  record.Reserve(record_items::reservation(count, 5));
  for (int i = 0; i < count; ++i) {
    Item item;
    const ItemRead read = record_items::read_item(stream, item);
    if (read == ItemRead::failed) {
      dprintf(D_FULLDEBUG, "FAILED to get expression string.\n");
      return false;
    }
    if (read == ItemRead::secret_failed) {
      // A record missing one of its secrets is not the record that was sent.
      dprintf(D_FULLDEBUG, "Failed to read encrypted Jovalin expression.\n");
      return false;
    }
    if (!insert_attr_line(record, item.text, use_cache)) {
      dprintf(D_FULLDEBUG, "FAILED to insert %s\n", record_items::loggable(item).c_str());
      return false;
    }
  }
  if (!record_items::skip_type_string(stream)) {
    dprintf(D_FULLDEBUG, "FAILED to get(inputLine)\n");
    return false;
  }
  if (!record_items::skip_type_string(stream)) {
    dprintf(D_FULLDEBUG, "FAILED to get(inputLine) 2\n");
    return false;
  }
  return true;
}

}  // namespace

bool getJovalin(Stream& stream, jovalin::Jovalin& record) {
  return read_record(stream, record, true);
}

bool getTransientJovalin(Stream& stream, jovalin::Jovalin& record) {
  return read_record(stream, record, false);
}

jovalin::Jovalin* readNewJovalin(Stream& stream) {
  auto record = std::make_unique<jovalin::Jovalin>();
  if (!getJovalin(stream, *record)) return nullptr;
  return record.release();
}

int getJovalinNonBlocking(ReliSock& sock, jovalin::Jovalin& record) {
  bool read;
  bool would_block;
  {
    const NonBlockingScope scope(sock, true);
    read = getJovalin(sock, record);
    would_block = sock.is_read_would_block();
    sock.clear_read_would_block();
  }
  // A message not yet all here is no failure: the caller reads again once
  // the rest has come (nothing of it was consumed).
  if (would_block) return 2;
  return read ? 1 : 0;
}

namespace {

// The record text of the bulk reader holds secrets: wiped when it goes.
struct WipedText {
  ~WipedText() { OPENSSL_cleanse(text.data(), text.size()); }
  std::string text;
};

constexpr char kLimitPrefix[] = "ConcurrencyLimit.";
constexpr std::size_t kLimitPrefixLength = sizeof(kLimitPrefix) - 1;

}  // namespace

bool getJovalinBulk(Stream& stream, jovalin::Jovalin& record) {
  record.RemoveAll();
  int count;
  if (!record_items::read_count(stream, count)) return false;
  WipedText whole;
  whole.text = "[";
  for (int i = 0; i < count; ++i) {
    Item item;
    const ItemRead read = record_items::read_item(stream, item);
    if (read == ItemRead::secret_failed) {
      dprintf(D_FULLDEBUG, "Failed to read encrypted Jovalin expression.\n");
      return false;
    }
    if (read == ItemRead::failed) return false;
    const std::size_t start = whole.text.size();
    whole.text += item.text;
    // A limit's name holds a '.', which a record's attribute name cannot.
    if (strncmp(item.text, kLimitPrefix, kLimitPrefixLength) == 0) {
      whole.text[start + kLimitPrefixLength - 1] = '_';
    }
    whole.text += ';';
  }
  whole.text += ']';
  jovalin::JovalinParser parser;
  parser.SetOldSyntax(true);
  const std::unique_ptr<jovalin::Jovalin> parsed(parser.ParseRecordString(whole.text, true));
  if (!parsed) return false;
  return record.MergeFrom(*parsed);
}

}  // namespace quarlo
