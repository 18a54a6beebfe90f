// What -diagnostic shows of libcurl's account once the run's credentials are
// taken out: no form of the password is left, and every other byte stays.
#include "quarlo_filetransfer_plugins/secret_redactor.h"

#include <gtest/gtest.h>

namespace quarlo {
namespace {

TEST(SecretRedactor, EveryFormOfTheCredentialIsHiddenAndTheRestStays) {
  SecretRedactor redactor;
  redactor.addUrl("http://alice:s%3Acret@127.0.0.1:8080/data.bin");
  redactor.addUrl("/a/local/file");  // no user part: adds nothing
  struct Case {
    const char* text;
    const char* shown;
  };
  const Case cases[] = {
      // base64("alice:s:cret"), in a whole request header block
      {"GET /data.bin HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n"
       "Authorization: Basic YWxpY2U6czpjcmV0\r\nAccept: */*\r\n\r\n",
       "GET /data.bin HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n"
       "Authorization: Basic ***\r\nAccept: */*\r\n\r\n"},
      {"proxy-authorization: Digest username=\"alice\", response=\"x\"\r\n",
       "proxy-authorization: Digest ***\r\n"},
      {"Authorization: token-alone\r\n", "Authorization: ***\r\n"},
      // The FTP login: the whole argument, spaces and all.
      {"PASS two words\r\n", "PASS ***\r\n"},
      {"pass s:cret\r\n", "pass ***\r\n"},
      {"USER alice\r\n", "USER alice\r\n"},
      // URLs of any credentials, in info lines and a redirect's Location.
      {"Issue another request to this URL: 'http://bob:other@127.0.0.1:9/x'\n",
       "Issue another request to this URL: 'http://bob:***@127.0.0.1:9/x'\n"},
      {"Location: ftp://alice:s%3Acret@127.0.0.1/y\r\n",
       "Location: ftp://alice:***@127.0.0.1/y\r\n"},
      // The password of the run's URL wherever else it stands, as written or
      // decoded.
      {"echo s%3Acret and s:cret\n", "echo *** and ***\n"},
      {"Connected to 127.0.0.1 (127.0.0.1) port 8080 (#0)\n",
       "Connected to 127.0.0.1 (127.0.0.1) port 8080 (#0)\n"},
      {"no line end", "no line end"},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(redactor.redact(c.text), c.shown) << c.text;
  }
}

TEST(SecretRedactor, AShortPasswordIsHiddenInItsFormsButNotAsFreeText) {
  SecretRedactor redactor;
  redactor.addUrl("ftp://al:pw@127.0.0.1/x");
  EXPECT_EQ(redactor.redact("PASS pw\r\n"), "PASS ***\r\n");
  EXPECT_EQ(redactor.redact("Authorization: Basic YWw6cHc=\r\n"), "Authorization: Basic ***\r\n");
  EXPECT_EQ(redactor.redact("at ftp://al:pw@127.0.0.1/x\n"), "at ftp://al:***@127.0.0.1/x\n");
  EXPECT_EQ(redactor.redact("a pwd of its own\n"), "a pwd of its own\n");
  // Its base64 form is long enough to be hidden anywhere.
  EXPECT_EQ(redactor.redact("echo YWw6cHc=\n"), "echo ***\n");
}

}  // namespace
}  // namespace quarlo
