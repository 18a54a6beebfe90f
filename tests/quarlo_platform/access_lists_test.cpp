// Access lists and descriptors in their binary layout: sizes, room, order,
// and stored bytes that lie about their sizes.
#include "quarlo_platform/security/access_lists.h"

#include <gtest/gtest.h>

#include <vector>

#include "quarlo_platform/identity/last_error.h"

namespace {

using namespace quarlo_platform;

// The identifier takes 8 bytes plus 4 for each of its two parts after the authority, 8 + 2 * 4 =
// 16. The sizes and byte offsets in the tests below build on this.
const Sid kUser = Sid::for_uid(1234);  // S-1-22-1-1234: 16 bytes

// Builds an entry directly, for the types and flags that append_allowed does not cover.
// object_flags keeps its default, so a caller that wants an object entry sets it afterwards.
AccessEntry entry(uint8_t type, uint32_t mask, const Sid& sid, uint8_t flags = 0) {
  AccessEntry e;
  e.type = type;
  e.mask = mask;
  e.sid = sid;
  e.flags = flags;
  return e;
}

// An entry is 8 bytes plus its identifier: 8 + 16 = 24 for kUser and 8 + 12 = 20 for everyone. An
// object entry adds 4 bytes of flags and 16 for each of the two type identifiers marked present,
// 24 + 4 + 32 = 60.
TEST(AccessList, EntriesTakeTheirSizeAndTheListRefusesWhatDoesNotFit) {
  EXPECT_EQ(access_entry_size(kUser), 24u);
  EXPECT_EQ(access_entry_size(Sid::everyone()), 20u);
  AccessEntry object = entry(kAceAccessAllowedObject, 1, kUser);
  object.object_flags = kAceObjectTypePresent | kAceInheritedObjectTypePresent;
  EXPECT_EQ(object.size(), 24u + 4 + 32);

  // Sized for exactly two 24-byte entries, so the second append leaves 0 bytes free and the third
  // must fail without changing the count.
  AccessList list;
  ASSERT_TRUE(list.initialize(kAclHeaderSize + 2 * 24, kAclRevision));
  EXPECT_EQ(list.bytes_in_use(), kAclHeaderSize);
  EXPECT_TRUE(list.append_allowed(0, 1, kUser));
  EXPECT_TRUE(list.append_allowed(0, 2, kUser));
  EXPECT_EQ(list.bytes_free(), 0u);
  EXPECT_FALSE(list.append_allowed(0, 3, kUser));
  EXPECT_EQ(last_error(), kErrorAllottedSpaceExceeded);
  EXPECT_EQ(list.count(), 2);

  // Object entries need the revision that allows them.
  EXPECT_FALSE(list.append(object));
  // The list is also full at this point, so this error rather than kErrorAllottedSpaceExceeded
  // shows that the revision is judged before the room.
  EXPECT_EQ(last_error(), kErrorInvalidParameter);
  AccessList ds;
  ASSERT_TRUE(ds.initialize(200, kAclRevisionDs));
  EXPECT_TRUE(ds.append(object));
  AccessEntry back;
  ASSERT_TRUE(ds.get(0, &back));
  EXPECT_EQ(back.size(), object.size());
  EXPECT_EQ(back.sid, kUser);
  EXPECT_EQ(back.object_flags, object.object_flags);

  // Four bytes cannot hold even the list's own 8-byte header.
  EXPECT_FALSE(AccessList().initialize(4, kAclRevision));
}

// The masks go from 1, 2, 3 to 1, 9, 2, 3 after the insert at index 1, and to 9, 2, 3 once index 0
// is removed. Index 3 is then one past the end, so the second remove fails.
TEST(AccessList, InsertAndRemoveKeepTheOtherEntriesInOrder) {
  AccessList list;
  ASSERT_TRUE(list.initialize(400, kAclRevision));
  for (uint32_t mask : {1u, 2u, 3u}) ASSERT_TRUE(list.append_allowed(0, mask, Sid::for_uid(mask)));
  ASSERT_TRUE(list.add(1, entry(kAceAccessDenied, 9, Sid::everyone(), kInheritedAce)));
  ASSERT_TRUE(list.remove(0));
  EXPECT_FALSE(list.remove(3));
  std::vector<uint32_t> masks;
  AccessEntry e;
  // get returns false past the last entry, which is what ends this loop.
  for (uint32_t i = 0; list.get(i, &e); ++i) masks.push_back(e.mask);
  EXPECT_EQ(masks, (std::vector<uint32_t>{9, 2, 3}));
  ASSERT_TRUE(list.get(0, &e));
  EXPECT_EQ(e.type, kAceAccessDenied);
  EXPECT_EQ(e.flags, kInheritedAce);
  EXPECT_EQ(e.sid, Sid::everyone());
  // Only the header and the entries count as in use, not the 400 bytes given to initialize: 20 for
  // everyone and 24 for each of the two uid entries.
  EXPECT_EQ(list.bytes_in_use(), kAclHeaderSize + 20 + 24 + 24);

  // What was written reads back whole.
  AccessList again;
  ASSERT_TRUE(again.parse(list.bytes().data(), list.bytes().size()));
  EXPECT_EQ(again.bytes(), list.bytes());
}

// Each case changes one byte of a valid 32-byte list. The header holds the revision at 0, the size
// at 2 and the entry count at 4. The entry starts at 8 with its type, has its size at 10, and its
// identifier begins at 16 with a revision and a part count.
TEST(AccessList, StoredBytesThatLieAreRefused) {
  AccessList good;
  ASSERT_TRUE(good.initialize(kAclHeaderSize + 24, kAclRevision));
  ASSERT_TRUE(good.append_allowed(0, 1, kUser));
  const std::vector<uint8_t> bytes = good.bytes();
  struct Case {
    const char* what;
    size_t offset;
    uint8_t value;
    size_t keep;  // bytes handed over
  };
  // Against the true sizes, 40 exceeds the 32 bytes present and 4 is less than the header. An
  // entry of 30 exceeds the 24 bytes left after the header, and an entry of 12 leaves 4 bytes for
  // a 16-byte identifier. An identifier may have at most 15 parts. The last case hands over 31
  // bytes while the size field still says 32.
  const Case cases[] = {
      {"revision 1", 0, 1, bytes.size()},
      {"revision 5", 0, 5, bytes.size()},
      {"size beyond the bytes", 2, 40, bytes.size()},
      {"size below a header", 2, 4, bytes.size()},
      {"two entries claimed", 4, 2, bytes.size()},
      {"entry larger than the list", 10, 30, bytes.size()},
      {"entry smaller than its identifier", 10, 12, bytes.size()},
      {"identifier with 16 parts", 17, 16, bytes.size()},
      {"identifier revision 2", 16, 2, bytes.size()},
      {"object entry in a plain list", 8, kAceAccessAllowedObject, bytes.size()},
      {"cut short", 0, 2, bytes.size() - 1},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> bad = bytes;
    bad[c.offset] = c.value;
    AccessList list;
    EXPECT_FALSE(list.parse(bad.data(), c.keep)) << c.what;
    EXPECT_EQ(last_error(), kErrorInvalidAcl) << c.what;
  }
  // An entry type this layer does not know is carried, not judged.
  std::vector<uint8_t> unknown = bytes;
  // Byte 8 is the entry's type, the same byte the object entry case changes. An unknown type
  // passes, while a known one that the revision does not allow is refused.
  unknown[8] = 0x11;
  AccessList list;
  EXPECT_TRUE(list.parse(unknown.data(), unknown.size()));
}

// The bytes come to 80: a 20-byte header, two 16-byte identifiers and a 28-byte list. That puts an
// offset of 250 past the end and an offset of 4 inside the header.
TEST(SecurityDescriptor, RoundTripsAndRefusesOffsetsOutside) {
  SecurityDescriptor descriptor;
  descriptor.control = kSeDaclProtected;
  descriptor.owner = kUser;
  descriptor.group = Sid::for_gid(55);
  descriptor.has_dacl = true;
  ASSERT_TRUE(descriptor.dacl.initialize(kAclHeaderSize + 20, kAclRevision));
  ASSERT_TRUE(descriptor.dacl.append_allowed(3, kGenericAll, Sid::everyone()));
  const std::vector<uint8_t> bytes = descriptor.bytes();

  SecurityDescriptor back;
  ASSERT_TRUE(back.parse(bytes.data(), bytes.size()));
  EXPECT_EQ(back.owner, kUser);
  EXPECT_EQ(back.group, Sid::for_gid(55));
  // Only kSeDaclProtected was set by hand. The present bit comes from has_dacl when the bytes are
  // written.
  EXPECT_EQ(back.control & (kSeDaclProtected | kSeDaclPresent), kSeDaclProtected | kSeDaclPresent);
  ASSERT_TRUE(back.has_dacl);
  EXPECT_EQ(back.dacl.bytes(), descriptor.dacl.bytes());
  EXPECT_EQ(back.bytes(), bytes);

  struct Case {
    const char* what;
    size_t offset;
    uint8_t value;
  };
  // The owner offset is at byte 4 and the list offset at byte 16. Byte 3 is the high half of the
  // control bits, where the self-relative bit is kept, so writing 0 there clears it.
  const Case cases[] = {
      {"revision 2", 0, 2},
      {"not self-relative", 3, 0},
      {"owner offset past the end", 4, 250},
      {"owner offset inside the header", 4, 4},
      {"list offset past the end", 16, 250},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> bad = bytes;
    bad[c.offset] = c.value;
    EXPECT_FALSE(back.parse(bad.data(), bad.size())) << c.what;
  }
  EXPECT_FALSE(back.parse(bytes.data(), bytes.size() - 1));  // the list cut short
  // back held a list after the first parse. A refused parse must not leave that old list looking
  // usable.
  EXPECT_FALSE(back.has_dacl);

  // Present without a list (offset 0): no list to use.
  std::vector<uint8_t> null_list = bytes;
  // Bytes 16 to 19 are the list offset. The present bit in the control field stays set, so this
  // reaches the case where bit and offset disagree.
  for (int i = 16; i < 20; ++i) null_list[static_cast<size_t>(i)] = 0;
  ASSERT_TRUE(back.parse(null_list.data(), null_list.size()));
  EXPECT_FALSE(back.has_dacl);
}

// Generic bits are replaced by the file rights they stand for, and several of them combine. Bits
// that are already specific, such as 0x6 here, pass through unchanged.
TEST(FileRights, GenericBitsStandForTheFileRights) {
  EXPECT_EQ(map_generic_file_rights(kGenericAll), kFileAllAccess);
  EXPECT_EQ(map_generic_file_rights(kGenericRead | 0x6), kFileGenericRead | 0x6);
  EXPECT_EQ(map_generic_file_rights(kGenericWrite | kGenericExecute),
            kFileGenericWrite | kFileGenericExecute);
}

}  // namespace
