// Reading proxy files and the queries on them: subject, identity, e-mail
// and expiry, each in its three forms, and the texts of their failures.
#include "quarlo_utils/x509/proxy_queries.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>

#include "quarlo_utils/x509/x509_error.h"
#include "tests/quarlo_utils/x509/x509_fixture.h"
#include "tests/support/local_servers.h"
#include "tests/support/temp_dir.h"

namespace proxy_queries_test {
namespace {

using namespace quarlo;
using namespace x509_test;
using quarlo_test::read_file;
using quarlo_test::TempDir;
using quarlo_test::TestCertificateAuthority;
using quarlo_test::write_file;

constexpr const char* kUser = "/O=Quarlo Test/CN=Proxy Owner";

// A text query's answer in one form: the text, or "<null: last error>".
std::string answer(char* text) {
  std::string out = text ? text : std::string("<null: ") + x509_last_error_text() + ">";
  free(text);
  return out;
}

// The DER of an X509_NAME holding one e-mail address, as hex for openssl.
std::string email_name_der_hex(const char* address) {
  X509_NAME* name = X509_NAME_new();
  X509_NAME_add_entry_by_NID(name, NID_pkcs9_emailAddress, MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(address), -1, -1, 0);
  unsigned char* der = nullptr;
  int size = i2d_X509_NAME(name, &der);
  X509_NAME_free(name);
  static const char digits[] = "0123456789ABCDEF";
  std::string hex;
  for (int i = 0; i < size; ++i) {
    hex += digits[der[i] >> 4];
    hex += digits[der[i] & 15];
  }
  OPENSSL_free(der);
  return hex;
}

class ProxyQueries : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("X509_USER_PROXY");
    user_ = ca_.issue("user", kUser, "subjectAltName=email:owner@example.org\n", 5);
    proxy_ = dir_ / "proxy";
    DelegationRun run = delegate_in_memory(user_.credential, proxy_);
    ASSERT_EQ(run.completed, 0) << x509_last_error_text();
    x509_set_error_text("");
  }

  // A credential file: the first issued certificate with its key, then the
  // certificates of the others as its chain.
  std::string credential_file(const std::string& name,
                              const std::vector<TestCertificateAuthority::Issued>& parts) {
    std::string text = read_file(parts[0].credential);
    for (size_t i = 1; i < parts.size(); ++i) text += read_file(parts[i].cert);
    write_file(dir_ / name, text);
    return dir_ / name;
  }

  TempDir dir_;
  TestCertificateAuthority ca_;
  TestCertificateAuthority::Issued user_;
  std::string proxy_;
};

// Every text query in its three forms gives the same answer.
TEST_F(ProxyQueries, TextQueriesAgreeInTheirThreeForms) {
  using CertificateForm = std::function<char*(X509*, STACK_OF(X509)*)>;
  using CredentialForm = std::function<char*(const X509Credential*)>;
  using FileForm = std::function<char*(const char*)>;
  struct Query {
    const char* name;
    CertificateForm on_certificate;
    CredentialForm on_credential;
    FileForm on_file;
  } queries[] = {
      {"subject", [](X509* c, STACK_OF(X509) * s) { return x509_proxy_subject_name(c, s); },
       [](const X509Credential* c) { return x509_proxy_subject_name(c); },
       [](const char* f) { return x509_proxy_subject_name(f); }},
      {"identity", [](X509* c, STACK_OF(X509) * s) { return x509_proxy_identity_name(c, s); },
       [](const X509Credential* c) { return x509_proxy_identity_name(c); },
       [](const char* f) { return x509_proxy_identity_name(f); }},
      {"email", [](X509* c, STACK_OF(X509) * s) { return x509_proxy_email(c, s); },
       [](const X509Credential* c) { return x509_proxy_email(c); },
       [](const char* f) { return x509_proxy_email(f); }},
  };
  Certificates proxy_certificates(read_file(proxy_));
  const std::string proxy_subject = subject_of(proxy_certificates.first());
  struct Case {
    std::string file;
    const char* query;
    std::string expected;
  } cases[] = {
      {proxy_, "subject", proxy_subject},
      {proxy_, "identity", kUser},
      {proxy_, "email", "owner@example.org"},
      // A lone certificate: no chain, so neither identity nor e-mail.
      {user_.credential, "subject", kUser},
      {user_.credential, "identity", "<null: unable to extract identity name>"},
      {user_.credential, "email", "<null: unable to extract email>"},
  };
  for (const Case& c : cases) {
    for (const Query& q : queries) {
      if (std::string(q.name) != c.query) continue;
      Certificates certificates(read_file(c.file));
      X509Credential credential(c.file, c.file, "");
      EXPECT_EQ(answer(q.on_certificate(certificates.first(), certificates.chain())), c.expected)
          << q.name << " of " << c.file;
      EXPECT_EQ(answer(q.on_credential(&credential)), c.expected) << q.name;
      EXPECT_EQ(answer(q.on_file(c.file.c_str())), c.expected) << q.name;
    }
  }
  EXPECT_EQ(answer(x509_proxy_subject_name(nullptr, nullptr)),
            "<null: unable to extract subject name>");
}

