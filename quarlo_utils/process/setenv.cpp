#include "quarlo_utils/process/setenv.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "quarlo_platform/processes/processes.h"
#include "quarlo_utils/errors/except.h"
#include "quarlo_utils/logging/dprintf.h"

namespace quarlo {

const char* GetEnv(const char* env_var, MyString& value_out) {
  ASSERT(env_var);
  int size = 1024;
  std::string buffer(static_cast<size_t>(size), '\0');
  int length = quarlo_platform::get_variable(env_var, buffer.data(), size);
  if (length >= size) {
    // Too long for the first buffer: the answer is the size it needs.
    size = length;
    buffer.assign(static_cast<size_t>(size), '\0');
    length = quarlo_platform::get_variable(env_var, buffer.data(), size);
    if (length >= size) {
      dprintf(D_ALWAYS, "GetEnv(): environment variable still too large: %d\n", length);
      return nullptr;
    }
  }
  if (length > 0) {
    value_out = buffer.c_str();
    return value_out.c_str();
  }
  // Not set and set-but-empty both read as absent; anything else is logged.
  if (errno != ENOENT && errno != 0) {
    dprintf(D_ALWAYS, "GetEnv(): GetEnvironmentVariable() failed, error=%d\n", errno);
  }
  return nullptr;
}

const char* GetEnv(const char* env_var) {
  // Created once, even when threads race on the first call; never destroyed
  // before callers running at exit are done with it.
  static MyString* shared = new MyString;
  return GetEnv(env_var, *shared);
}

int SetEnv(const char* key, const char* value) {
  ASSERT(key);
  ASSERT(value);
  if (!quarlo_platform::set_variable(key, value)) {
    dprintf(D_ALWAYS, "SetEnv(%s, %s): SetEnvironmentVariable failed, errno=%d\n", key, value,
            errno);
    return 0;
  }
  return 1;
}

int SetEnv(const char* env_var) {
  if (env_var == nullptr) {
    dprintf(D_ALWAYS, "SetEnv, env_var = NULL!\n");
    return 0;
  }
  if (env_var[0] == '\0') return 1;
  const char* equals = std::strchr(env_var, '=');
  if (equals == nullptr) {
    dprintf(D_ALWAYS, "SetEnv, env_var has no '='\n");
    dprintf(D_ALWAYS, "env_var = \"%s\"\n", env_var);
    return 0;
  }
  const std::string name(env_var, static_cast<size_t>(equals - env_var));
  return SetEnv(name.c_str(), equals + 1);
}

int UnsetEnv(const char* env_var) {
  ASSERT(env_var);
  if (!quarlo_platform::remove_variable(env_var)) {
    dprintf(D_ALWAYS, "UnsetEnv(%s): SetEnvironmentVariable failed, errno=%d\n", env_var, errno);
    return 0;
  }
  return 1;
}

char** process_environ() { return quarlo_platform::environment_array(); }

}  // namespace quarlo
