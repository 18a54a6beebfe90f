// A reload of a running program's configuration that keeps the
// configuration in force when the new one cannot be loaded.
//
// At a start, a configuration that cannot be loaded ends the program (the
// load's texts on standard error, status 1; a fatal error, status 4). A
// running program asked to reload has a configuration that works: it keeps
// it, and gets back what is wrong with the new one.
#pragma once

#include <functional>
#include <string>

namespace quarlo {

// Ends a load that cannot go on. In a start: text (whole lines) to standard
// error, then exit(status). In a reload: thrown, and reload_config answers
// false with text.
[[noreturn]] void config_load_failed(int status, const std::string& text);
// As config_load_failed, with the text logged (the category given) at a
// start instead of written to standard error.
[[noreturn]] void config_load_failed_logged(int category, const std::string& text);

// Whether a reload is under way: a parser's reports are collected for the
// failure's text instead of going to standard error.
bool config_reload_under_way();

// Loads the configuration anew as load_config(options) does. When it cannot
// be loaded (a source that cannot be read or parsed, an include, a setting
// whose expansion ends in a cycle, passes the size bound or fails, any
// fatal error of the load), the configuration in force before stays in
// force, why tells what is wrong (one or more lines, each naming its
// source, line or setting) and the answer is false. notes gets the
// warnings the parsers gave on the way, "" when none.
//
// A new table is tried as the program will read it, too: every typed setting
// (read_every_typed_setting) and what check reads (the program's other
// settings: its logs, its security policy), each refusal a failure that
// names the setting, its value and where it is set.
bool reload_config(unsigned options, std::string& why, std::string& notes,
                   const std::function<void()>& check = {});

// The same trial over the table in force, for a start: runs check (the
// program's reads, read_every_typed_setting among them) with a fatal error
// taken back. True when nothing was refused; otherwise false, and why names
// the setting read last, its value, where it is set (file and line, or the
// environment variable) and the refusal.
bool config_values_acceptable(const std::function<void()>& check, std::string& why);

// Where the setting named is set, as a refusal names it: "FILE, line N",
// "the environment variable _<product>_NAME" or "a compiled-in default";
// value gets its text.
std::string config_setting_origin(const std::string& name, std::string& value);

}  // namespace quarlo
