// The main of every test program: GoogleTest's own, and a distinct exit
// status when every case that ran skipped itself. A program runs a whole
// suite at once, and CTest reports such a run as not run (SKIP_RETURN_CODE)
// rather than as passed; a run in which any case passed or failed reports
// as usual.
#include <gtest/gtest.h>

namespace {

// The status CTest is told means "skipped".
constexpr int kEverythingSkipped = 77;

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  const int status = RUN_ALL_TESTS();
  const testing::UnitTest& run = *testing::UnitTest::GetInstance();
  if (status == 0 && run.skipped_test_count() > 0 && run.successful_test_count() == 0 &&
      run.failed_test_count() == 0) {
    return kEverythingSkipped;
  }
  return status;
}
