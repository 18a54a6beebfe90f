// Finding a program along the search path, and the running executable.
#pragma once

#include "quarlo_utils/strings/MyString.h"

namespace quarlo {

// The first directory of PATH (then of the ':'-separated extra directories
// not already on it) holding an entry of that name, joined with the name;
// "" when none does. A name ending in ".dll" (any case) is looked for in the
// current directory first.
MyString find_in_path(const char* filename, const char* extra_dirs);
MyString find_in_path(const MyString& filename, const MyString& extra_dirs);

// The absolute path of the running executable, malloc'd; NULL (logged) when
// it cannot be found.
char* getExecPath();
char* get_exec_path();

}  // namespace quarlo
