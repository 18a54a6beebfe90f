// Dynamic run accounts: the local account a job that runs as "nobody" runs
// under. The account is named after the slot (reused by every start of
// that slot) or the process, gets a fresh random password each time, is
// made when missing (or re-enabled when it exists), joins the local group,
// is hidden from the welcome screen, and is logged on to obtain the token
// the privilege layer impersonates. At the end it is disabled (reused) or
// deleted (one per process).
//
// Also the local names of the well-known accounts and groups.
#pragma once

#include <cstdint>
#include <string>

#include "quarlo_platform/identity/identity.h"

namespace quarlo {

class dynuser {
 public:
  static constexpr size_t kBufferSize = 100;

  dynuser();
  ~dynuser();
  dynuser(const dynuser&) = delete;
  dynuser& operator=(const dynuser&) = delete;

  // True when a logon token is held afterwards.
  bool init_user();
  bool logon_user();
  // The account name while a logon token is held, else null.
  const char* account_name() const;
  quarlo_platform::Token* logon_token() const { return token_; }
  void reset();
  // Deletes a leftover run account ("quarlo-run-" names only). False when
  // the rights or the account could not be removed.
  bool deleteuser(const char* name);
  // Deletes every account whose name begins with prefix (without regard to
  // case); stops after the first failed deletion.
  bool cleanup_quarlo_users(const char* prefix);
  bool hide_user();
  bool add_users_group();
  bool del_users_group();
  void enable_account();
  void disable_account();
  bool update_psid();

  // The account name for a slot text (reuse) or a process id; a name above
  // 99 characters ends the process.
  static std::string account_name_for(bool reuse, const char* slot, int pid);
  // The slot text from STARTER_LOG and STARTD_RESOURCE_PREFIX ("slot1"
  // when they name none).
  static std::string slot_text();
  // A new 32-character password (buffer of at least 33 bytes).
  static void generate_password(char* buffer);

 private:
  std::string local_group() const;

  quarlo_platform::Sid sid_;
  char* accountname_ = nullptr;  // kBufferSize bytes when set
  char* password_ = nullptr;     // kBufferSize bytes when set
  std::u16string* accountname_t_ = nullptr;
  std::u16string* password_t_ = nullptr;
  bool reuse_account_ = true;
  quarlo_platform::Token* token_ = nullptr;
};

// The process-wide run account, made on first use and torn down at exit.
dynuser& process_dynuser();

// Name (or with want_domain its domain) of the identifier S-1-5-first
// (-second when second is not 0); malloc'd, or null after printing the
// lookup error on standard output.
char* well_known_sid_name(uint32_t first, uint32_t second, bool want_domain);
char* builtin_domain_name();
char* users_group_name();
char* nt_authority_domain_name();
char* local_system_account_name();

}  // namespace quarlo
