// The state root: the one directory under which every store that the host
// does not keep for us lives (named mutexes, and the emulated stores that
// later layers add).
//
// QUARLO_STATE_ROOT names it when set; a root process takes it only when it
// is a real directory of root's that no other account may write to (what
// it holds, registry values naming the configuration among them, is
// trusted as root's own). Otherwise it is private to the
// account that runs the program, so that no other account can plant files
// in it (a mutex file made first by someone else could be held for ever):
//   - root:           /run/quarlo            (0755, written only by root)
//   - other accounts: $XDG_RUNTIME_DIR/quarlo when XDG_RUNTIME_DIR is set,
//                     else $TMPDIR/quarlo-<uid> (/tmp when TMPDIR is unset)
//                     (0700)
// A default root that exists already must be a real directory of this
// account that no one else may write to; otherwise it is refused.
#pragma once

#include <string>

namespace quarlo_platform {

// The path the state root has for the calling account, without touching it.
std::string default_state_root();

// The state root, made when missing. False with errno set when it cannot be
// made or is refused; *problem, when given, then says why in a sentence that
// names the directory (and its owner).
bool state_root(std::string* path, std::string* problem = nullptr);

// True when the process runs as root and its state root is refused (another
// account's, writable by others, not a real directory): *problem then names
// the directory and says why. Such a process must take nothing from it.
bool untrusted_root_state_root(std::string* problem);

// Makes path as a directory of this account with the given mode, or checks
// the one that is there: a real directory (not a link), owned by the calling
// account, and not writable by group or others unless the mode asks for it.
// False with errno set (EACCES for a directory refused) and *problem filled.
bool make_private_directory(const std::string& path, int mode, std::string* problem);

// "name (uid N)" for an account id, or "uid N" when it has no name.
std::string account_text(unsigned uid);

}  // namespace quarlo_platform
