// Access-control lists and security descriptors in the platform's binary
// layout, the form in which descriptors are stored and handed around.
//
// An access list is an 8-byte header (revision, 0, total size as 16 bits,
// entry count as 16 bits, 0; little-endian) followed by its entries. The
// header's size is the list's capacity: entries are added only while they
// fit, so whoever builds a list sizes it first. Each entry starts with a
// 4-byte header (type, inheritance flags, entry size as 16 bits), then a
// 32-bit access mask; allow and deny entries (types 0 and 1) follow it with
// the identifier, object entries (types 5 and 6) with 32-bit object flags,
// up to two 16-byte object-type GUIDs and then the identifier.
//
// A self-relative security descriptor is a 20-byte header (revision 1, 0,
// 16-bit control, offsets of owner, group, system list and discretionary
// list, 0 for none) and the parts it points at.
//
// Bytes read from storage are outside input: every parser here checks every
// size and offset and fails rather than reading past what it was given.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "quarlo_platform/identity/identity.h"

namespace quarlo_platform {

// Error numbers of this layer.
constexpr uint32_t kErrorInvalidAcl = 1336;
constexpr uint32_t kErrorInvalidSecurityDescriptor = 1338;
constexpr uint32_t kErrorAllottedSpaceExceeded = 1344;

// List revisions: plain entries, and lists that hold object entries.
constexpr uint8_t kAclRevision = 2;
constexpr uint8_t kAclRevisionDs = 4;
constexpr size_t kAclHeaderSize = 8;
constexpr size_t kAclMaxSize = 0xFFFC;

// Entry types.
constexpr uint8_t kAceAccessAllowed = 0;
constexpr uint8_t kAceAccessDenied = 1;
constexpr uint8_t kAceAccessAllowedObject = 5;
constexpr uint8_t kAceAccessDeniedObject = 6;

// Inheritance flags of an entry.
constexpr uint8_t kObjectInheritAce = 0x01;
constexpr uint8_t kContainerInheritAce = 0x02;
constexpr uint8_t kNoPropagateInheritAce = 0x04;
constexpr uint8_t kInheritOnlyAce = 0x08;
constexpr uint8_t kInheritedAce = 0x10;

// Object-entry flags: which GUIDs are present.
constexpr uint32_t kAceObjectTypePresent = 0x1;
constexpr uint32_t kAceInheritedObjectTypePresent = 0x2;

// Access masks.
constexpr uint32_t kGenericRead = 0x80000000;
constexpr uint32_t kGenericWrite = 0x40000000;
constexpr uint32_t kGenericExecute = 0x20000000;
constexpr uint32_t kGenericAll = 0x10000000;
constexpr uint32_t kStandardRightsRequired = 0x000F0000;
constexpr uint32_t kFileGenericRead = 0x120089;
constexpr uint32_t kFileGenericWrite = 0x120116;
constexpr uint32_t kFileGenericExecute = 0x1200A0;
constexpr uint32_t kFileAllAccess = 0x1F01FF;

// A file mask with its generic bits replaced by the file rights they stand for.
uint32_t map_generic_file_rights(uint32_t mask);

// One entry, decoded.
struct AccessEntry {
  uint8_t type = kAceAccessAllowed;
  uint8_t flags = 0;
  uint32_t mask = 0;
  uint32_t object_flags = 0;  // object entries only
  std::array<uint8_t, 16> object_type{};
  std::array<uint8_t, 16> inherited_object_type{};
  Sid sid;

  bool is_object_entry() const {
    return type == kAceAccessAllowedObject || type == kAceAccessDeniedObject;
  }
  // Bytes the entry takes in a list.
  size_t size() const;
};

// Size of an allow or deny entry for the identifier: its length and 8 bytes.
size_t access_entry_size(const Sid& sid);

// An access list in its binary form. A default-constructed list is empty
// and has no room: call initialize (a new list) or parse (stored bytes).
class AccessList {
 public:
  // A new empty list of `capacity` bytes (at least the header, at most
  // kAclMaxSize, rounded down to 4). False with kErrorInvalidParameter.
  bool initialize(size_t capacity, uint8_t revision);
  // Takes stored bytes: the header's size must fit in `length`, and every
  // entry in it. False with kErrorInvalidAcl.
  bool parse(const uint8_t* bytes, size_t length);

  uint8_t revision() const { return bytes_.empty() ? 0 : bytes_[0]; }
  uint16_t count() const;
  size_t capacity() const { return bytes_.size(); }
  size_t bytes_in_use() const;
  size_t bytes_free() const { return capacity() - bytes_in_use(); }
  const std::vector<uint8_t>& bytes() const { return bytes_; }

  // Entry `index`; false with kErrorInvalidParameter past the end.
  bool get(uint32_t index, AccessEntry* entry) const;
  // Inserts at `index` (past the end appends). False with
  // kErrorAllottedSpaceExceeded when it does not fit, kErrorInvalidParameter
  // for an entry without a valid identifier or an object entry in a list of
  // plain revision.
  bool add(uint32_t index, const AccessEntry& entry);
  bool append(const AccessEntry& entry) { return add(UINT32_MAX, entry); }
  bool append_allowed(uint8_t flags, uint32_t mask, const Sid& sid);
  // Removes entry `index`; false with kErrorInvalidParameter past the end.
  bool remove(uint32_t index);

 private:
  // Offset of entry `index`, or 0 past the end.
  size_t offset_of(uint32_t index) const;
  void set_count(uint16_t count);

  std::vector<uint8_t> bytes_;
};

// Descriptor control bits.
constexpr uint16_t kSeDaclPresent = 0x0004;
constexpr uint16_t kSeDaclDefaulted = 0x0008;
constexpr uint16_t kSeSaclPresent = 0x0010;
constexpr uint16_t kSeDaclProtected = 0x1000;
constexpr uint16_t kSeSelfRelative = 0x8000;

// Which parts a read or write of a descriptor concerns.
constexpr uint32_t kOwnerSecurityInformation = 0x1;
constexpr uint32_t kGroupSecurityInformation = 0x2;
constexpr uint32_t kDaclSecurityInformation = 0x4;
constexpr uint32_t kProtectedDaclSecurityInformation = 0x80000000;

// A security descriptor, decoded. An invalid owner or group means none; a
// discretionary list is there only with has_dacl.
struct SecurityDescriptor {
  uint16_t control = 0;
  Sid owner;
  Sid group;
  bool has_dacl = false;
  AccessList dacl;

  // Self-relative bytes; the list keeps its capacity.
  std::vector<uint8_t> bytes() const;
  // Takes stored self-relative bytes. False with
  // kErrorInvalidSecurityDescriptor or kErrorInvalidAcl.
  bool parse(const uint8_t* bytes, size_t length);
};

}  // namespace quarlo_platform
