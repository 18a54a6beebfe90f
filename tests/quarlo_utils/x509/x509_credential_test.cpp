// X509Credential: its key, requests, loading, proxy signing with its
// options and the export of an acquired credential.
#include "quarlo_utils/x509/x509_credential.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <memory>
#include <regex>

#include "quarlo_platform/clock/clock.h"
#include "quarlo_utils/x509/proxy_utilities.h"
#include "tests/quarlo_utils/x509/x509_fixture.h"
#include "tests/support/local_servers.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace quarlo;
using namespace x509_test;
using quarlo_test::read_file;
using quarlo_test::TempDir;
using quarlo_test::TestCertificateAuthority;
using quarlo_test::write_file;

constexpr const char* kLimitedLanguage = "1.3.6.1.4.1.3536.1.1.1.9";

// The policy language and policy text of a proxy, "" when it is none.
std::pair<std::string, std::string> proxy_policy(X509* certificate) {
  auto* info = static_cast<PROXY_CERT_INFO_EXTENSION*>(
      X509_get_ext_d2i(certificate, NID_proxyCertInfo, nullptr, nullptr));
  if (!info) return {};
  char language[80];
  OBJ_obj2txt(language, sizeof language, info->proxyPolicy->policyLanguage, 1);
  std::string policy;
  if (info->proxyPolicy->policy) {
    policy.assign(reinterpret_cast<const char*>(info->proxyPolicy->policy->data),
                  info->proxyPolicy->policy->length);
  }
  PROXY_CERT_INFO_EXTENSION_free(info);
  return {language, policy};
}

std::string der_request(X509Credential& credential) {
  BIO* bio = BIO_new(BIO_s_mem());
  EXPECT_TRUE(credential.Request(bio));
  void* bytes = nullptr;
  size_t size = 0;
  bio_to_buffer(bio, &bytes, &size);
  BIO_free_all(bio);
  std::string der(static_cast<char*>(bytes), size);
  free(bytes);
  return der;
}

// Signs the DER request; the DER certificates, "" when refused.
std::string delegate(X509Credential& signer, const std::string& request,
                     const X509DelegationOptions& options = {}) {
  BIO* in = nullptr;
  buffer_to_bio(request.data(), request.size(), &in);
  BIO* out = signer.Delegate(in, options);
  BIO_free_all(in);
  if (!out) return "";
  void* bytes = nullptr;
  size_t size = 0;
  bio_to_buffer(out, &bytes, &size);
  BIO_free_all(out);
  std::string der(static_cast<char*>(bytes), size);
  free(bytes);
  return der;
}

// DER certificates in order.
std::vector<std::unique_ptr<X509, decltype(&X509_free)>> parse_der(const std::string& der) {
  std::vector<std::unique_ptr<X509, decltype(&X509_free)>> out;
  const unsigned char* at = reinterpret_cast<const unsigned char*>(der.data());
  const unsigned char* end = at + der.size();
  while (at < end) {
    X509* next = d2i_X509(nullptr, &at, end - at);
    if (!next) break;
    out.emplace_back(next, X509_free);
  }
  return out;
}

class X509CredentialTest : public ::testing::Test {
 protected:
  void SetUp() override {
    user_ = ca_.issue("user", "/O=Quarlo Test/CN=Signer", "", 5);
    signer_ = std::make_unique<X509Credential>(user_.credential, "", "");
    ASSERT_NE(signer_->certificate(), nullptr);
  }
  void TearDown() override { quarlo_platform::reset_wall_clock(); }

  // A proxy credential: Request, Delegate from the signer, Acquire.
  std::string make_proxy_pem(X509Credential& signer, const X509DelegationOptions& options = {}) {
    X509Credential receiver;
    std::string pem, identity;
    std::string der = delegate(signer, der_request(receiver), options);
    BIO* in = nullptr;
    buffer_to_bio(der.data(), der.size(), &in);
    EXPECT_TRUE(receiver.Acquire(in, pem, identity));
    BIO_free_all(in);
    return pem;
  }

  TempDir dir_;
  TestCertificateAuthority ca_;
  TestCertificateAuthority::Issued user_;
  std::unique_ptr<X509Credential> signer_;
};

