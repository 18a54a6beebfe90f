// Usage sampling with figures of our own: CPU usage and fault rates from the
// change between samples of one process.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quarlo_procapi/procapi.h"
#include "tests/support/log_capture.h"

namespace {

using quarlo::ProcAPI;
using quarlo::ProcessSample;

// One call to sampleUsage with its expected figures. The CPU seconds and faults are running totals
// since the process started, not increments, so a step's expected rates depend on the earlier
// steps for the same pid.
struct Step {
  int32_t pid;
  int64_t creation_time;
  // Divisor for a first sample: 5 CPU seconds at age 10 give 50 percent. Later samples divide by
  // the change in now instead, as where ages 100 and 108 but times 5000 and 5010 give 100 percent.
  int32_t age;
  double cpu_seconds;
  uint32_t faults;
  double now;
  double want_cpuusage;
  uint32_t want_fault_rate;
};

struct Scenario {
  const char* name;
  std::vector<Step> steps;
};

// Traces of the less obvious rows: after samples at 5000 and 5002, the one at 5002.5 is too close
// and repeats 500 percent without becoming the new base, so 5003 yields (22 - 20) / (5003 - 5002),
// or 200 percent. In the sweep rows, a surviving record gives (48 - 10) / 3800, or 1 percent,
// while a dropped one falls back to the lifetime average 40 / 8000, or 0.5 percent; a kept record
// would have given 30 / 7500, or 0.4.
TEST(ProcApiUsageSampling, ScenarioTable) {
  const Scenario scenarios[] = {
      {"a first sample at age 0 has no usage; at age 10 its lifetime average",
       {{100, 1000, 0, 5, 50, 5000, 0, 0}, {101, 1000, 10, 5, 50, 5000, 50, 5}}},
      {"samples less than a second apart repeat, and the next measures from the older one",
       {{100, 1000, 100, 10, 100, 5000, 10, 1},
        {100, 1000, 102, 20, 300, 5002, 500, 100},
        {100, 1000, 102, 21, 310, 5002.5, 500, 100},
        {100, 1000, 103, 22, 320, 5003, 200, 20}}},
      {"creation times 2 s apart: the same process",
       {{100, 1000, 100, 10, 0, 5000, 10, 0}, {100, 1002, 108, 20, 0, 5010, 100, 0}}},
      {"creation times 3 s apart: a new process with the same id",
       {{100, 1000, 100, 10, 0, 5000, 10, 0}, {100, 1003, 7, 14, 70, 5010, 200, 10}}},
      {"CPU seconds going backwards repeat the last figures",
       {{100, 1000, 100, 10, 100, 5000, 10, 1},
        {100, 1000, 110, 30, 300, 5010, 200, 20},
        {100, 1000, 120, 25, 400, 5020, 200, 20}}},
      {"a record survives one sweep",
       {{100, 1000, 100, 10, 0, 10000, 10, 0},
        {200, 1000, 100, 0, 0, 13700, 0, 0},
        {100, 1000, 3900, 48, 0, 13800, 1, 0}}},
      {"a record not refreshed for two sweeps an hour apart is dropped",
       {{100, 1000, 100, 10, 0, 10000, 10, 0},
        {200, 1000, 100, 0, 0, 13700, 0, 0},
        {200, 1000, 100, 0, 0, 17400, 0, 0},
        {100, 1000, 8000, 40, 0, 17500, 0.5, 0}}},
  };
  for (const Scenario& scenario : scenarios) {
    SCOPED_TRACE(scenario.name);
    // The records outlive a call and the scenarios reuse pid 100 with creation time 1000, so
    // without this a first sample would be measured against the previous scenario's last one.
    ProcAPI::resetForTests();
    for (size_t i = 0; i < scenario.steps.size(); ++i) {
      const Step& step = scenario.steps[i];
      ProcessSample sample;
      sample.pid = step.pid;
      sample.creation_time = step.creation_time;
      sample.age = step.age;
      ProcAPI::sampleUsage(&sample, step.cpu_seconds, step.faults, 0, step.now);
      EXPECT_DOUBLE_EQ(sample.cpuusage, step.want_cpuusage) << "step " << i;
      EXPECT_EQ(sample.major_faults, step.want_fault_rate) << "step " << i;
      EXPECT_EQ(sample.minor_faults, 0u) << "step " << i;
    }
  }
  ProcAPI::resetForTests();
}

TEST(ProcApiUsageSampling, NegativeResultsAreLoggedAndReplacedByZero) {
  ProcAPI::resetForTests();
  quarlo_test::LogCapture log;
  ProcessSample sample;
  sample.pid = 7;
  // With no earlier record, the usage is 10 CPU seconds over an age of -5, which is the -200
  // percent in the log.
  sample.age = -5;
  sample.user_time = -1;
  sample.sys_time = -2;
  ProcAPI::sampleUsage(&sample, 10, 100, 0, 5000);
  EXPECT_EQ(sample.cpuusage, 0);
  EXPECT_EQ(sample.user_time, 0);
  EXPECT_EQ(sample.sys_time, 0);
  EXPECT_EQ(sample.age, 0);
  // A rate over a negative age is no rate, not one wrapped past 4 billion.
  EXPECT_EQ(sample.major_faults, 0u);
  const std::vector<std::string> expected = {
      "ProcAPI sanity failure on pid 7, cpuusage = -200.000000",
      "ProcAPI sanity failure on pid 7, user_time = -1",
      "ProcAPI sanity failure on pid 7, sys_time = -2",
      "ProcAPI sanity failure on pid 7, age = -5",
  };
  // Comparing whole vectors fixes the order of the messages too, and an extra line would fail the
  // test.
  EXPECT_EQ(log.lines(), expected);
  ProcAPI::resetForTests();
}

TEST(ProcApiPrinting, ASampleIsPrintedInItsFixedForm) {
  ProcessSample sample;
  sample.image_kib = 2048;
  sample.rss_kib = 512;
  sample.minor_faults = 0;
  sample.major_faults = 3;
  sample.user_time = 7;
  sample.sys_time = 2;
  sample.creation_time = 1700000000;
  sample.age = 60;
  sample.cpuusage = 12.345;
  sample.pid = 42;
  sample.ppid = 1;
  char* buffer = nullptr;
  size_t size = 0;
  FILE* fp = open_memstream(&buffer, &size);
  ASSERT_NE(fp, nullptr);
  ProcAPI::printProcessSample(fp, &sample);
  ProcAPI::printProcessSample(fp, nullptr);  // nothing for no sample
  // Closing flushes the stream and settles buffer and size, so both are read only afterwards; the
  // buffer then belongs to the caller and is freed below.
  fclose(fp);
  EXPECT_EQ(std::string(buffer, size),
            "process image, rss, in k: 2048, 512\n"
            "minor & major page faults: 0, 3\n"
            "Times:  user, system, creation, age: 7 2 1700000000 60\n"
            "percent cpu usage of this process: 12.35\n"
            "pid is 42, ppid is 1\n"
            "\n");
  free(buffer);
}

}  // namespace
