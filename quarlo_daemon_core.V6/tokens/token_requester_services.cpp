/*
 * Passes each step of an automatic token request straight to the collector client, the token-file
 * writer, the password authentication or SecMan, and returns their results unchanged. Callers get
 * the object through token_requester_services, which picks between this forwarding default and a
 * replacement by one process-wide pointer.
 */
#include "quarlo_daemon_core.V6/tokens/token_requester_services.h"

#include "quarlo_daemon_client/collectors/dc_collector.h"
#include "quarlo_io/auth/password/auth_passwd.h"
#include "quarlo_io/auth/tokens/token_utils.h"
#include "quarlo_io/security/sec_man.h"

namespace quarlo {

bool TokenRequesterServices::startTokenRequest(DCCollector& collector, const std::string& identity,
                                               const std::vector<std::string>& authz, int lifetime,
                                               const std::string& client_id, std::string& token,
                                               std::string& request_id, ErrorStack* errstack) {
  return collector.startTokenRequest(identity, authz, lifetime, client_id, token, request_id,
                                     errstack);
}

bool TokenRequesterServices::finishTokenRequest(DCCollector& collector,
                                                const std::string& client_id,
                                                const std::string& request_id, std::string& token,
                                                ErrorStack* errstack) {
  return collector.finishTokenRequest(client_id, request_id, token, errstack);
}

int TokenRequesterServices::writeOutToken(const std::string& file_name, const std::string& token,
                                          const std::string& owner) {
  return write_out_token(file_name, token, owner);
}

void TokenRequesterServices::markTokenDirectoryChanged() {
  Quarlo_Auth_Passwd::request_token_rescan();
}

void TokenRequesterServices::reloadSecurityConfig() { SecMan::reloadConfig(); }

void TokenRequesterServices::switchSessionCache(const std::string& tag) {
  SecMan::switchSessionCache(tag);
}

void TokenRequesterServices::forgetAllSessions() { SecMan::forgetAllSessions(); }

namespace {

// Returns a reference to the pointer itself, so the setter can assign through it. As a
// function-local static it is ready even when another file's static initialiser calls in first.
TokenRequesterServices*& installed_services() {
  static TokenRequesterServices* installed = nullptr;
  return installed;
}

}  // namespace

// The pointer is read on each call, so a switch takes effect at the next call; a reference kept
// from before still names the earlier object.
TokenRequesterServices& token_requester_services() {
  static TokenRequesterServices real;
  TokenRequesterServices* installed = installed_services();
  return installed ? *installed : real;
}

// Takes no ownership: the caller keeps the object alive until another, or null, is installed.
void set_token_requester_services(TokenRequesterServices* services) {
  installed_services() = services;
}

}  // namespace quarlo
