// Byte counts past 4 GiB are reported exactly.
#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/support/pellimar_run.h"
#include "tests/support/temp_dir.h"

namespace quarlo_test {
namespace {

TEST(PellimarLargeTransfer, TotalBytesPast32BitsAreExact) {
  TempDir work;
  const std::string source = work.file("large.bin");
  const off_t size = (off_t(1) << 32) + 1;  // sparse: no disk is spent on it
  write_file(source, "");
  ASSERT_EQ(truncate(source.c_str(), size), 0);

  RunOptions options;
  options.timeout_seconds = 600;
  RunResult r = run_pellimar({"file://" + source, "/dev/null"}, options);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  PrintedRecord record = parse_printed_record(r.out);
  EXPECT_EQ(record.value("TransferTotalBytes"), "4294967297");
}

}  // namespace
}  // namespace quarlo_test
