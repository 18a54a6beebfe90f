// The files of a configuration directory: what a local configuration
// directory and a directory of map files are read from. Names that
// LOCAL_CONFIG_DIR_EXCLUDE_REGEXP matches are left out (an invalid pattern
// is fatal), and so are sub-directories.
#pragma once

namespace quarlo {

class StringList;

// The files of directory (sub-directories and excluded names left out), as
// full paths in byte order.
bool list_config_directory_files(const char* directory, StringList& out);

}  // namespace quarlo
