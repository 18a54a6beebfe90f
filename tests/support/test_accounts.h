// Host accounts for tests, made and removed on a private copy of /etc.
//
// The first use moves the test process into a mount namespace of its own
// (unshare, every mount private) and mounts a memory-backed copy of /etc
// over /etc there. useradd, userdel, chpasswd and gpasswd, run with an
// argument vector, then change only that copy, and the passwd and group
// lookups of the process and its children read it. The namespace and the
// copy end with the process, so a crashed test leaves nothing on the host.
// The copy answers names from files only (nsswitch.conf), so a name that is
// not in it fails to resolve without asking the network.
//
// Every operation refuses to run outside the namespace it made. Making a
// namespace takes the superuser: AccountsTest skips without it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace quarlo_test {

class TestAccounts {
 public:
  // Enters the private namespace and copy, once per process. False with
  // the reason when the host does not allow it.
  static bool enter(std::string* why_not);
  // Whether the process is inside the namespace and copy it made.
  static bool inside();

  // Adds a user without a home directory and with a group of its own
  // name; its uid through uid. False (and a test failure) when refused.
  static bool add_user(const std::string& name, uint32_t* uid = nullptr);
  static bool remove_user(const std::string& name);
  static bool set_password(const std::string& name, const std::string& password);
  // Points the user's home directory at home (which it does not create).
  static bool set_home(const std::string& name, const std::string& home);
  // Adds the user to an existing group.
  static bool add_to_group(const std::string& user, const std::string& group);
  // Adds a group without members.
  static bool add_group(const std::string& name);
  // Runs chage with the options (dates and ages of the shadow entry).
  static bool change_aging(const std::string& name, const std::vector<std::string>& options);
  // Locks the user's password (usermod -L).
  static bool lock_password(const std::string& name);
};

// Base of tests that make accounts: skips (with a message) unless the test
// runs as root, and enters the private /etc first.
class AccountsTest : public ::testing::Test {
 protected:
  void SetUp() override;
};

}  // namespace quarlo_test
