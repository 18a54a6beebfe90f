// A directory another account owns (nobody, uid 65534), where a process
// running as root writes its files, and what that account plants there for
// it: symbolic links at the names it writes, pointing at a victim file of
// root's; files of its own (mode 0666, so "kill $(cat pid)" could be pointed
// anywhere); hard links to the victim. Needs root: ForeignDirectory::usable
// says so.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace quarlo_test {

class ForeignDirectory {
 public:
  static constexpr uid_t kOwner = 65534;  // nobody
  static constexpr const char* kVictimText = "victim's own line\n";

  static bool usable() { return geteuid() == 0; }

  ForeignDirectory() {
    chmod(root_.path().c_str(), 0755);
    mkdir(path().c_str(), 0755);
    if (chown(path().c_str(), kOwner, kOwner) != 0) ADD_FAILURE() << "cannot hand over " << path();
    mkdir((root_ / "private").c_str(), 0700);
    write_file(victim(), kVictimText);
    chmod(victim().c_str(), 0600);
  }

  // The directory, or a name in it.
  std::string path() const { return root_ / "foreign"; }
  std::string path(const std::string& name) const { return path() + "/" + name; }
  // A file of root's that nothing may write: a link planted in the
  // directory points at it.
  std::string victim() const { return root_ / "private/victim"; }

  bool victim_untouched() const {
    struct stat st {};
    return read_file(victim()) == kVictimText && stat(victim().c_str(), &st) == 0 &&
           st.st_uid == 0 && (st.st_mode & 07777) == 0600 && st.st_nlink <= 2;
  }

  // A symbolic link of the owner's at name, to the victim.
  void plant_link(const std::string& name) const {
    if (symlink(victim().c_str(), path(name).c_str()) != 0 ||
        lchown(path(name).c_str(), kOwner, kOwner) != 0) {
      ADD_FAILURE() << "cannot plant a link at " << path(name);
    }
  }
  // A file of the owner's at name, writable by everyone.
  void plant_file(const std::string& name, const std::string& text) const {
    write_file(path(name), text);
    if (chown(path(name).c_str(), kOwner, kOwner) != 0 || chmod(path(name).c_str(), 0666) != 0) {
      ADD_FAILURE() << "cannot plant a file at " << path(name);
    }
  }
  // A second name of the victim at name.
  void plant_hard_link(const std::string& name) const {
    if (link(victim().c_str(), path(name).c_str()) != 0) {
      ADD_FAILURE() << "cannot plant a hard link at " << path(name);
    }
  }

  // Whether name is now a regular file of root's, not a link, holding its
  // own single name.
  bool is_roots_own_file(const std::string& name) const {
    struct stat st {};
    return lstat(path(name).c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 &&
           st.st_nlink == 1;
  }

 private:
  TempDir root_;
};

}  // namespace quarlo_test
