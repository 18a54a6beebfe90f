// _longMsg: the fragments of one long message, stored by sequence number in
// pages of 41 and read back in order once every one has arrived.
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "quarlo_io/udp/safe_msg.h"
#include "quarlo_platform/clock/clock.h"
#include "quarlo_utils/digests/digest_mac.h"
#include "quarlo_utils/errors/except.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/logging/repeated_line.h"

namespace quarlo {

namespace {

using namespace udp_wire;

time_t wall_time_now() { return static_cast<time_t>(quarlo_platform::wall_clock_seconds()); }

char* copy_text_or_null(const char* text) { return text ? strdup(text) : nullptr; }

}  // namespace

DirPage::~DirPage() {
  for (Entry& entry : entries) free(entry.data);
}

// Starts a message from whichever fragment arrives first: sequence 100 goes to page 2, entry 18,
// as 2 * 41 + 18 = 100. Bad arguments are fatal here, whereas addPacket() just turns them down, so
// the caller must check them first.
_longMsg::_longMsg(const UdpMessageId& id, bool last, int sequence, int length,
                   const unsigned char* data, const char* mac_key_id, const unsigned char* mac,
                   const char* enc_key_id, _longMsg* previous)
    : prev_msg_(previous), id_(id) {
  if (length < 1 || !data || sequence < 0) EXCEPT("Assertion ERROR on (%s)", "len > 0");
  head_page_ = current_page_ = new (std::nothrow) DirPage(nullptr, sequence / DirPage::kEntries);
  if (!head_page_) EXCEPT("::InMsg, new DirPage failed. out of mem");
  pages_ = 1;
  DirPage* page = head_page_;
  DirPage::Entry& entry = page->entries[sequence % DirPage::kEntries];
  entry.data = static_cast<unsigned char*>(malloc(static_cast<size_t>(length)));
  if (!entry.data) EXCEPT("::InMsg, new char[%d] failed. out of mem", length);
  memcpy(entry.data, data, static_cast<size_t>(length));
  entry.length = length;
  total_length_ = length;
  if (last) {
    last_no_ = sequence;
    last_known_ = true;
  }
  received_ = 1;
  first_time_ = last_time_ = wall_time_now();
  set_keys(mac_key_id, mac, enc_key_id);
}

// Reading moves head_page_ past the pages it deletes, so this frees what is left. The neighbours
// in the bucket chain are not touched; the chain's owner must unlink the message.
_longMsg::~_longMsg() {
  while (head_page_) {
    DirPage* next = head_page_->next;
    delete head_page_;
    head_page_ = next;
  }
  free(temp_block_);
  free(mac_key_id_);
  free(enc_key_id_);
  free(mac_);
}

// The message keeps its own copies. The old ones are freed first, so the arguments must not point
// into this message's own ids or MAC.
void _longMsg::set_keys(const char* mac_key_id, const unsigned char* mac, const char* enc_key_id) {
  free(mac_key_id_);
  free(enc_key_id_);
  free(mac_);
  mac_key_id_ = copy_text_or_null(mac_key_id);
  enc_key_id_ = copy_text_or_null(enc_key_id);
  mac_ = nullptr;
  if (mac) {
    mac_ = static_cast<unsigned char*>(malloc(kMacSize));
    if (!mac_) EXCEPT("Out of memory copying a UDP MAC");
    memcpy(mac_, mac, kMacSize);
  }
  // A new MAC undoes an earlier successful check; without a MAC nothing is left to prove.
  verified_ = mac_ == nullptr;
}

// The chain is sorted by page number and may have gaps. With pages 0 and 2 present, sequence 50
// needs page 1: the walk ends at page 0, and the new page is linked between the two.
DirPage* _longMsg::page_for(int sequence, bool create) {
  const int target = sequence / DirPage::kEntries;
  DirPage* page = current_page_ ? current_page_ : head_page_;
  if (!page) return nullptr;
  while (page->number < target && page->next && page->next->number <= target) page = page->next;
  while (page->number > target && page->previous) page = page->previous;
  if (page->number == target) return page;
  if (!create) return nullptr;
  // page is the last one below target, or the head when all lie above it.
  const bool before = page->number > target;
  DirPage* fresh = new (std::nothrow) DirPage(before ? nullptr : page, target);
  if (!fresh) return nullptr;
  if (before) {
    fresh->next = page;
    page->previous = fresh;
    head_page_ = fresh;
  } else {
    fresh->next = page->next;
    if (page->next) page->next->previous = fresh;
    page->next = fresh;
  }
  ++pages_;
  return fresh;
}

// Reading empties entries, so a fragment that has been read counts as not held.
bool _longMsg::holds(int sequence) const {
  for (const DirPage* page = head_page_; page; page = page->next) {
    if (page->number == sequence / DirPage::kEntries) {
      return page->entries[sequence % DirPage::kEntries].data != nullptr;
    }
  }
  return false;
}

// Higher numbers may be stored before the last one is known, and they would spoil the count test
// for completeness. With 0, 1 and 5 stored, fragment 2 flagged last raises received_ to 4;
// dropping 5 brings it to 3, which is 2 + 1. Pages stay even when emptied.
void _longMsg::drop_fragments_above(int sequence) {
  for (DirPage* page = head_page_; page; page = page->next) {
    for (int i = 0; i < DirPage::kEntries; ++i) {
      DirPage::Entry& entry = page->entries[i];
      if (entry.data && page->number * DirPage::kEntries + i > sequence) {
        total_length_ -= entry.length;
        free(entry.data);
        entry = DirPage::Entry{};
        --received_;
      }
    }
  }
}

bool _longMsg::addPacket(bool last, int sequence, int length, const unsigned char* data) {
  // Reading does not lower received_, so late duplicates are still turned away while the message
  // is being read.
  if (last_known_ && received_ == last_no_ + 1) {
    dprintf(D_NETWORK, "Duplicated packet. The msg fully defragmented.\n");
    return false;
  }
  // Nothing lies beyond the last fragment, and a message has one last one.
  if (last_known_ && (sequence > last_no_ || (last && sequence != last_no_))) return false;
  if (length < 1 || !data || sequence < 0) return false;

  DirPage* page = page_for(sequence, true);
  if (!page) {
    dprintf(D_ALWAYS, "addPacket, out of memory\n");
    return false;
  }
  current_page_ = page;
  DirPage::Entry& entry = page->entries[sequence % DirPage::kEntries];
  // The first copy wins; a repeat changes neither the data, the counts nor the time of last
  // arrival.
  if (entry.data) return false;
  entry.data = static_cast<unsigned char*>(malloc(static_cast<size_t>(length)));
  if (!entry.data) {
    dprintf(D_ALWAYS, "addPacket, new char[%d] failed. out of mem\n", length);
    return false;
  }
  memcpy(entry.data, data, static_cast<size_t>(length));
  entry.length = length;
  total_length_ += length;
  ++received_;
  if (last) {
    last_no_ = sequence;
    last_known_ = true;
    drop_fragments_above(sequence);
  }

  // Every stored number is at most the last one, so the count tells whether
  // all of 0 .. last are here.
  if (last_known_ && received_ == last_no_ + 1) {
    // With 0 to the last one stored, the head is page 0, so reading starts at sequence 0 whatever
    // the order of arrival.
    current_page_ = head_page_;
    current_entry_ = 0;
    entry_offset_ = 0;
    dprintf(D_NETWORK, "long msg ready: %ld bytes\n", static_cast<long>(total_length_));
    return true;
  }
  last_time_ = wall_time_now();
  return false;
}

// ---- reading ------------------------------------------------------------------------

void _longMsg::advance(int n) {
  // n must not exceed what is left of the current entry, since one call steps past one entry at
  // most. A used-up fragment is freed at once, so pointers into it die here. total_length_ keeps
  // the full length; passed_ alone tells how far reading got.
  entry_offset_ += n;
  passed_ += n;
  DirPage::Entry& entry = current_page_->entries[current_entry_];
  if (entry_offset_ < entry.length) return;
  free(entry.data);
  entry = DirPage::Entry{};
  entry_offset_ = 0;
  if (++current_entry_ < DirPage::kEntries) return;
  // The page is read: it goes, and the next one is read from.
  DirPage* next = current_page_->next;
  if (next) next->previous = nullptr;
  if (head_page_ == current_page_) head_page_ = next;
  delete current_page_;
  --pages_;
  current_page_ = next;
  current_entry_ = 0;
}

int _longMsg::get_n(void* destination, int n) {
  // Checked before anything is copied, so a refused call consumes nothing. The loop below does not
  // look for gaps and so relies on a complete message.
  if (!destination || n < 0 || n > total_length_ - passed_) {
    dprintf(D_NETWORK, "dta is NULL or more data than queued is requested\n");
    return -1;
  }
  auto* out = static_cast<unsigned char*>(destination);
  int copied = 0;
  while (copied < n) {
    const DirPage::Entry& entry = current_page_->entries[current_entry_];
    const int available = entry.length - entry_offset_;
    // With fragments of 975 and 300 bytes, a read of 1000 takes 975 from the first and 25 from the
    // second.
    const int take = available < n - copied ? available : n - copied;
    memcpy(out + copied, entry.data + entry_offset_, static_cast<size_t>(take));
    copied += take;
    advance(take);
  }
  if (dprintf_category_enabled(D_NETWORK)) {
    dprintf(D_NETWORK, "%d bytes read from UDP[size=%ld, passed=%d]\n", n,
            static_cast<long>(total_length_), static_cast<int>(passed_));
  }
  return n;
}

// Searches without moving the read position, then either lends the run in place or gathers it in
// temp_block_. The message owns the bytes; use them before the next read, which may free or
// overwrite them.
int _longMsg::getPtr(char*& ptr, char delimiter) {
  // Find the delimiter: in the current entry, then the following ones.
  int64_t run = 0;
  bool found = false;
  const DirPage* page = passed_ < total_length_ ? current_page_ : nullptr;
  int entry_number = current_entry_;
  int offset = entry_offset_;
  while (page && !found) {
    const DirPage::Entry& entry = page->entries[entry_number];
    if (!entry.data) break;
    const unsigned char* start = entry.data + offset;
    const void* hit = memchr(start, static_cast<unsigned char>(delimiter),
                             static_cast<size_t>(entry.length - offset));
    if (hit) {
      run += static_cast<const unsigned char*>(hit) - start + 1;
      found = true;
    } else {
      run += entry.length - offset;
      offset = 0;
      if (++entry_number == DirPage::kEntries) {
        page = page->next;
        entry_number = 0;
      }
    }
  }
  // The length is returned as an int, so a longer run is refused like a missing delimiter, with
  // nothing consumed.
  if (!found || run > INT_MAX) {
    dprintf(D_NETWORK, "SafeMsg::getPtr: get to end & '%c' not found\n", delimiter);
    return -1;
  }

  DirPage::Entry& current = current_page_->entries[current_entry_];
  // The test is strict because using up the entry would free it under the caller. With 10 bytes
  // left, a run of 6 is lent, while a run of exactly 10 is copied.
  if (run < current.length - entry_offset_) {
    // Inside the current entry, which stays: the run is lent in place.
    ptr = reinterpret_cast<char*>(current.data + entry_offset_);
    advance(static_cast<int>(run));
    return static_cast<int>(run);
  }
  dprintf(D_NETWORK, "SafeMsg::_longMsg::getPtr: found delim = %c & length = %lu\n", delimiter,
          static_cast<unsigned long>(run));
  if (temp_block_size_ < run) {
    // When realloc() fails it leaves the old block alone, so temp_block_ stays valid and the read
    // position unchanged.
    char* grown = static_cast<char*>(realloc(temp_block_, static_cast<size_t>(run)));
    if (!grown) {
      dprintf(D_ALWAYS, "getPtr, fail at malloc(%lu)\n", static_cast<unsigned long>(run));
      return -1;
    }
    temp_block_ = grown;
    temp_block_size_ = run;
  }
  get_n(temp_block_, static_cast<int>(run));
  ptr = temp_block_;
  return static_cast<int>(run);
}

int _longMsg::peek_byte(char& c) const {
  if (passed_ >= total_length_ || !current_page_) return 0;
  const DirPage::Entry& entry = current_page_->entries[current_entry_];
  if (!entry.data) return 0;
  c = static_cast<char>(entry.data[entry_offset_]);
  return 1;
}

// With a digest, only a matching MAC passes. Without one the answer is verified_: true for a
// message without a MAC, false for one whose MAC was not checked, unlike UdpPacket::verify_mac(),
// which passes both.
bool _longMsg::verify_mac(DigestMac* digest) {
  if (!digest) {
    static RepeatedLine wrong_checker_line{1000, kPeerLineBurst};
    dprintf_repeated(wrong_checker_line, D_ALWAYS, "WARNING, incorrect MAC object is being used\n");
    return verified_;
  }
  // A checker is set: a message without a MAC does not pass.
  if (!mac_) {
    static RepeatedLine no_mac_line{1000, kPeerLineBurst};
    dprintf_repeated(no_mac_line, D_ALWAYS, "WARNING, no MAC data is found!\n");
    return false;
  }
  // Tested before the read position, so that a verified message still passes once reading has
  // begun.
  if (verified_) return true;
  // Fragments already read are gone; the MAC can no longer be computed.
  if (passed_ != 0 || current_page_ != head_page_ || !head_page_ || head_page_->number != 0) {
    return false;
  }
  // Walking the pages in order digests the payload by sequence number, however it arrived. Empty
  // entries are skipped silently, so the message should be complete by now.
  for (const DirPage* page = head_page_; page; page = page->next) {
    for (const DirPage::Entry& entry : page->entries) {
      if (entry.data) digest->add(entry.data, static_cast<size_t>(entry.length));
    }
  }
  verified_ = digest->verify(mac_);
  if (verified_) {
    dprintf(D_SECURITY, "MD verified!\n");
  } else {
    dprintf(D_SECURITY, "MD verification failed for long messag\n");
  }
  return verified_;
}

void _longMsg::dump() const {
  char text[256];
  // The address part is printed as four bytes, highest first; snprintf() cuts the text to fit the
  // buffer.
  snprintf(text, sizeof(text),
           "ID: %u.%u.%u.%u, %d, %lu, %d\nlen:%lu, lastNo:%d, rcved:%d, lastTime:%lu\n",
           (id_.address_part >> 24) & 0xFF, (id_.address_part >> 16) & 0xFF,
           (id_.address_part >> 8) & 0xFF, id_.address_part & 0xFF, id_.process_part,
           static_cast<unsigned long>(id_.time_part), id_.number_part,
           static_cast<unsigned long>(total_length_), last_no_, received_,
           static_cast<unsigned long>(last_time_));
  dprintf(D_NETWORK, "========================\n%s\n===================\n", text);
}

}  // namespace quarlo
