#include "quarlo_daemon_core.V6/main/daemon_options.h"
#include "quarlo_utils/strings/shown_text.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "quarlo_daemon_core.V6/main/daemon_main.h"
#include "quarlo_utils/files/paths/path_utils.h"

namespace quarlo {

namespace {

struct OptionWithArgument {
  const char* name;
  const char* hint;  // second line; null for none
};

constexpr OptionWithArgument kAppend = {"append",
                                        "   Please specify a string to append to our log's "
                                        "filename.\n"};
constexpr OptionWithArgument kConfig = {"config",
                                        "   Please specify the filename of the config file.\n"};
constexpr OptionWithArgument kLocalName = {"local-name",
                                           "   Please specify the local config to use.\n"};
constexpr OptionWithArgument kLog = {"log", nullptr};
constexpr OptionWithArgument kPidFile = {"pidfile",
                                         "   Please specify a filename to store the pid.\n"};
constexpr OptionWithArgument kPort = {
    "port", "   Please specify the port to use for the command socket.\n"};
constexpr OptionWithArgument kRunFor = {"runfor",
                                        "   Please specify the number of minutes to run for.\n"};
constexpr OptionWithArgument kSock = {"sock", "   Please specify a socket name.\n"};

std::string missing_argument_text(const OptionWithArgument& option) {
  // "-log" has its own one-line form, without the full stop.
  if (!option.hint)
    return std::string("DaemonCore: ERROR: -") + option.name + " needs another argument\n";
  return std::string("DaemonCore: ERROR: -") + option.name + " needs another argument.\n" +
         option.hint;
}

}  // namespace

std::string absolute_from_start_directory(const char* path) {
  MyString here;
  if (!path[0] || path[0] == '/' || !quarlo_getcwd(here)) return path;
  std::string absolute = here.c_str();
  if (absolute.empty() || absolute.back() != '/') absolute += '/';
  return absolute + path;
}

namespace {

// What one option did to the walk.
enum class Step {
  kNext,  // taken; the walk goes on
  kStop,  // not a daemon option: parsing ends before it
  kDone,  // the walk ends here (an error, or "-v")
};

// The most minutes "-runfor" takes: their seconds fit the timer's count.
constexpr long kMostRunForMinutes = 35791394;

// A number the command line names: decimal digits only, 0 to most.
bool parse_number(const char* text, long most, int& number) {
  if (!*text) return false;
  long value = 0;
  for (const char* c = text; *c; ++c) {
    if (*c < '0' || *c > '9') return false;
    value = value * 10 + (*c - '0');
    if (value > most) return false;
  }
  number = static_cast<int>(value);
  return true;
}

bool parse_port(const char* text, int& port) { return parse_number(text, 65535, port); }

std::string bad_port_text(const char* value) {
  return "DaemonCore: ERROR: -port needs a number from 0 to 65535, not \"" + shown_text(value, 64) +
         "\".\n" + kPort.hint;
}

std::string bad_run_for_text(const char* value) {
  return "DaemonCore: ERROR: -runfor needs a number of minutes from 0 to " +
         std::to_string(kMostRunForMinutes) + ", not \"" + shown_text(value, 64) + "\".\n" +
         kRunFor.hint;
}

// An argument that is itself an option: the option before it was given
// none (an empty shell variable), and would swallow the next one.
bool looks_like_option(const char* value) { return value[0] == '-' && value[1] != '\0'; }

std::string option_as_argument_text(const OptionWithArgument& option, const char* value) {
  std::string text = std::string("DaemonCore: ERROR: -") + option.name +
                     " needs another argument, not the option \"" + shown_text(value, 64) + "\".\n";
  return option.hint ? text + option.hint : text;
}

// One walk over the options, each a named step.
class OptionWalk {
 public:
  OptionWalk(int argc, char** argv, int foreground, bool background_walk)
      : argc_(argc), argv_(argv), background_walk_(background_walk) {
    out_.foreground = foreground;
  }

  DaemonOptions run() {
    for (; i_ < argc_ && argv_[i_] && argv_[i_][0] == '-'; ++i_) {
      const Step step = one_option(argv_[i_]);
      if (step == Step::kDone) return out_;
      if (step == Step::kStop) break;
      out_.consumed = i_;
    }
    return out_;
  }

