/*
 * Checks which port range get_port_range picks from the settings, what it writes to its outputs
 * and which log lines it leaves, and then what config_bind_all_interfaces answers. Both tests work
 * on the same table of knobs, so it is cleared before values go in and again at the end of each
 * test. The range test runs on one table of cases, each compared on result, outputs and log text
 * together.
 */
#include "quarlo_utils/addresses/port_range.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "quarlo_utils/settings/param_lookup.h"
#include "tests/support/log_capture.h"

namespace {

using namespace quarlo;

using Knobs = std::vector<std::pair<const char*, const char*>>;
using Lines = std::vector<std::string>;

// The lines get_port_range wrote, without the lookups' own notes on unset
// settings.
Lines range_lines(const quarlo_test::LogCapture& log) {
  Lines out;
  for (const std::string& line : log.lines()) {
    // The notes are recognised by this fragment of their wording, so a change to that phrase would
    // let them through and break the rows that leave settings unset.
    if (line.find(" is undefined, using default value of ") == std::string::npos) {
      out.push_back(line);
    }
  }
  return out;
}

// The low setting opens a pair: low without high is an error and ends the search, while high
// without low is passed over. Incoming sockets try the IN_ pair and then the plain pair; outgoing
// ones try the OUT_ pair and stop there.
TEST(PortRange, EveryPathWithItsLogLines) {
  // No row expects this value as a real port, so it tells "not written" from a written 0. An
  // incoming socket with no range gets 0 and 0, but half a pair leaves both outputs at -77.
  constexpr int kUntouched = -77;
  const struct {
    const char* name;
    Knobs knobs;
    // 1 stands for an outgoing connection, 0 for an incoming one.
    int outgoing;
    bool result;
    int low;
    int high;
    Lines lines;
  } cases[] = {
      {"nothing, incoming", {}, 0, false, 0, 0, {}},
      {"nothing, outgoing",
       {},
       1,
       false,
       kUntouched,
       kUntouched,
       {"get_port_range - not checking LOWPORT, HIGHPORT for outgoing connection on Windows."}},
      {"IN_ range",
       {{"IN_LOWPORT", "9600"}, {"IN_HIGHPORT", "9700"}, {"LOWPORT", "1"}, {"HIGHPORT", "2"}},
       0,
       true,
       9600,
       9700,
       {"get_port_range - (IN_LOWPORT,IN_HIGHPORT) is (9600,9700)."}},
      {"IN_ range, outgoing socket: LOWPORT is never read",
       {{"IN_LOWPORT", "9600"}, {"IN_HIGHPORT", "9700"}, {"LOWPORT", "1"}, {"HIGHPORT", "2"}},
       1,
       false,
       kUntouched,
       kUntouched,
       {"get_port_range - not checking LOWPORT, HIGHPORT for outgoing connection on Windows."}},
      {"OUT_ range",
       {{"OUT_LOWPORT", "5000"}, {"OUT_HIGHPORT", "5010"}},
       1,
       true,
       5000,
       5010,
       {"get_port_range - (OUT_LOWPORT,OUT_HIGHPORT) is (5000,5010)."}},
      {"OUT_LOWPORT alone",
       {{"OUT_LOWPORT", "5000"}},
       1,
       false,
       kUntouched,
       kUntouched,
       {"get_port_range - ERROR: OUT_LOWPORT defined but no OUT_HIGHPORT."}},
      {"OUT_LOWPORT alone does not touch incoming sockets",
       {{"OUT_LOWPORT", "5000"}},
       0,
       false,
       0,
       0,
       {}},
      {"IN_LOWPORT alone",
       {{"IN_LOWPORT", "9600"}},
       0,
       false,
       kUntouched,
       kUntouched,
       {"get_port_range - ERROR: IN_LOWPORT defined but no IN_HIGHPORT."}},
      {"a high setting alone is skipped",
       {{"IN_HIGHPORT", "9700"}, {"HIGHPORT", "9700"}},
       0,
       false,
       0,
       0,
       {}},
      {"IN_ 0/0 falls through to LOWPORT and HIGHPORT",
       {{"IN_LOWPORT", "0"}, {"IN_HIGHPORT", "0"}, {"LOWPORT", "9000"}, {"HIGHPORT", "9100"}},
       0,
       true,
       9000,
       9100,
       {"get_port_range - (IN_LOWPORT,IN_HIGHPORT) is (0,0).",
        "get_port_range - (LOWPORT,HIGHPORT) is (9000,9100)."}},
      {"LOWPORT alone",
       {{"LOWPORT", "9000"}},
       0,
       false,
       kUntouched,
       kUntouched,
       {"get_port_range - ERROR: LOWPORT defined but no HIGHPORT."}},
      {"inverted range is written and refused",
       {{"LOWPORT", "9700"}, {"HIGHPORT", "9600"}},
       0,
       false,
       9700,
       9600,
       {"get_port_range - (LOWPORT,HIGHPORT) is (9700,9600).",
        "get_port_range - ERROR: invalid port range (9700,9600)", " "}},
      {"negative port",
       {{"OUT_LOWPORT", "-5"}, {"OUT_HIGHPORT", "10"}},
       1,
       false,
       -5,
       10,
       {"get_port_range - (OUT_LOWPORT,OUT_HIGHPORT) is (-5,10).",
        "get_port_range - ERROR: invalid port range (-5,10)", " "}},
      {"above 65535 is not refused here",
       {{"IN_LOWPORT", "70000"}, {"IN_HIGHPORT", "70001"}},
       0,
       true,
       70000,
       70001,
       {"get_port_range - (IN_LOWPORT,IN_HIGHPORT) is (70000,70001)."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear_config_knobs();
    for (const auto& [name, value] : c.knobs) insert_config_knob(name, value);
    // Created after the knobs are in place and once for each row, so the lines compared belong to
    // this call.
    quarlo_test::LogCapture log;
    int low = kUntouched;
    int high = kUntouched;
    EXPECT_EQ(get_port_range(c.outgoing, &low, &high), c.result);
    EXPECT_EQ(low, c.low);
    // The outputs are checked for refused ranges too: 9700 and 9600 are stored before the order is
    // tested, so both arrive although the result is false.
    EXPECT_EQ(high, c.high);
    EXPECT_EQ(range_lines(log), c.lines);
  }
  clear_config_knobs();
}

TEST(PortRange, BindAllInterfacesDefaultsToTrue) {
  clear_config_knobs();
  EXPECT_TRUE(config_bind_all_interfaces());
  insert_config_knob("BIND_ALL_INTERFACES", "False");
  EXPECT_FALSE(config_bind_all_interfaces());
  // Inserting a name again replaces its value; no clearing is needed between "False" and "true".
  insert_config_knob("BIND_ALL_INTERFACES", "true");
  EXPECT_TRUE(config_bind_all_interfaces());
  clear_config_knobs();
}

}  // namespace
