// Who the process and its threads are: the host's users and groups, and the
// names of this machine.
//
// Accounts are the host's users and groups, read from the passwd and group
// databases. Credentials on this host belong to each thread, so "effective"
// queries answer for the calling thread only.
#pragma once

#include <cstdint>
#include <string>

namespace quarlo_platform {

// One entry of the passwd database.
struct UserAccount {
  uint32_t uid = 0;
  uint32_t gid = 0;  // primary group
  std::string name;
  std::string home;
};

// Looks a user up by id or by login name. False when there is no such user
// (errno 0) or the database cannot be read (errno set).
bool user_by_id(uint32_t uid, UserAccount* account);
bool user_by_name(const char* name, UserAccount* account);

// The calling thread's effective user id.
uint32_t thread_effective_uid();

// This machine's host name as the host reports it (possibly qualified).
// False with errno set when it cannot be read.
bool host_name(std::string* name);

}  // namespace quarlo_platform
