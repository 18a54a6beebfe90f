#include "quarlo_io/auth/auth_method_base.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "quarlo_io/tcp/reli_sock.h"
#include "quarlo_utils/accounts/uids.h"
#include "quarlo_utils/config/lookup/kept_settings.h"
#include "quarlo_utils/strings/MyString.h"

namespace quarlo {

namespace {

char* copy_or_null(const char* text) { return text ? strdup(text) : nullptr; }

void replace(char*& field, const char* text) {
  char* copy = copy_or_null(text);
  free(field);
  field = copy;
}

int copy_bytes(const char* input, int input_length, char*& output, int& output_length) {
  const size_t size = input_length > 0 ? static_cast<size_t>(input_length) : 0;
  output = static_cast<char*>(malloc(size ? size : 1));
  if (output == nullptr) {
    output_length = 0;
    return 0;
  }
  if (size) memcpy(output, input, size);
  output_length = static_cast<int>(size);
  return 1;
}

}  // namespace

Quarlo_Auth_Base::Quarlo_Auth_Base(ReliSock* sock, int mode)
    : sock_(sock), mode_(mode), running_as_root_(process_uid() == 0) {
  if (sock_) {
    const MyString peer = sock_->peer_address().ip_text();
    if (!peer.isEmpty()) remote_host_ = strdup(peer.c_str());
  }
  if (const char* domain = configuredUidDomain()) local_domain_ = strdup(domain);
}

const char* Quarlo_Auth_Base::configuredUidDomain() {
  static KeptStringSetting setting("UID_DOMAIN");
  const std::string* domain = nullptr;
  return setting.value(domain) ? domain->c_str() : nullptr;
}

Quarlo_Auth_Base::~Quarlo_Auth_Base() {
  free(remote_user_);
  free(remote_domain_);
  free(remote_host_);
  free(local_domain_);
  free(user_at_domain_);
  free(authenticated_name_);
}

int Quarlo_Auth_Base::authenticate_continue(ErrorStack*, bool) { return -1; }

int Quarlo_Auth_Base::credentialEndTime() { return -1; }

int Quarlo_Auth_Base::wrap(const char* input, int input_length, char*& output, int& output_length) {
  return copy_bytes(input, input_length, output, output_length);
}

int Quarlo_Auth_Base::unwrap(const char* input, int input_length, char*& output,
                             int& output_length) {
  return copy_bytes(input, input_length, output, output_length);
}

const char* Quarlo_Auth_Base::userAtDomain() {
  if (user_at_domain_) return user_at_domain_;
  if (remote_user_ == nullptr) return nullptr;
  const size_t user_length = strlen(remote_user_);
  const size_t domain_length = remote_domain_ ? strlen(remote_domain_) : 0;
  if (user_length + domain_length == 0) return nullptr;
  std::string text = remote_user_;
  if (remote_domain_) {
    text += '@';
    text += remote_domain_;
  }
  user_at_domain_ = strdup(text.c_str());
  return user_at_domain_;
}

void Quarlo_Auth_Base::setRemoteUser(const char* user) {
  free(user_at_domain_);
  user_at_domain_ = nullptr;
  replace(remote_user_, user);
}

void Quarlo_Auth_Base::setRemoteDomain(const char* domain) {
  replace(remote_domain_, domain);
  if (remote_domain_) {
    for (char* c = remote_domain_; *c; ++c) {
      if (*c >= 'A' && *c <= 'Z') *c = static_cast<char>(*c - 'A' + 'a');
    }
  }
  free(user_at_domain_);
  user_at_domain_ = nullptr;
}

void Quarlo_Auth_Base::setRemoteHost(const char* host) { replace(remote_host_, host); }

void Quarlo_Auth_Base::setAuthenticatedName(const char* name) {
  if (name == authenticated_name_) return;
  replace(authenticated_name_, name);
}

}  // namespace quarlo
