// The running process's own environment: reading, setting and removing
// variables, and the live environment array. The rest of the runtime goes
// through these, never to the host directly.
#pragma once

#include "quarlo_utils/strings/MyString.h"

namespace quarlo {

// The value into value_out and its text, or NULL when the variable is not
// set or empty (value_out then keeps what it held).
const char* GetEnv(const char* env_var, MyString& value_out);
// The same into one string shared by every caller: use or copy the result
// before the next call from any thread.
const char* GetEnv(const char* env_var);

// 1 on success, 0 (logged) on failure. NULL arguments are fatal.
int SetEnv(const char* key, const char* value);
// "name=value"; the value may hold further '='. "" does nothing and succeeds.
int SetEnv(const char* env_var);
int UnsetEnv(const char* env_var);

// name=value texts, NULL last, read live at each call.
char** process_environ();

}  // namespace quarlo
