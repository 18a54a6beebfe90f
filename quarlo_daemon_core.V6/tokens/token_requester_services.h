// What an automatic token request asks of the collector and of the security
// layer, in one place so that tests can watch or replace it. The default
// forwards to the daemon handle, the token-file writer and SecMan.
#pragma once

#include <string>
#include <vector>

namespace quarlo {

class DCCollector;
class ErrorStack;

class TokenRequesterServices {
 public:
  virtual ~TokenRequesterServices() = default;

  virtual bool startTokenRequest(DCCollector& collector, const std::string& identity,
                                 const std::vector<std::string>& authz, int lifetime,
                                 const std::string& client_id, std::string& token,
                                 std::string& request_id, ErrorStack* errstack);
  virtual bool finishTokenRequest(DCCollector& collector, const std::string& client_id,
                                  const std::string& request_id, std::string& token,
                                  ErrorStack* errstack);
  // 0 written, 1 failed.
  virtual int writeOutToken(const std::string& file_name, const std::string& token,
                            const std::string& owner);
  virtual void markTokenDirectoryChanged();
  virtual void reloadSecurityConfig();
  virtual void switchSessionCache(const std::string& tag);
  virtual void forgetAllSessions();
};

// The services in use; tests install their own (null puts the default back).
TokenRequesterServices& token_requester_services();
void set_token_requester_services(TokenRequesterServices* services);

}  // namespace quarlo
