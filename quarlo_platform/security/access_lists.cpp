/*
 * Converts access lists and self-relative security descriptors between their little-endian bytes
 * and decoded values. A list stays encoded in one buffer: entries are encoded when added, decoded
 * when read, and found by walking the sizes in their headers. The buffer's length is the list's
 * capacity, so initialize or parse has to succeed before anything can be added. Parsing checks
 * every entry before it keeps the bytes, and the later walks rely on that without checking again.
 * A descriptor holds its parts separately and joins them only when its bytes are asked for.
 */
#include "quarlo_platform/security/access_lists.h"

#include <algorithm>
#include <cstring>

#include "quarlo_platform/identity/last_error.h"

namespace quarlo_platform {

namespace {

// Reads byte by byte, so neither the alignment of p nor the host's byte order matters: 0x34, 0x12
// gives 0x1234.
uint16_t load16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t load32(const uint8_t* p) {
  // Each byte is widened to unsigned first; as a plain int, a top byte of 0x80 or more would be
  // shifted into the sign bit.
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
void store16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void store32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

constexpr size_t kAceHeaderSize = 4;
constexpr size_t kSidHeaderSize = 8;

// Length of the identifier at p (at most `available` bytes), or 0 when it
// does not fit or is not one.
size_t sid_length_at(const uint8_t* p, size_t available) {
  // The length test comes first because p[0] and p[1] may be read only when the 8 fixed bytes are
  // there.
  if (available < kSidHeaderSize || p[0] != 1) return 0;
  if (p[1] > Sid::kMaxSubAuthorities) return 0;
  // The second byte counts 32-bit sub-authorities, so a count of 2 gives 8 + 4 * 2 = 16 bytes.
  const size_t length = kSidHeaderSize + 4 * size_t{p[1]};
  return length <= available ? length : 0;
}

// Decodes the entry at p, which claims `size` bytes. Entries of types this
// layer does not know keep only their header and mask.
bool decode_entry(const uint8_t* p, size_t size, AccessEntry* entry) {
  // Header and mask take 8 bytes. Refusing less also refuses a claimed size of 0, with which the
  // loop in AccessList::parse would never move on.
  if (size < kAceHeaderSize + 4) return false;
  *entry = AccessEntry{};
  entry->type = p[0];
  entry->flags = p[1];
  entry->mask = load32(p + 4);
  size_t at = 8;
  switch (entry->type) {
    case kAceAccessAllowed:
    case kAceAccessDenied: break;
    case kAceAccessAllowedObject:
    case kAceAccessDeniedObject:
      // Each optional field is checked against the claimed size before it is read, which also
      // keeps at <= size, so the subtraction before the identifier cannot wrap. With both GUIDs
      // present the identifier starts at 8 + 4 + 16 + 16 = 44.
      if (size < at + 4) return false;
      entry->object_flags = load32(p + at);
      at += 4;
      if (entry->object_flags & kAceObjectTypePresent) {
        if (size < at + 16) return false;
        std::memcpy(entry->object_type.data(), p + at, 16);
        at += 16;
      }
      if (entry->object_flags & kAceInheritedObjectTypePresent) {
        if (size < at + 16) return false;
        std::memcpy(entry->inherited_object_type.data(), p + at, 16);
        at += 16;
      }
      break;
    // An unknown type counts as decoded with an empty identifier, so a list holding one still
    // parses and its bytes are kept as they came.
    default: return true;
  }
  // The identifier may be shorter than the rest of the entry; bytes left after it are accepted and
  // ignored.
  const size_t sid_length = sid_length_at(p + at, size - at);
  return sid_length != 0 && Sid::from_bytes(p + at, sid_length, &entry->sid);
}

std::vector<uint8_t> encode_entry(const AccessEntry& entry) {
  // The buffer is sized by AccessEntry::size, so the fields written below must follow the same
  // conditions as that method, or the copies would run past the end. A 16-byte identifier gives 24
  // bytes in a plain entry and 44 in an object entry with one GUID.
  std::vector<uint8_t> out(entry.size(), 0);
  out[0] = entry.type;
  out[1] = entry.flags;
  store16(&out[2], static_cast<uint16_t>(out.size()));
  store32(&out[4], entry.mask);
  size_t at = 8;
  if (entry.is_object_entry()) {
    store32(&out[at], entry.object_flags);
    at += 4;
    if (entry.object_flags & kAceObjectTypePresent) {
      std::memcpy(&out[at], entry.object_type.data(), 16);
      at += 16;
    }
    if (entry.object_flags & kAceInheritedObjectTypePresent) {
      std::memcpy(&out[at], entry.inherited_object_type.data(), 16);
      at += 16;
    }
  }
  const std::vector<uint8_t> sid = entry.sid.bytes();
  std::memcpy(&out[at], sid.data(), sid.size());
  return out;
}

}  // namespace

uint32_t map_generic_file_rights(uint32_t mask) {
  // The generic bits are removed and all other bits stay. Read and write together, 0xC0000000,
  // become 0x120089 | 0x120116 = 0x12019F.
  uint32_t mapped = mask & ~(kGenericRead | kGenericWrite | kGenericExecute | kGenericAll);
  if (mask & kGenericRead) mapped |= kFileGenericRead;
  if (mask & kGenericWrite) mapped |= kFileGenericWrite;
  if (mask & kGenericExecute) mapped |= kFileGenericExecute;
  if (mask & kGenericAll) mapped |= kFileAllAccess;
  return mapped;
}

size_t AccessEntry::size() const {
  size_t size = 8 + sid.bytes().size();
  if (is_object_entry()) {
    size += 4;
    if (object_flags & kAceObjectTypePresent) size += 16;
    if (object_flags & kAceInheritedObjectTypePresent) size += 16;
  }
  return size;
}

size_t access_entry_size(const Sid& sid) { return 8 + sid.bytes().size(); }

// ---- access lists ---------------------------------------------------------------

bool AccessList::initialize(size_t capacity, uint8_t revision) {
  // Rounding comes before the range check: 30 becomes 28, while 7 becomes 4 and is refused for
  // lack of a header. A refused call leaves the list as it was.
  capacity &= ~size_t{3};
  if (capacity < kAclHeaderSize || capacity > kAclMaxSize || revision < kAclRevision ||
      revision > kAclRevisionDs) {
    set_last_error(kErrorInvalidParameter);
    return false;
  }
  bytes_.assign(capacity, 0);
  bytes_[0] = revision;
  store16(&bytes_[2], static_cast<uint16_t>(capacity));
  return true;
}

bool AccessList::parse(const uint8_t* bytes, size_t length) {
  // The old content goes first, so a failed parse leaves an empty list. The input must therefore
  // not point into this list's own buffer.
  bytes_.clear();
  if (bytes == nullptr || length < kAclHeaderSize || bytes[0] < kAclRevision ||
      bytes[0] > kAclRevisionDs) {
    set_last_error(kErrorInvalidAcl);
    return false;
  }
  // The list's own size governs from here on; length may be larger, as it is when a descriptor
  // passes all the bytes up to its end.
  const size_t size = load16(bytes + 2);
  const size_t count = load16(bytes + 4);
  if (size < kAclHeaderSize || size > length) {
    set_last_error(kErrorInvalidAcl);
    return false;
  }
  size_t at = kAclHeaderSize;
  for (size_t i = 0; i < count; ++i) {
    // Here at never exceeds size, because each step is limited by entry_size <= size - at, so the
    // subtraction cannot wrap.
    if (size - at < kAceHeaderSize) {
      set_last_error(kErrorInvalidAcl);
      return false;
    }
    const size_t entry_size = load16(bytes + at + 2);
    AccessEntry entry;
    if (entry_size > size - at || !decode_entry(bytes + at, entry_size, &entry) ||
        (entry.is_object_entry() && bytes[0] < kAclRevisionDs)) {
      set_last_error(kErrorInvalidAcl);
      return false;
    }
    at += entry_size;
  }
  // Free room inside the stated size is copied too, so a stored list keeps its capacity; bytes
  // after that size are left out.
  bytes_.assign(bytes, bytes + size);
  return true;
}

uint16_t AccessList::count() const { return bytes_.empty() ? 0 : load16(&bytes_[4]); }

void AccessList::set_count(uint16_t count) { store16(&bytes_[4], count); }

size_t AccessList::offset_of(uint32_t index) const {
  // Entries start at offset 8 or later, which leaves 0 free to mean that there is no such entry.
  if (index >= count()) return 0;
  size_t at = kAclHeaderSize;
  for (uint32_t i = 0; i < index; ++i) at += load16(&bytes_[at + 2]);
  return at;
}

size_t AccessList::bytes_in_use() const {
  if (bytes_.empty()) return 0;
  size_t at = kAclHeaderSize;
  for (uint32_t i = 0; i < count(); ++i) at += load16(&bytes_[at + 2]);
  return at;
}

bool AccessList::get(uint32_t index, AccessEntry* entry) const {
  const size_t at = offset_of(index);
  if (at == 0) {
    set_last_error(kErrorInvalidParameter);
    return false;
  }
  // Every entry was checked when it entered the list.
  return decode_entry(&bytes_[at], load16(&bytes_[at + 2]), entry);
}

bool AccessList::add(uint32_t index, const AccessEntry& entry) {
  if (bytes_.empty() || !entry.sid.valid() ||
      (entry.is_object_entry() && revision() < kAclRevisionDs) || count() == UINT16_MAX) {
    set_last_error(kErrorInvalidParameter);
    return false;
  }
  const std::vector<uint8_t> encoded = encode_entry(entry);
  const size_t used = bytes_in_use();
  // The used bytes never exceed the capacity, since parse and this test both see to it, so the
  // difference cannot wrap.
  if (encoded.size() > capacity() - used) {
    set_last_error(kErrorAllottedSpaceExceeded);
    return false;
  }
  // An index at or past the count goes to the end of the used bytes, which is how append works
  // with UINT32_MAX.
  const size_t at = index >= count() ? used : offset_of(index);
  std::memmove(&bytes_[at + encoded.size()], &bytes_[at], used - at);
  std::memcpy(&bytes_[at], encoded.data(), encoded.size());
  set_count(static_cast<uint16_t>(count() + 1));
  return true;
}

bool AccessList::append_allowed(uint8_t flags, uint32_t mask, const Sid& sid) {
  AccessEntry entry;
  entry.type = kAceAccessAllowed;
  entry.flags = flags;
  entry.mask = mask;
  entry.sid = sid;
  return append(entry);
}

bool AccessList::remove(uint32_t index) {
  const size_t at = offset_of(index);
  if (at == 0) {
    set_last_error(kErrorInvalidParameter);
    return false;
  }
  const size_t size = load16(&bytes_[at + 2]);
  const size_t used = bytes_in_use();
  std::memmove(&bytes_[at], &bytes_[at + size], used - at - size);
  // The freed tail is cleared so that bytes() does not carry remains of the removed entry.
  std::fill(bytes_.begin() + static_cast<long>(used - size),
            bytes_.begin() + static_cast<long>(used), 0);
  set_count(static_cast<uint16_t>(count() - 1));
  return true;
}

// ---- security descriptors -------------------------------------------------------

namespace {
constexpr size_t kDescriptorHeaderSize = 20;
}  // namespace

std::vector<uint8_t> SecurityDescriptor::bytes() const {
  std::vector<uint8_t> out(kDescriptorHeaderSize, 0);
  out[0] = 1;
  // The system list is not kept in this struct, so its bit is cleared. The list bit follows
  // has_dacl, whatever control says.
  uint16_t flags = static_cast<uint16_t>((control & ~kSeSaclPresent) | kSeSelfRelative);
  if (has_dacl)
    flags |= kSeDaclPresent;
  else
    flags &= static_cast<uint16_t>(~kSeDaclPresent);
  store16(&out[2], flags);
  auto place = [&out](const std::vector<uint8_t>& part, size_t offset_field) {
    if (part.empty()) return;
    // The offset is the length before the part is appended, so it has to be stored first. With
    // 16-byte identifiers the owner lies at 20, the group at 36 and the list at 52. An empty part
    // keeps offset 0, meaning none.
    store32(&out[offset_field], static_cast<uint32_t>(out.size()));
    out.insert(out.end(), part.begin(), part.end());
  };
  place(owner.bytes(), 4);
  place(group.bytes(), 8);
  if (has_dacl) place(dacl.bytes(), 16);
  return out;
}

bool SecurityDescriptor::parse(const uint8_t* bytes, size_t length) {
  *this = SecurityDescriptor{};
  // A failure at any step resets the whole struct, so an owner already read does not remain beside
  // a list that was refused.
  auto fail = [this](uint32_t code) {
    *this = SecurityDescriptor{};
    set_last_error(code);
    return false;
  };
  if (bytes == nullptr || length < kDescriptorHeaderSize || bytes[0] != 1) {
    return fail(kErrorInvalidSecurityDescriptor);
  }
  const uint16_t flags = load16(bytes + 2);
  if (!(flags & kSeSelfRelative)) return fail(kErrorInvalidSecurityDescriptor);
  // An identifier part: none at offset 0, else it must lie inside the bytes.
  auto read_sid = [&](size_t offset_field, Sid* sid) {
    const size_t offset = load32(bytes + offset_field);
    if (offset == 0) return true;
    if (offset < kDescriptorHeaderSize || offset >= length) return false;
    const size_t sid_length = sid_length_at(bytes + offset, length - offset);
    return sid_length != 0 && Sid::from_bytes(bytes + offset, sid_length, sid);
  };
  if (!read_sid(4, &owner) || !read_sid(8, &group)) {
    return fail(kErrorInvalidSecurityDescriptor);
  }
  // A list part, checked whole; the system list is checked and dropped.
  auto read_list = [&](size_t offset_field, AccessList* list) {
    const size_t offset = load32(bytes + offset_field);
    if (offset < kDescriptorHeaderSize || offset >= length) {
      set_last_error(kErrorInvalidSecurityDescriptor);
      return false;
    }
    return list->parse(bytes + offset, length - offset);
  };
  if ((flags & kSeSaclPresent) && load32(bytes + 12) != 0) {
    AccessList system_list;
    if (!read_list(12, &system_list)) return fail(last_error());
  }
  // A present list at offset 0 is a null list: no list to read.
  if ((flags & kSeDaclPresent) && load32(bytes + 16) != 0) {
    if (!read_list(16, &dacl)) return fail(last_error());
    has_dacl = true;
  }
  control = static_cast<uint16_t>(flags & ~kSeSaclPresent);
  // A list marked present at offset 0 ends like an absent one: has_dacl is false and the bit is
  // cleared, so the two fields agree.
  if (!has_dacl) control = static_cast<uint16_t>(control & ~kSeDaclPresent);
  return true;
}

}  // namespace quarlo_platform