TEST(X509CredentialKey, IsRsa2048WithExponent65537AndSignsSha256Requests) {
  X509Credential credential;
  ASSERT_NE(credential.key(), nullptr);
  EXPECT_EQ(credential.certificate(), nullptr);
  EXPECT_EQ(EVP_PKEY_get_base_id(credential.key()), EVP_PKEY_RSA);
  EXPECT_EQ(EVP_PKEY_get_bits(credential.key()), 2048);
  BIGNUM* exponent = nullptr;
  ASSERT_TRUE(EVP_PKEY_get_bn_param(credential.key(), OSSL_PKEY_PARAM_RSA_E, &exponent));
  EXPECT_TRUE(BN_is_word(exponent, 65537));
  BN_free(exponent);

  const std::string der = der_request(credential);
  const unsigned char* at = reinterpret_cast<const unsigned char*>(der.data());
  X509_REQ* request = d2i_X509_REQ(nullptr, &at, der.size());
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(X509_REQ_verify(request, credential.key()), 1);
  EXPECT_EQ(X509_REQ_get_signature_nid(request), NID_sha256WithRSAEncryption);
  X509_REQ_free(request);

  const std::string pem = credential.Request();
  EXPECT_EQ(pem.rfind("-----BEGIN CERTIFICATE REQUEST-----\n", 0), 0u) << pem;

  // Without a certificate it signs nothing.
  quarlo_test::LogCapture log;
  EXPECT_EQ(delegate(credential, der), "");
  EXPECT_EQ(log.lines().at(0), "Missing certificate chain");
}

TEST_F(X509CredentialTest, LoadsKeysFromTheirOwnFileWithAPasswordAndTheChainAfter) {
  Certificates extra_certs(read_file(ca_.ca_cert()));
  const std::string encrypted = dir_ / "encrypted.key";
  ASSERT_EQ(
      openssl({"pkey", "-in", user_.key, "-aes256", "-passout", "pass:s3cret", "-out", encrypted})
          .exit_status,
      0);
  const std::string certs = dir_ / "certs.pem";
  write_file(certs, read_file(user_.cert) + read_file(ca_.ca_cert()));

  X509Credential with_password(certs, encrypted, "s3cret");
  ASSERT_NE(with_password.key(), nullptr);
  ASSERT_NE(with_password.chain(), nullptr);
  EXPECT_EQ(sk_X509_num(with_password.chain()), 1);
  EXPECT_EQ(X509_check_private_key(with_password.certificate(), with_password.key()), 1);

  quarlo_test::LogCapture log;
  X509Credential wrong(certs, encrypted, "wrong");
  EXPECT_EQ(wrong.key(), nullptr);
  EXPECT_EQ(wrong.certificate(), nullptr);
  EXPECT_EQ(wrong.chain(), nullptr);
  ASSERT_FALSE(log.lines().empty());
  EXPECT_EQ(log.lines()[0].rfind("Delegation error: ", 0), 0u) << log.lines()[0];

  // A chain certificate cut short is a failure, not the end of the chain.
  std::string cut = read_file(user_.credential) + read_file(ca_.ca_cert());
  cut.resize(cut.size() - 200);
  write_file(dir_ / "cut.pem", cut);
  X509Credential truncated(dir_ / "cut.pem", "", "");
  EXPECT_EQ(truncated.certificate(), nullptr);

  X509Credential missing(dir_ / "missing", "", "");
  EXPECT_EQ(missing.certificate(), nullptr);
}

TEST_F(X509CredentialTest, SignsAProxyNamedAfterTheSignerWithTenDigits) {
  const int64_t now = quarlo_platform::wall_clock_seconds();
  quarlo_platform::fix_wall_clock(now);
  X509Credential receiver;
  auto certificates = parse_der(delegate(*signer_, der_request(receiver)));
  ASSERT_EQ(certificates.size(), 2u);
  X509* proxy = certificates[0].get();

  const std::string subject = subject_of(proxy);
  std::smatch serial_text;
  ASSERT_TRUE(
      std::regex_match(subject, serial_text, std::regex("/O=Quarlo Test/CN=Signer/CN=([0-9]{10})")))
      << subject;
  const long serial = ASN1_INTEGER_get(X509_get0_serialNumber(proxy));
  EXPECT_EQ(std::to_string(serial), serial_text[1].str());
  EXPECT_GE(serial, 1L << 30);
  EXPECT_LT(serial, 1L << 31);

  EXPECT_EQ(subject_of(certificates[1].get()), "/O=Quarlo Test/CN=Signer");
  char* issuer = X509_NAME_oneline(X509_get_issuer_name(proxy), nullptr, 0);
  EXPECT_STREQ(issuer, "/O=Quarlo Test/CN=Signer");
  OPENSSL_free(issuer);
  EXPECT_EQ(X509_get_version(proxy), 2);
  EXPECT_EQ(X509_get_signature_nid(proxy), NID_sha256WithRSAEncryption);
  EXPECT_EQ(X509_verify(proxy, signer_->key()), 1);
  EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(proxy), receiver.key()), 1);
  EXPECT_EQ(X509_get_key_usage(proxy),
            static_cast<uint32_t>(KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT));
  EXPECT_EQ(X509_EXTENSION_get_critical(
                X509_get_ext(proxy, X509_get_ext_by_NID(proxy, NID_key_usage, -1))),
            1);
  EXPECT_EQ(X509_EXTENSION_get_critical(
                X509_get_ext(proxy, X509_get_ext_by_NID(proxy, NID_proxyCertInfo, -1))),
            1);
  EXPECT_EQ(proxy_policy(proxy).first, "1.3.6.1.5.5.7.21.1") << "inherit all";

  // Back-dated by 300 seconds, but not before the signer; ends with the signer.
  const time_t signer_start = time_of(X509_get0_notBefore(signer_->certificate()));
  EXPECT_EQ(time_of(X509_get0_notBefore(proxy)), std::max<time_t>(now - 300, signer_start));
  EXPECT_EQ(time_of(X509_get0_notAfter(proxy)),
            time_of(X509_get0_notAfter(signer_->certificate())));
}

