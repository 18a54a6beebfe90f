// The daemon options of a daemon's command line, parsed without acting on
// them. Parsing starts at argv[1] and stops at the first argument that does
// not begin with "-" or is not a daemon option; the character after the "-"
// selects the option, the full spelling matters only for -dynamic,
// -local-name, -sock and the -pi/-p and -ht/-h pairs.
#pragma once

#include <string>

namespace quarlo {

struct DaemonOptions {
  // Arguments after argv[0] that the options took.
  int consumed = 0;
  std::string appendText;  // -append
  std::string configFile;  // -config
  bool hasConfigFile = false;
  std::string localName;       // -local-name
  std::string logDir;          // -log, made absolute against the current directory
  std::string pidFile;         // -pidfile
  int commandPort = -1;        // -port, a decimal number 0..65535; -1 when not given
  int runForMinutes = 0;       // -runfor
  std::string sockName;        // -sock
  int foreground = 1;          // -b 0, -f 1 (and -t, -v in the background walk)
  bool logToTerminal = false;  // -t
  bool dynamicDirs = false;    // -d, -dynamic
  bool quiet = false;          // -q
  bool printVersion = false;   // -v came before any error
  // A usage error: the text for standard error (exit status 1).
  std::string error;
};

// Parses the options. A "-port" value that is not a decimal number from 0
// to 65535 is a usage error naming the value. With background_walk, options missing their argument
// end the walk instead of being errors, "-http" skips one argument, and -f,
// -t and -v set foreground to 1. foreground starts as given.
DaemonOptions parse_daemon_options(int argc, char** argv, int foreground = 1,
                                   bool background_walk = false);

// A relative path taken from the directory the daemon was started in. The
// daemon moves into its log directory once it has one, and reads its files
// again at every reconfiguration: a path it keeps is made absolute once, at
// start. An empty or absolute path, or one when the current directory is
// unknown, comes back as it is.
std::string absolute_from_start_directory(const char* path);

}  // namespace quarlo
