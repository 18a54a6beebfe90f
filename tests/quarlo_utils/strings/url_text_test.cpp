/*
 * Tests how a URL scheme is recognised and how the query is hidden before a URL is logged.
 * url_scheme_end finds the colon and url_scheme returns the name before it. redact_url_query
 * writes to a buffer of the caller, while url_for_log returns pointers into buffers of its own, so
 * the last tests check how long those results stay valid.
 */
#include "quarlo_utils/strings/url_text.h"

#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace {

TEST(UrlScheme, RecognisesSchemesFollowedBySlashesAndMore) {
  struct Case {
    const char* text;
    const char* whole;  // "" when no URL
    const char* last;
  };
  // The last part starts after the final '+', '.' or '-', so "a.b-c" gives "c". A scheme cannot
  // start with a digit, and something must follow the slashes.
  const Case cases[] = {
      {"https://example.org/x", "https", "https"},
      {"file://h", "file", "file"},
      {"davs+https://host/f", "davs+https", "https"},
      {"a.b-c://host", "a.b-c", "c"},
      {"S3://bucket", "S3", "S3"},
      {"https://", "", ""},
      {"9p://host", "", ""},
      {"C:\\dir\\file", "", ""},
      {"/local/path", "", ""},
      {"http:/host", "", ""},
      {"ht tp://host", "", ""},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const char* end = quarlo::url_scheme_end(c.text);
    if (c.whole[0]) {
      // Must be an ASSERT, since the next lines subtract and dereference the pointer.
      ASSERT_NE(end, nullptr);
      EXPECT_EQ(end - c.text, static_cast<long>(std::string(c.whole).size()));
      EXPECT_EQ(*end, ':');
    } else {
      EXPECT_EQ(end, nullptr);
    }
    EXPECT_EQ(quarlo::url_scheme(c.text, false), c.whole);
    EXPECT_EQ(quarlo::url_scheme(c.text, true), c.last);
  }
  EXPECT_EQ(quarlo::url_scheme_end(nullptr), nullptr);
  EXPECT_EQ(quarlo::url_scheme(nullptr, true), "");
}

TEST(UrlRedaction, QueryOfAUrlIsHidden) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://h/p?token=secret&x=1", "https://h/p?..."},
      {"https://h/p?", "https://h/p?..."},
      {"https://h/p", "https://h/p"},
      {"/local/file?name", "/local/file?name"},  // no URL: unchanged
      {"what?", "what?"},
  };
  std::string buffer;
  for (const auto& [in, out] : cases) {
    EXPECT_STREQ(quarlo::redact_url_query(in, buffer), out);
    EXPECT_STREQ(quarlo::url_for_log(in), out);
  }
}

TEST(UrlRedaction, TwoConsecutiveResultsAreValidTogether) {
  // Both pointers are held at once; with a single buffer the second call would overwrite the first
  // result.
  const char* source = quarlo::url_for_log("https://a/x?s=1");
  const char* destination = quarlo::url_for_log("ftp://b/y?t=2");
  EXPECT_STREQ(source, "https://a/x?...");
  EXPECT_STREQ(destination, "ftp://b/y?...");
}

TEST(UrlRedaction, EachThreadHasItsOwnBuffers) {
  const char* mine = quarlo::url_for_log("https://mine/?q");
  std::string theirs;
  std::thread other([&] {
    // Enough calls to run through any small set of buffers, so sharing them between threads would
    // change the text behind mine.
    for (int i = 0; i < 100; ++i) quarlo::url_for_log("https://theirs/?q");
    // Copied into a std::string because the other thread's buffers cannot be relied on once it has
    // ended.
    theirs = quarlo::url_for_log("https://theirs/?q");
  });
  other.join();
  EXPECT_STREQ(mine, "https://mine/?...");
  EXPECT_EQ(theirs, "https://theirs/?...");
}

}  // namespace
