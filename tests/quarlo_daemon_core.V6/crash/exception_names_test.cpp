#include "quarlo_daemon_core.V6/crash/exception_names.h"

#include <string>

#include <gtest/gtest.h>

namespace {

TEST(ExceptionCodeName, KnownCodesHaveTheirNamesAndOthersTheEmptyText) {
  struct Case {
    uint32_t code;
    const char* name;
  };
  const Case cases[] = {
      {0x80000001, "GUARD_PAGE"},
      {0x80000003, "BREAKPOINT"},
      {0xC0000005, "ACCESS_VIOLATION"},
      {0xC0000006, "IN_PAGE_ERROR"},
      {0xC000008E, "FLT_DIVIDE_BY_ZERO"},
      {0xC0000094, "INT_DIVIDE_BY_ZERO"},
      {0xC0000096, "PRIV_INSTRUCTION"},
      {0xC00000FD, "STACK_OVERFLOW"},
      {0xC0000135, ""},
      {0, ""},
  };
  for (const Case& c : cases) {
    char buffer[64] = "stale";
    EXPECT_STREQ(quarlo::exception_code_name(c.code, buffer, sizeof buffer), c.name)
        << std::hex << c.code;
  }
}

TEST(ExceptionCodeName, NameIsCutToTheBufferAndTerminated) {
  char buffer[7];
  EXPECT_STREQ(quarlo::exception_code_name(0xC0000005, buffer, sizeof buffer), "ACCESS");
}

}  // namespace
