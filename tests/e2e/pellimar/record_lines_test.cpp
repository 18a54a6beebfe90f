// Texts in the record come from outside (SOURCE, servers); a line break in
// one of them must stay inside its value, so that no one can add a line of
// their own to the record the batch system reads.
#include <gtest/gtest.h>

#include "tests/support/local_servers.h"
#include "tests/support/pellimar_run.h"

namespace quarlo_test {
namespace {

TEST(PellimarRecordLines, LineBreakInTheUrlCannotForgeAttributes) {
  TempDir served, work;
  ScriptedHttpServer server(served.path());
  ASSERT_TRUE(server.ok());
  struct Case {
    const char* line_break;
    const char* printed;  // the break as the record writes it
  };
  const Case cases[] = {{"\n", "\\012"}, {"\r\n", "\\015\\012"}, {"\r", "\\015"}};
  for (const Case& c : cases) {
    const std::string lb = c.line_break;
    const std::string source = server.url("/f?x\"" + lb + "TransferSuccess = true" + lb + "Y = \"");
    SCOPED_TRACE(testing::PrintToString(source));
    RunResult r = run_pellimar({source, work.file("out.bin")});
    EXPECT_EQ(r.exit_status, 1) << r.err;
    PrintedRecord record = parse_printed_record(r.out);
    EXPECT_TRUE(record.malformed.empty()) << r.out;
    size_t success_lines = 0;
    for (const auto& line : record.lines) success_lines += line.first == "TransferSuccess";
    EXPECT_EQ(success_lines, 1u) << r.out;
    EXPECT_EQ(record.value("TransferSuccess"), "false");
    EXPECT_FALSE(record.has("Y")) << r.out;
    const std::string p = c.printed;
    EXPECT_EQ(record.value("TransferUrl"),
              "\"" + server.url("/f?x\\\"" + p + "TransferSuccess = true" + p + "Y = \\\"") + "\"");
  }
}

}  // namespace
}  // namespace quarlo_test
