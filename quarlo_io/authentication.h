// The authentication driver.
//
// So far the driver's text helper that sockets use to record the identity
// that authentication established.
#pragma once

namespace quarlo {

class Authentication {
 public:
  // Splits a user-at-domain text, cut to its first 255 characters, at its
  // first "@". Without one the whole text is the user and the domain is
  // UID_DOMAIN (empty, with a log line, when that is not defined). Both
  // parts are new malloc'd texts ("" for an empty part) the caller frees.
  static void splitUserDomain(const char* text, char** user, char** domain);
};

}  // namespace quarlo
