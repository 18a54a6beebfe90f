// Running the pellimar program and reading the statistics record it prints.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/child_process.h"

namespace quarlo_test {

// The built program in this build tree.
std::string pellimar_binary();

// Runs pellimar with `args` (without the program name).
RunResult run_pellimar(const std::vector<std::string>& args, RunOptions options = {});

// The record's "Name = value" lines in printed order.
struct PrintedRecord {
  std::vector<std::pair<std::string, std::string>> lines;
  std::vector<std::string> malformed;  // lines that are not "Name = value"

  bool has(const std::string& name) const;
  // The value's text as printed ("" when absent).
  std::string value(const std::string& name) const;
  // A string value without its quotes ("" when absent or not a string).
  std::string text(const std::string& name) const;
  std::vector<std::string> names() const;
};

PrintedRecord parse_printed_record(const std::string& text);

}  // namespace quarlo_test