TEST_F(ProxyQueries, UnreadableFilesAndTheProxyVariable) {
  const std::string missing = dir_ / "missing";
  EXPECT_EQ(answer(x509_proxy_subject_name(missing.c_str())), "<null: unable to read proxy file>");
  x509_set_error_text("");
  EXPECT_EQ(x509_proxy_expiration_time(missing.c_str()), -1);
  EXPECT_STREQ(x509_last_error_text(), "unable to read proxy file");

  // A key without its certificate is no credential either.
  write_file(dir_ / "key-only", read_file(user_.key));
  EXPECT_EQ(read_proxy_file((dir_ / "key-only").c_str()), nullptr);

  // No path and no variable: no credential and no new text.
  x509_set_error_text("before");
  EXPECT_EQ(read_proxy_file(nullptr), nullptr);
  EXPECT_STREQ(x509_last_error_text(), "before");

  setenv("X509_USER_PROXY", proxy_.c_str(), 1);
  X509Credential* credential = read_proxy_file(nullptr);
  ASSERT_NE(credential, nullptr);
  EXPECT_NE(credential->key(), nullptr);
  EXPECT_EQ(sk_X509_num(credential->chain()), 1);
  free_proxy_credential(credential);
  EXPECT_EQ(answer(x509_proxy_identity_name(static_cast<const char*>(nullptr))), kUser);
  unsetenv("X509_USER_PROXY");
  free_proxy_credential(nullptr);
}

TEST_F(ProxyQueries, EmailSearchOrder) {
  const std::string extension_email =
      "1.2.840.113549.1.9.1=DER:" + email_name_der_hex("ext@example.org") + "\n";
  auto plain = ca_.issue("plain", "/CN=No Mail");
  auto by_extension =
      ca_.issue("ext", "/CN=Ext", extension_email + "subjectAltName=email:alt@example.org\n");
  auto undecodable = ca_.issue("bad", "/CN=Bad",
                               "1.2.840.113549.1.9.1=DER:0102\n"
                               "subjectAltName=email:fallback@example.org\n");
  auto dns_first =
      ca_.issue("dns", "/CN=Dns", "subjectAltName=DNS:host.example.org,email:second@example.org\n");
  auto empty_email = ca_.issue("empty", "/CN=Empty", "subjectAltName=DER:30028100\n");
  struct Case {
    std::vector<TestCertificateAuthority::Issued> parts;
    std::string expected;
  } cases[] = {
      {{user_, by_extension}, "/emailAddress=ext@example.org"},
      {{user_, undecodable}, "fallback@example.org"},
      {{user_, dns_first}, "second@example.org"},
      {{by_extension, plain, user_}, "owner@example.org"},
      {{user_, plain}, "<null: unable to extract email>"},
      // The first e-mail entry is no usable text: the search ends, the last
      // error stays as it was.
      {{user_, empty_email, dns_first}, "<null: earlier>"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string file = credential_file("chain" + std::to_string(n++), c.parts);
    x509_set_error_text("earlier");
    EXPECT_EQ(answer(x509_proxy_email(file.c_str())), c.expected) << file;
  }
}

TEST_F(ProxyQueries, ExpiryIsTheEarliestOfTheChain) {
  auto five = ca_.issue("five", "/CN=Five", "", 5);
  auto three = ca_.issue("three", "/CN=Three", "", 3);
  auto nine = ca_.issue("nine", "/CN=Nine", "", 9);
  const std::string file = credential_file("chain", {five, three, nine});
  Certificates soonest(read_file(three.cert));
  const time_t expected = time_of(X509_get0_notAfter(soonest.first()));
  Certificates certificates(read_file(file));
  X509Credential credential(file, file, "");
  EXPECT_EQ(x509_proxy_expiration_time(certificates.first(), certificates.chain()), expected);
  EXPECT_EQ(x509_proxy_expiration_time(&credential), expected);
  EXPECT_EQ(x509_proxy_expiration_time(file.c_str()), expected);

  // The delegated proxy ends with its signer.
  Certificates signer(read_file(user_.cert));
  EXPECT_EQ(x509_proxy_expiration_time(proxy_.c_str()),
            time_of(X509_get0_notAfter(signer.first())));

  EXPECT_EQ(x509_proxy_expiration_time(static_cast<X509*>(nullptr), nullptr), -1);
  EXPECT_STREQ(x509_last_error_text(), "Failed to calculate expration time");
}

TEST_F(ProxyQueries, AttributeExtractionAnswersOneAndTouchesNothing) {
  char* fqan = reinterpret_cast<char*>(0x1);
  char* vo = reinterpret_cast<char*>(0x2);
  char* quoted = reinterpret_cast<char*>(0x3);
  Certificates certificates(read_file(proxy_));
  X509Credential credential(proxy_, proxy_, "");
  EXPECT_EQ(
      extract_proxy_attributes(certificates.first(), certificates.chain(), 1, &fqan, &vo, &quoted),
      1);
  EXPECT_EQ(extract_proxy_attributes(&credential, 0, &fqan, &vo, &quoted), 1);
  EXPECT_EQ(extract_proxy_attributes(proxy_.c_str(), 0, &fqan, &vo, &quoted), 1);
  EXPECT_EQ(extract_proxy_attributes((dir_ / "missing").c_str(), 0, &fqan, &vo, &quoted), 1);
  EXPECT_EQ(fqan, reinterpret_cast<char*>(0x1));
  EXPECT_EQ(vo, reinterpret_cast<char*>(0x2));
  EXPECT_EQ(quoted, reinterpret_cast<char*>(0x3));
}

}  // namespace
}  // namespace proxy_queries_test
