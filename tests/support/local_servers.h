// Real servers on 127.0.0.1 for end-to-end tests. Each object starts its own
// server on a free port in a temporary directory and stops it when destroyed.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace quarlo_test {

// A TCP port on 127.0.0.1 that nothing listens on at the moment of the call.
int free_loopback_port();
// Waits until something accepts connections on 127.0.0.1:port.
bool wait_for_port(int port, int timeout_ms = 10000);
// A blocking TCP connection to 127.0.0.1:port whose sends and receives give
// up after the given seconds; -1 when it cannot be made.
int connect_to_loopback(int port, int seconds);

// Starts a server that listens on ports chosen before it starts. Another
// process may take such a port first; the server then exits, and is started
// again on fresh ports. `configure` writes the configuration for the ports
// it picks and returns the server's command line and the ports to wait for.
struct Launch {
  std::vector<std::string> argv;
  std::vector<int> ports;
};
bool start_on_free_ports(BackgroundProcess& process, const std::string& stderr_path,
                         const std::function<Launch()>& configure);

// The source and build trees this test was built from.
std::string source_dir();
std::string binary_dir();

// A certificate authority made for one test with openssl, and a server
// certificate it signed for "localhost" and 127.0.0.1. Each object is an
// authority of its own: a second one stands for an authority nobody trusts.
class TestCertificateAuthority {
 public:
  TestCertificateAuthority();
  std::string ca_cert() const { return dir_.file("ca.pem"); }
  std::string server_cert() const { return dir_.file("server.pem"); }
  std::string server_key() const { return dir_.file("server.key"); }
  // The host's trusted bundle with this authority added.
  std::string trust_bundle() const { return dir_.file("bundle.pem"); }

  // An end-entity certificate this authority signed (SHA-256, RSA-2048) for
  // `subject` ("/O=.../CN=..."), valid for `days`, with `extensions` as
  // further lines of its openssl extension file. `credential` holds the
  // certificate and then its unencrypted key, as a proxy file does.
  struct Issued {
    std::string cert, key, credential;
  };
  Issued issue(const std::string& name, const std::string& subject,
               const std::string& extensions = "", int days = 2) const;
  // As issue, valid only for a month long past: expired.
  Issued issue_expired(const std::string& name, const std::string& subject,
                       const std::string& extensions = "") const;
  // A proxy certificate that `holder` signed for its own subject plus
  // "/CN=proxy": `cert` holds the proxy and then the holder's certificate,
  // as a certificate chain file does; `credential` also the proxy's key.
  Issued issue_proxy(const std::string& name, const Issued& holder) const;

 private:
  TempDir dir_;
};

// argv wrapped so that the program runs in a private mount namespace in which
// the host's CA bundle is replaced by `bundle`: the test authority is trusted
// by that one process only, with certificate verification left on.
std::vector<std::string> trusting_bundle(const std::string& bundle,
                                         const std::vector<std::string>& argv);

// nginx serving `root` over http, and over https when given an authority.
class NginxServer {
 public:
  NginxServer(const std::string& root, const TestCertificateAuthority* tls = nullptr);
  int http_port() const { return http_port_; }
  int https_port() const { return https_port_; }
  bool ok() const { return ok_; }

 private:
  TempDir dir_;
  BackgroundProcess process_;
  int http_port_ = 0, https_port_ = 0;
  bool ok_ = false;
};

// vsftpd serving `root` to anonymous users (needs root, as CI runs).
class FtpServer {
 public:
  explicit FtpServer(const std::string& root);
  int port() const { return port_; }
  bool ok() const { return ok_; }

 private:
  TempDir dir_;
  BackgroundProcess process_;
  int port_ = 0;
  bool ok_ = false;
};

// The scripted server of tests/e2e/scripted_http_server.py, serving `root`.
class ScriptedHttpServer {
 public:
  explicit ScriptedHttpServer(const std::string& root);
  int port() const { return port_; }
  bool ok() const { return ok_; }
  std::string url(const std::string& path) const;
  pid_t pid() const { return process_.pid(); }

 private:
  BackgroundProcess process_;
  int port_ = 0;
  bool ok_ = false;
};

}  // namespace quarlo_test