TEST_F(X509CredentialTest, ValidityOptions) {
  const int64_t now = quarlo_platform::wall_clock_seconds();
  quarlo_platform::fix_wall_clock(now);
  const time_t signer_start = time_of(X509_get0_notBefore(signer_->certificate()));
  struct Case {
    X509DelegationOptions options;
    time_t not_before, not_after;
  } cases[] = {
      // An end sooner than the back-dating still ends there.
      {{{"validityEnd", std::to_string(now + 100)}},
       std::max<time_t>(now - 300, signer_start),
       now + 100},
      {{{"validityStart", std::to_string(now + 1000)}, {"validityPeriod", "500"}},
       now + 1000,
       now + 1500},
      {{{"validityPeriod", "3600"}}, std::max<time_t>(now - 300, signer_start), now + 3600},
      {{{"validityStart", std::to_string(signer_start - 5000)},
        {"validityEnd", std::to_string(now + 7)}},
       signer_start,
       now + 7},
  };
  for (const Case& c : cases) {
    X509Credential receiver;
    auto certificates = parse_der(delegate(*signer_, der_request(receiver), c.options));
    ASSERT_EQ(certificates.size(), 2u);
    EXPECT_EQ(time_of(X509_get0_notBefore(certificates[0].get())), c.not_before);
    EXPECT_EQ(time_of(X509_get0_notAfter(certificates[0].get())), c.not_after);
  }
  X509Credential receiver;
  EXPECT_EQ(delegate(*signer_, der_request(receiver), {{"validityEnd", "soon"}}), "");
}

TEST_F(X509CredentialTest, PolicyOptionsChooseTheLanguage) {
  write_file(dir_ / "policy", std::string("file policy\0ignored", 19));
  write_file(dir_ / "empty", "");
  struct Case {
    X509DelegationOptions options;
    std::string language, policy;  // language "" : refused
  } cases[] = {
      {{{"policyLimited", "true"}}, kLimitedLanguage, ""},
      {{{"proxyPolicy", "my policy"}}, "1.3.6.1.5.5.7.21.0", "my policy"},
      {{{"proxyPolicyFile", dir_ / "policy"}}, "1.3.6.1.5.5.7.21.0", "file policy"},
      {{{"proxyPolicy", "p"}, {"proxyPolicyFile", dir_ / "policy"}}, "", ""},
      {{{"proxyPolicyFile", dir_ / "empty"}}, "", ""},
      {{{"proxyPolicyFile", dir_ / "missing"}}, "", ""},
  };
  for (const Case& c : cases) {
    X509Credential receiver;
    auto certificates = parse_der(delegate(*signer_, der_request(receiver), c.options));
    if (c.language.empty()) {
      EXPECT_TRUE(certificates.empty());
      continue;
    }
    ASSERT_EQ(certificates.size(), 2u);
    EXPECT_EQ(proxy_policy(certificates[0].get()), std::make_pair(c.language, c.policy));
  }
}

TEST_F(X509CredentialTest, ALimitedSignerYieldsALimitedProxy) {
  X509Credential limited(make_proxy_pem(*signer_, {{"policyLimited", "1"}}));
  ASSERT_NE(limited.certificate(), nullptr);
  X509Credential receiver;
  auto certificates = parse_der(delegate(limited, der_request(receiver)));
  ASSERT_EQ(certificates.size(), 3u) << "proxy, the limited proxy, the end-entity certificate";
  EXPECT_EQ(proxy_policy(certificates[0].get()).first, kLimitedLanguage);
}