 private:
  Step one_option(const char* arg) {
    switch (arg[1]) {
      case 'a': return with_value(kAppend, [this](const char* v) { out_.appendText = v; });
      case 'c':
        return with_value(kConfig, [this](const char* v) {
          out_.configFile = v;
          out_.hasConfigFile = true;
        });
      case 'l': return log_or_local_name(arg);
      case 'p': return pid_file_or_port(arg);
      case 'r': return run_for();
      case 's':
        if (std::strcmp(arg, "-sock") != 0) return Step::kStop;
        return with_value(kSock, [this](const char* v) { out_.sockName = v; });
      default: return flag(arg);
    }
  }

  // The options without an argument ("-http" aside, which is refused).
  Step flag(const char* arg) {
    switch (arg[1]) {
      case 'b': out_.foreground = 0; return Step::kNext;
      case 'd':
        if (std::strcmp(arg, "-d") != 0 && std::strcmp(arg, "-dynamic") != 0) return Step::kStop;
        out_.dynamicDirs = true;
        return Step::kNext;
      case 'f': out_.foreground = 1; return Step::kNext;
      case 'h': return http(arg);
      case 'q': out_.quiet = true; return Step::kNext;
      case 't':
        out_.logToTerminal = true;
        if (background_walk_) out_.foreground = 1;
        return Step::kNext;
      case 'v':
        if (background_walk_) {
          out_.foreground = 1;
          return Step::kNext;
        }
        // The program prints the stamps and exits; nothing after counts.
        out_.printVersion = true;
        out_.consumed = i_;
        return Step::kDone;
      default: return Step::kStop;
    }
  }

  Step http(const char* arg) {
    if (arg[2] != 't') return Step::kStop;
    if (background_walk_) {
      if (i_ + 1 < argc_) ++i_;
      return Step::kNext;
    }
    // Refused whether an argument follows or not, so the count the
    // program's hook gets always matches its vector.
    out_.error = "DaemonCore: ERROR: -http no longer accepted.\n";
    return Step::kDone;
  }

  Step log_or_local_name(const char* arg) {
    if (std::strcmp(arg, "-local-name") == 0) {
      return with_value(kLocalName, [this](const char* v) { out_.localName = v; });
    }
    return with_value(kLog,
                      [this](const char* v) { out_.logDir = absolute_from_start_directory(v); });
  }

  Step pid_file_or_port(const char* arg) {
    if (arg[2] == 'i') return with_value(kPidFile, [this](const char* v) { out_.pidFile = v; });
    const char* value = take(kPort);
    if (!value) return Step::kDone;
    // A port that is no number would leave the daemon on one the kernel
    // picks, and one that is the next option would swallow it.
    if (!parse_port(value, out_.commandPort) && !background_walk_) {
      out_.error = bad_port_text(value);
      return Step::kDone;
    }
    return Step::kNext;
  }

  // Minutes read as the port is: "abc" would run for ever, the next option
  // would be swallowed.
  Step run_for() {
    const char* value = take(kRunFor);
    if (!value) return Step::kDone;
    if (!parse_number(value, kMostRunForMinutes, out_.runForMinutes) && !background_walk_) {
      out_.error = bad_run_for_text(value);
      return Step::kDone;
    }
    return Step::kNext;
  }

  // The option's argument handed to store; kDone when there is none, or
  // when it is the next option.
  template <typename Store>
  Step with_value(const OptionWithArgument& option, Store store) {
    const char* value = take(option);
    if (!value) return Step::kDone;
    if (looks_like_option(value) && !background_walk_) {
      out_.error = option_as_argument_text(option, value);
      return Step::kDone;
    }
    store(value);
    return Step::kNext;
  }

  // The argument of the option at i_, stepping over it; null (with the
  // error set outside the background walk) when there is none.
  const char* take(const OptionWithArgument& option) {
    if (i_ + 1 >= argc_) {
      if (!background_walk_) out_.error = missing_argument_text(option);
      return nullptr;
    }
    return argv_[++i_];
  }

  const int argc_;
  char** const argv_;
  const bool background_walk_;
  int i_ = 1;
  DaemonOptions out_;
};

}  // namespace

DaemonOptions parse_daemon_options(int argc, char** argv, int foreground, bool background_walk) {
  return OptionWalk(argc, argv, foreground, background_walk).run();
}

bool dc_args_is_background(int argc, char** argv) {
  return parse_daemon_options(argc, argv, daemon_main_state().foreground, true).foreground == 0;
}

}  // namespace quarlo
