/*
 * Checks lookups on the memory of the running process. An address is first located, which gives a
 * module path, a segment and a load bias; the bias and the program's path then go into the symbol
 * search, which yields a name and a displacement. A separate test asks whether address ranges can
 * be written.
 */
#include "quarlo_platform/faults/modules.h"
#include "quarlo_platform/processes/processes.h"

#include <gnu/libc-version.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

// C linkage keeps the symbol unmangled, so the name found can be compared with the plain
// identifier.
extern "C" __attribute__((noinline)) int module_test_local_function(int x) { return x * 3 + 1; }

namespace {

TEST(Modules, ProgramAddressesAreLocatedAndNamedFromTheSymbolTable) {
  char program[4096];
  ASSERT_TRUE(quarlo_platform::executable_path(program, sizeof program));
  EXPECT_EQ(std::string(program).substr(std::string(program).rfind('/') + 1),
            "test_quarlo_platform");

  // Two bytes past the entry point, so the search must find the symbol containing the address and
  // report 2 as the displacement.
  const auto address = reinterpret_cast<uintptr_t>(&module_test_local_function) + 2;
  quarlo_platform::AddressLocation location{};
  ASSERT_TRUE(quarlo_platform::locate_address(address, location));
  EXPECT_STREQ(location.module_path, "");  // the program itself
  EXPECT_GT(location.segment, 0u);

  char name[64];
  uintptr_t displacement = 0;
  ASSERT_TRUE(quarlo_platform::find_symbol(program, location.load_bias, address, name, sizeof name,
                                           displacement));
  EXPECT_STREQ(name, "module_test_local_function");
  EXPECT_EQ(displacement, 2u);

  // A name cut to a small buffer stays terminated.
  char short_name[7];
  // Seven bytes hold six characters and the terminator, which cuts the name to "module".
  ASSERT_TRUE(quarlo_platform::find_symbol(program, location.load_bias, address, short_name,
                                           sizeof short_name, displacement));
  EXPECT_STREQ(short_name, "module");
}

TEST(Modules, LibraryAddressesNameTheirModule) {
  quarlo_platform::AddressLocation location{};
  ASSERT_TRUE(quarlo_platform::locate_address(reinterpret_cast<uintptr_t>(&gnu_get_libc_version),
                                              location));
  EXPECT_NE(std::string(location.module_path).find("libc.so"), std::string::npos);
  EXPECT_FALSE(quarlo_platform::locate_address(0x10, location));
}

TEST(Modules, WritableMemoryIsToldApartFromTheRest) {
  const long page = sysconf(_SC_PAGESIZE);
  // Two pages: the first writable, the second not.
  void* map = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(map, MAP_FAILED);
  const auto start = reinterpret_cast<uintptr_t>(map);
  ASSERT_EQ(mprotect(static_cast<char*>(map) + page, page, PROT_READ), 0);
  int on_stack = 0;

  struct Case {
    uintptr_t address;
    size_t length;
    bool writable;
  };
  // With a 4096-byte page, the third range covers start + 4088 to start + 4104: eight writable
  // bytes and eight read-only ones, so a partly writable range counts as not writable. In the last
  // one the sum address + length wraps round zero to 11, and the answer must still be false.
  const Case cases[] = {
      {reinterpret_cast<uintptr_t>(&on_stack), sizeof on_stack, true},
      {start, static_cast<size_t>(page), true},
      {start + page - 8, 16, false},  // runs into the read-only page
      {start + page, 16, false},
      {reinterpret_cast<uintptr_t>("text in read-only data"), 8, false},
      {0, 16, false},
      {UINTPTR_MAX - 4, 16, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(quarlo_platform::is_writable_memory(c.address, c.length), c.writable)
        << std::hex << c.address << " + " << std::dec << c.length;
  }
  munmap(map, 2 * page);
}

}  // namespace
