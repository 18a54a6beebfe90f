// The small helpers around proxies: contact strings, transfer schemes,
// decimal texts, the GSI answer, the proxy file's variable and the moves
// between buffers and memory BIOs.
#include "quarlo_utils/x509/proxy_utilities.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <thread>

#include "quarlo_utils/x509/contact_string.h"
#include "quarlo_utils/x509/x509_error.h"

namespace {

using namespace quarlo;

struct ContactCase {
  const char* text;
  const char *host, *port, *service, *subject;
};

TEST(SplitContactString, CutsHostPortServiceAndSubject) {
  const ContactCase cases[] = {
      {"gk.example.org:2119/jobmanager-fork:/O=Grid/OU=x=y/CN=Some One", "gk.example.org", "2119",
       "jobmanager-fork", "/O=Grid/OU=x=y/CN=Some One"},
      {"plainhost", "plainhost", "", "", ""},
      {"host:9618", "host", "9618", "", ""},
      {"host/service/more", "host", "", "service/more", ""},
      {"host:/svc", "host", "", "svc", ""},
      {"host::/CN=a:b", "host", "", "", "/CN=a:b"},
      {"host/svc:/CN=x/y:z", "host", "", "svc", "/CN=x/y:z"},
      {"", "", "", "", ""},
      {":1/s:t", "", "1", "s", "t"},
  };
  for (const ContactCase& c : cases) {
    char *host = nullptr, *port = nullptr, *service = nullptr, *subject = nullptr;
    split_contact_string(c.text, &host, &port, &service, &subject);
    EXPECT_STREQ(host, c.host) << c.text;
    EXPECT_STREQ(port, c.port) << c.text;
    EXPECT_STREQ(service, c.service) << c.text;
    EXPECT_STREQ(subject, c.subject) << c.text;
    free(host);
    free(port);
    free(service);
    free(subject);
  }
}

TEST(SplitContactString, NullSlotsDiscardTheirPartsAndNullTextIsEmpty) {
  char* subject = nullptr;
  split_contact_string("h:1/s:/CN=me", nullptr, nullptr, nullptr, &subject);
  EXPECT_STREQ(subject, "/CN=me");
  free(subject);

  char* host = nullptr;
  split_contact_string(nullptr, &host, nullptr, nullptr, nullptr);
  EXPECT_STREQ(host, "");
  free(host);
}

TEST(HasTransferUrlScheme, KnowsTheFourSchemesOnlyAtTheStart) {
  const std::pair<const char*, int> cases[] = {
      {"http://h/f", 1},     {"https://h/f", 1},
      {"ftp://h/f", 1},      {"gsiftp://h/f", 1},
      {"file:///f", 0},      {"HTTP://h/f", 0},
      {"http:/h", 0},        {" http://h", 0},
      {"/local/http://", 0}, {"", 0},
  };
  for (const auto& [text, expected] : cases)
    EXPECT_EQ(has_transfer_url_scheme(text), expected) << text;
  EXPECT_EQ(has_transfer_url_scheme(nullptr), 0);
}

TEST(NumberText, WritesEveryIntInFull) {
  EXPECT_STREQ(number_text(INT_MAX), "2147483647");
  EXPECT_STREQ(number_text(INT_MIN), "-2147483648");
  EXPECT_STREQ(number_text(0), "0");
  const char* first = number_text(-7);
  number_text(12);
  EXPECT_STREQ(first, "12") << "one buffer, overwritten by each call";
}

TEST(ActivateGsi, AlwaysRefusesWithItsText) {
  x509_set_error_text("earlier");
  EXPECT_EQ(activate_gsi(), -1);
  EXPECT_STREQ(x509_last_error_text(), "This version of Quarlo doesn't support GSI security");
}

// Two connections may delegate on two threads at once: each reads its own
// failure, never the text the other is replacing.
TEST(X509ErrorText, EachThreadKeepsItsOwnLastFailure) {
  x509_set_error_text("the main thread's failure");
  std::string seen_by_worker;
  std::thread worker([&] {
    seen_by_worker = x509_last_error_text();
    for (int i = 0; i < 1000; ++i) x509_set_error_text(std::string(i % 64, 'w').c_str());
    x509_set_error_text("the worker's failure");
    seen_by_worker += "|" + std::string(x509_last_error_text());
  });
  worker.join();
  EXPECT_EQ(seen_by_worker, "|the worker's failure");
  EXPECT_STREQ(x509_last_error_text(), "the main thread's failure");
}

TEST(X509ProxyFilename, CopiesTheVariableOrAnswersNull) {
  unsetenv("X509_USER_PROXY");
  EXPECT_EQ(x509_proxy_filename(), nullptr);
  setenv("X509_USER_PROXY", "/tmp/x509up_u0", 1);
  char* path = x509_proxy_filename();
  EXPECT_STREQ(path, "/tmp/x509up_u0");
  free(path);
  unsetenv("X509_USER_PROXY");
}

TEST(BioBuffers, CarryEveryByteBothWays) {
  std::string bytes("\0binary\xff\n", 9);
  bytes += std::string(100000, 'x');
  BIO* bio = nullptr;
  ASSERT_TRUE(buffer_to_bio(bytes.data(), bytes.size(), &bio));
  void* out = nullptr;
  size_t size = 0;
  ASSERT_TRUE(bio_to_buffer(bio, &out, &size));
  EXPECT_EQ(std::string(static_cast<char*>(out), size), bytes);
  free(out);

  // Drained: nothing pending gives no buffer.
  ASSERT_TRUE(bio_to_buffer(bio, &out, &size));
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(size, 0u);
  BIO_free_all(bio);

  EXPECT_FALSE(buffer_to_bio(nullptr, 5, &bio));
  EXPECT_FALSE(bio_to_buffer(nullptr, &out, &size));
}

}  // namespace
