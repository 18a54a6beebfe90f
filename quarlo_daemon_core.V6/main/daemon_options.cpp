#include "quarlo_daemon_core.V6/main/daemon_options.h"

#include <cstdlib>
#include <cstring>

#include "quarlo_daemon_core.V6/main/daemon_main.h"
#include "quarlo_utils/files/path_utils.h"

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
  if (!option.hint) return std::string("DaemonCore: ERROR: -") + option.name +
                           " needs another argument\n";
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

DaemonOptions parse_daemon_options(int argc, char** argv, int foreground, bool background_walk) {
  DaemonOptions out;
  out.foreground = foreground;
  int i = 1;
  // The argument of the option at i, stepping over it; null (with the
  // error set outside the background walk) when there is none.
  auto take = [&](const OptionWithArgument& option) -> const char* {
    if (i + 1 >= argc) {
      if (!background_walk) out.error = missing_argument_text(option);
      return nullptr;
    }
    return argv[++i];
  };
  for (; i < argc && argv[i] && argv[i][0] == '-'; ++i) {
    const char* arg = argv[i];
    bool stop = false;
    switch (arg[1]) {
      case 'a': {
        const char* value = take(kAppend);
        if (!value) return out;
        out.appendText = value;
        break;
      }
      case 'b':
        out.foreground = 0;
        break;
      case 'c': {
        const char* value = take(kConfig);
        if (!value) return out;
        out.configFile = value;
        out.hasConfigFile = true;
        break;
      }
      case 'd':
        if (std::strcmp(arg, "-d") == 0 || std::strcmp(arg, "-dynamic") == 0) {
          out.dynamicDirs = true;
        } else {
          stop = true;
        }
        break;
      case 'f':
        out.foreground = 1;
        break;
      case 'h':
        if (arg[2] != 't') {
          stop = true;
        } else if (background_walk) {
          if (i + 1 < argc) ++i;
        } else {
          // Refused whether an argument follows or not, so the count the
          // program's hook gets always matches its vector.
          out.error = "DaemonCore: ERROR: -http no longer accepted.\n";
          return out;
        }
        break;
      case 'l': {
        const bool local_name = std::strcmp(arg, "-local-name") == 0;
        const char* value = take(local_name ? kLocalName : kLog);
        if (!value) return out;
        if (local_name) {
          out.localName = value;
        } else {
          out.logDir = absolute_from_start_directory(value);
        }
        break;
      }
      case 'p': {
        const bool pid_file = arg[2] == 'i';
        const char* value = take(pid_file ? kPidFile : kPort);
        if (!value) return out;
        if (pid_file) {
          out.pidFile = value;
        } else {
          out.commandPort = std::atoi(value);
        }
        break;
      }
      case 'q':
        out.quiet = true;
        break;
      case 'r': {
        const char* value = take(kRunFor);
        if (!value) return out;
        out.runForMinutes = std::atoi(value);
        break;
      }
      case 's':
        if (std::strcmp(arg, "-sock") != 0) {
          stop = true;
          break;
        }
        if (const char* value = take(kSock)) {
          out.sockName = value;
        } else {
          return out;
        }
        break;
      case 't':
        out.logToTerminal = true;
        if (background_walk) out.foreground = 1;
        break;
      case 'v':
        if (background_walk) {
          out.foreground = 1;
        } else {
          // The program prints the stamps and exits; nothing after counts.
          out.printVersion = true;
          out.consumed = i;
          return out;
        }
        break;
      default:
        stop = true;
        break;
    }
    if (stop) break;
    out.consumed = i;
  }
  return out;
}

bool dc_args_is_background(int argc, char** argv) {
  return parse_daemon_options(argc, argv, daemon_main_state().foreground, true).foreground == 0;
}

}  // namespace quarlo
