// Identity questions of the privilege layer: who the process runs as, who
// the calling thread acts as, and the texts that name them.
#include <cstdlib>
#include <cstring>
#include <string>

#include "quarlo_platform/identity/identity.h"
#include "quarlo_platform/identity/last_error.h"
#include "quarlo_utils/accounts/uids.h"
#include "quarlo_utils/errors/except.h"
#include "quarlo_utils/logging/dprintf.h"

namespace quarlo {

using quarlo_platform::Token;

// Reads the process token, not the thread's, so the result does not change while the caller acts
// as the job user.
std::unique_ptr<quarlo_platform::Sid> my_user_Sid() {
  Token* token = quarlo_platform::open_process_token();
  if (token == nullptr) {
    dprintf(D_ALWAYS, "my_user_Sid: OpenProcessToken failed error = %d",
            static_cast<int>(quarlo_platform::last_error()));
    return nullptr;
  }
  // The identifier is taken out of the token before the token is closed; the caller owns the
  // result.
  auto sid = std::make_unique<quarlo_platform::Sid>(token->user);
  quarlo_platform::close_token(token);
  return sid;
}

// Works the answer out on each call and ignores whether switching was allowed, unlike
// can_switch_ids. A failed lookup counts as false.
bool is_root() {
  const std::unique_ptr<quarlo_platform::Sid> sid = my_user_Sid();
  if (!sid) {
    dprintf(D_ALWAYS, "ERROR in is_root(): my_user_Sid() returned NULL\n");
    return false;
  }
  return sid->is_local_system();
}

Token* open_current_token() {
  // A thread has a token of its own only while it impersonates, so this one must be tried first;
  // the process token would name the daemon instead.
  if (Token* token = quarlo_platform::open_thread_token()) return token;
  return quarlo_platform::open_process_token();
}

const char* process_account_text() {
  // The initializer runs once, even with several threads calling. If the lookup fails, both parts
  // stay empty and the text is "/" for the rest of the process.
  static const std::string text = [] {
    std::string name;
    std::string domain;
    if (Token* token = quarlo_platform::open_process_token()) {
      quarlo_platform::SidAccount account;
      if (quarlo_platform::lookup_sid(token->user, &account)) {
        name = account.name;
        domain = account.domain;
      }
      quarlo_platform::close_token(token);
    }
    return domain + "/" + name;
  }();
  return text.c_str();
}

char* current_user_name() {
  quarlo_platform::UserAccount account;
  // Goes by the thread's effective user id, whereas current_user_domain goes by the token.
  if (!quarlo_platform::user_by_id(quarlo_platform::thread_effective_uid(), &account)) {
    return nullptr;
  }
  return strdup(account.name.c_str());
}

char* current_user_domain() {
  std::string domain;
  if (Token* token = open_current_token()) {
    quarlo_platform::SidAccount account;
    if (quarlo_platform::lookup_sid(token->user, &account)) domain = account.domain;
    quarlo_platform::close_token(token);
  }
  // A failed open or lookup still gives an allocated empty text, so the caller frees the result in
  // either case.
  return strdup(domain.c_str());
}

const char* daemon_account_name() { return "system"; }

int process_uid() { return 999999; }

void uids_reconfig_hook() {}
void uids_shutdown_hook() {}

}  // namespace quarlo
