// URLs fit to be printed: the password of a user part reads "***".
#pragma once

#include <string>

namespace quarlo {

// `url` with the password of its user part replaced by "***"
// ("http://user:***@host/path"). The password runs from the first ':' of the
// authority to its last '@', so an '@' inside the password stays hidden; and
// when a '/', '?' or '#' inside an unencoded password cuts the authority
// short before any '@' (what follows the ':' there is no port number), the
// authority runs on to the end of the host that follows the next '@'. Text
// without "://" is read from its start as an authority (the form of a proxy
// setting such as "user:password@host:3128").
std::string hide_url_password(const std::string& url);

// The user part of `url` as hide_url_password reads it, undecoded: the user
// and the password ("" when there is none, `has_password` false).
struct UrlUserPart {
  std::string user;
  std::string password;
  bool has_password = false;
};
UrlUserPart url_user_part(const std::string& url);

}  // namespace quarlo
