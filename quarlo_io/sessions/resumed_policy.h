// What an exchange resuming a session reads of the session's policy record,
// read from the record once instead of evaluated again for every command.
// Made by KeyCacheEntry::resumedPolicy() and shared with the exchanges that
// resume the session; immutable, as the record it holds.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "jovalin/expressions/jovalin.h"
#include "quarlo_utils/version/version_stamp.h"

namespace quarlo {

struct ResumedPolicy {
  explicit ResumedPolicy(std::shared_ptr<const jovalin::Jovalin> policy);

  // The record read; never null.
  std::shared_ptr<const jovalin::Jovalin> record;
  // String attributes, "" when absent.
  std::string server_command_sock;  // "ServerCommandSock"
  std::string crypto_methods;       // "CryptoMethods"
  std::string user;                 // "User"
  std::string authenticated_name;   // "AuthenticatedName"
  std::string auth_methods;         // "AuthMethods"
  std::string remote_version;       // "RemoteVersion"
  // "LimitAuthorization", when the record has one, and its levels.
  bool limited = false;
  std::string limit_authorization;
  std::vector<std::string> limit_levels;
  bool tried_authentication = false;  // "TriedAuthentication"
  // The features' actions (SecAction) as SecMan::featureActionOf reads them.
  int authentication = 0;
  int encryption = 0;
  int integrity = 0;
  // remote_version parsed; null when there is none.
  std::unique_ptr<VersionStamp> peer_version;

  // The permission levels a "LimitAuthorization" text names, in order.
  static std::vector<std::string> levelsOf(const std::string& limit);
};

}  // namespace quarlo