TEST_F(X509CredentialTest, RefusesARequestWhoseSignatureDoesNotMatchItsKey) {
  X509Credential receiver, other;
  const std::string der = der_request(receiver);
  const unsigned char* at = reinterpret_cast<const unsigned char*>(der.data());
  X509_REQ* request = d2i_X509_REQ(nullptr, &at, der.size());
  ASSERT_NE(request, nullptr);
  // Another key in place of the signed one, the signature left as it was.
  ASSERT_TRUE(X509_REQ_set_pubkey(request, other.key()));
  unsigned char* forged = nullptr;
  int size = i2d_X509_REQ(request, &forged);
  X509_REQ_free(request);
  const std::string forged_der(reinterpret_cast<char*>(forged), size);
  OPENSSL_free(forged);

  quarlo_test::LogCapture log;
  EXPECT_EQ(delegate(*signer_, forged_der), "");
  const auto lines = log.lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
    return line.rfind("Delegation error: ", 0) == 0;
  }));
  EXPECT_EQ(delegate(*signer_, "\x30\x03\x02\x01\x01"), "");
}

TEST_F(X509CredentialTest, SignsPemRequestsWithCrlfAndBlankLines) {
  X509Credential receiver;
  const std::string pem = receiver.Request();
  std::string crlf;
  for (char c : pem) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  const std::string begin = "-----BEGIN CERTIFICATE REQUEST-----";
  const std::string end = "-----END CERTIFICATE REQUEST-----";
  std::string blank_lines = crlf;
  blank_lines.replace(0, begin.size(), begin + "\r\n\r\n");
  blank_lines.replace(blank_lines.find(end), end.size(), "\r\n\r\n" + end);

  std::string body = pem.substr(begin.size() + 1);
  body.resize(body.find(end));

  for (const std::string& text : {pem, crlf, blank_lines, body}) {
    const std::string signed_pem = signer_->Delegate(text, {});
    Certificates certificates(signed_pem);
    ASSERT_EQ(certificates.all.size(), 2u) << text;
    EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(certificates.first()), receiver.key()), 1);
  }
  EXPECT_EQ(signer_->Delegate(std::string("no request here"), {}), "");
}

TEST_F(X509CredentialTest, AcquireExportsKeyAndChainWithTheEndEntityAsIdentity) {
  // A second-level proxy: its chain starts with the first proxy.
  X509Credential first_proxy(make_proxy_pem(*signer_));
  X509Credential receiver;
  std::string der = delegate(first_proxy, der_request(receiver));
  BIO* in = nullptr;
  buffer_to_bio(der.data(), der.size(), &in);
  std::string pem, identity;
  ASSERT_TRUE(receiver.Acquire(in, pem, identity));
  BIO_free_all(in);
  EXPECT_EQ(identity, "/O=Quarlo Test/CN=Signer");
  Certificates certificates(pem);
  ASSERT_EQ(certificates.all.size(), 3u);
  const size_t key_at = pem.find("-----BEGIN PRIVATE KEY-----");
  EXPECT_GT(key_at, pem.find("-----END CERTIFICATE-----"));
  EXPECT_LT(key_at, pem.find("-----BEGIN CERTIFICATE-----", key_at));
  EXPECT_EQ(receiver.chain() ? sk_X509_num(receiver.chain()) : -1, 2);

  // Only once, and only with a key.
  std::string again_pem, again_identity;
  EXPECT_FALSE(receiver.Acquire(std::string(pem), again_pem, again_identity));
}

TEST_F(X509CredentialTest, AFailedAcquireKeepsTheKeyForAnotherTry) {
  X509Credential receiver;
  std::string pem, identity;
  // The signer's own certificate: not for this key.
  Certificates wrong(read_file(user_.cert));
  unsigned char* der = nullptr;
  int size = i2d_X509(wrong.first(), &der);
  BIO* in = nullptr;
  buffer_to_bio(der, size, &in);
  OPENSSL_free(der);
  EXPECT_FALSE(receiver.Acquire(in, pem, identity));
  BIO_free_all(in);
  EXPECT_EQ(receiver.certificate(), nullptr);
  ASSERT_NE(receiver.key(), nullptr);

  // The PEM form, with the right certificates.
  Certificates right(signer_->Delegate(receiver.Request(), {}));
  ASSERT_EQ(right.all.size(), 2u);
  std::string pem_certs;
  BIO* out = BIO_new(BIO_s_mem());
  for (X509* each : right.all) PEM_write_bio_X509(out, each);
  char* data = nullptr;
  long length = BIO_get_mem_data(out, &data);
  pem_certs.assign(data, length);
  BIO_free_all(out);
  ASSERT_TRUE(receiver.Acquire(pem_certs, pem, identity));
  EXPECT_EQ(identity, "/O=Quarlo Test/CN=Signer");
  X509Credential reloaded(pem);
  ASSERT_NE(reloaded.certificate(), nullptr);
  EXPECT_EQ(X509_check_private_key(reloaded.certificate(), reloaded.key()), 1);
}

}  // namespace
