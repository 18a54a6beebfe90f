// Settings a hot path reads, kept between changes of the configuration.
//
// A lookup walks the knob table and compares names; a path run for every
// command or connection reads its settings through one of these instead,
// which reads the knob again only when some knob table has changed since
// (a load, a reconfiguration, a test's insert_config_knob). Each lives as
// long as the program (a static at its use) and is used under the lock
// that serializes the configuration's readers.
#pragma once

#include <climits>
#include <string>

namespace quarlo {

class KeptIntSetting {
 public:
  constexpr KeptIntSetting(const char* name, int default_value, int min_value = INT_MIN,
                           int max_value = INT_MAX)
      : name_(name), default_(default_value), min_(min_value), max_(max_value) {}
  // config_int(name, default, min, max) as of the latest configuration.
  int value();

 private:
  const char* name_;
  int default_;
  int min_;
  int max_;
  unsigned long long read_at_ = 0;
  int value_ = 0;
};

class KeptInt64Setting {
 public:
  constexpr KeptInt64Setting(const char* name, long long default_value, long long min_value,
                             long long max_value)
      : name_(name), default_(default_value), min_(min_value), max_(max_value) {}
  // config_int64(name, default, min, max) as of the latest configuration.
  long long value();

 private:
  const char* name_;
  long long default_;
  long long min_;
  long long max_;
  unsigned long long read_at_ = 0;
  long long value_ = 0;
};

class KeptBoolSetting {
 public:
  constexpr KeptBoolSetting(const char* name, bool default_value)
      : name_(name), default_(default_value) {}
  // config_bool(name, default) as of the latest configuration.
  bool value();

 private:
  const char* name_;
  bool default_;
  unsigned long long read_at_ = 0;
  bool value_ = false;
};

class KeptStringSetting {
 public:
  constexpr explicit KeptStringSetting(const char* name) : name_(name) {}
  // Whether the knob is set (config_string_into), its text in out.
  bool value(const std::string*& out);

 private:
  const char* name_;
  unsigned long long read_at_ = 0;
  bool set_ = false;
  std::string value_;
};

}  // namespace quarlo
