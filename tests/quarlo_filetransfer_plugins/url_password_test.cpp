// A URL or proxy setting made fit to print: its password, however odd,
// reads "***", and nothing else changes.
#include "quarlo_filetransfer_plugins/url_password.h"

#include <gtest/gtest.h>

namespace quarlo {
namespace {

TEST(UrlPassword, OnlyThePasswordIsHidden) {
  struct Case {
    const char* text;
    const char* shown;
  };
  const Case cases[] = {
      {"http://alice:s3cret@127.0.0.1:3128/", "http://alice:***@127.0.0.1:3128/"},
      {"ftp://anonymous:secret@127.0.0.1:21/data.bin", "ftp://anonymous:***@127.0.0.1:21/data.bin"},
      // A proxy setting without a scheme is an authority from its start.
      {"alice:s3cret@127.0.0.1:3128", "alice:***@127.0.0.1:3128"},
      // A user without a password, a port, and ':' and '@' in the path.
      {"http://alice@127.0.0.1:3128", "http://alice@127.0.0.1:3128"},
      {"http://127.0.0.1:3128/data.bin", "http://127.0.0.1:3128/data.bin"},
      {"http://127.0.0.1:3128/a:b@c", "http://127.0.0.1:3128/a:b@c"},
      {"127.0.0.1:3128", "127.0.0.1:3128"},
      // A password holding '@' or an unencoded '/' runs to the authority's
      // last '@'.
      {"http://alice:p@ss@127.0.0.1:3128/", "http://alice:***@127.0.0.1:3128/"},
      {"http://alice:s/cr@t@127.0.0.1:3128/x", "http://alice:***@127.0.0.1:3128/x"},
      {"http://alice:se/cret@127.0.0.1:3128/a@b", "http://alice:***@127.0.0.1:3128/a@b"},
      {"alice:se/cret@127.0.0.1:3128", "alice:***@127.0.0.1:3128"},
      {"http://alice:what?#@127.0.0.1/", "http://alice:***@127.0.0.1/"},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.shown, hide_url_password(c.text)) << c.text;
  }
}

TEST(UrlUserPart, UserAndPasswordAsHideUrlPasswordReadsThem) {
  const UrlUserPart part = url_user_part("http://alice:se/cret@127.0.0.1/x");
  EXPECT_EQ(part.user, "alice");
  EXPECT_TRUE(part.has_password);
  EXPECT_EQ(part.password, "se/cret");
  EXPECT_FALSE(url_user_part("http://alice@127.0.0.1/").has_password);
  EXPECT_EQ(url_user_part("http://alice@127.0.0.1/").user, "alice");
  EXPECT_EQ(url_user_part("http://127.0.0.1/a:b@c").user, "");
}

}  // namespace
}  // namespace quarlo
