/*
 * Starts real servers on loopback for end-to-end tests and makes the certificates they need with
 * the openssl command. The nginx and vsftpd fixtures hand start_on_free_ports a callback that
 * picks ports, writes a configuration and returns the command line; the scripted server reports
 * its own port instead. TestCertificateAuthority makes its authority and server certificate when
 * constructed, and its issue methods work in the same scratch directory. A failed openssl signing
 * step is recorded as a non-fatal test failure, so the calling code runs on.
 */
#include "tests/support/local_servers.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>

namespace quarlo_test {
namespace {

// Port 0 asks the kernel for a free port on bind. The cast keeps the low 16 bits, so port must lie
// in 0 to 65535; 65536 would turn into 0.
sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(uint16_t(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

bool run_quietly(const std::vector<std::string>& argv) {
  RunResult r = run_program(argv);
  if (r.exit_status != 0) ADD_FAILURE() << argv[0] << " failed: " << r.err;
  return r.exit_status == 0;
}

// The host's bundle of trusted authorities, as libcurl finds it by default.
const char kSystemBundle[] = "/etc/ssl/certs/ca-certificates.crt";

std::string python() {
  return access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
}

}  // namespace

// Lets the kernel pick the port, reads it back and closes the socket, so the number is free but
// not reserved: another process can take it before the server binds, which is why
// start_on_free_ports tries again. The result is 0 when bind or getsockname fails.
int free_loopback_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr = loopback(0);
  socklen_t len = sizeof addr;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  close(fd);
  return port;
}

bool wait_for_port(int port, int timeout_ms) {
  // The count covers the sleeps, not the time spent in connect. A limit of 100 gives tries at 0,
  // 20, 40, 60, 80 and 100, six in all, and a limit of 0 still gives one.
  for (int waited = 0; waited <= timeout_ms; waited += 20) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = loopback(port);
    bool up = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    if (up) return true;
    usleep(20000);
  }
  return false;
}

int connect_to_loopback(int port, int seconds) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Set before connect because Linux applies the send limit to it too. Zero seconds would mean no
  // limit at all.
  timeval limit{seconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  const sockaddr_in addr = loopback(port);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

std::string source_dir() { return QUARLO_TEST_SOURCE_DIR; }
std::string binary_dir() { return QUARLO_TEST_BINARY_DIR; }

TestCertificateAuthority::TestCertificateAuthority() {
  const std::string ext = dir_.file("server.ext");
  write_file(ext,
             "basicConstraints=CA:FALSE\n"
             "keyUsage=digitalSignature,keyEncipherment\n"
             "extendedKeyUsage=serverAuth\n"
             "subjectAltName=DNS:localhost,IP:127.0.0.1\n");
  // Each signature needs the files made before it, so the && chain stops at the first failure.
  // -nodes leaves the keys unencrypted, so nothing asks for a passphrase.
  bool made =
      run_quietly({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                   "-subj", "/CN=Quarlo test authority", "-keyout", dir_.file("ca.key"), "-out",
                   ca_cert()}) &&
      run_quietly({"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=localhost",
                   "-keyout", server_key(), "-out", dir_.file("server.csr")}) &&
      run_quietly({"openssl", "x509", "-req", "-in", dir_.file("server.csr"), "-CA", ca_cert(),
                   "-CAkey", dir_.file("ca.key"), "-CAcreateserial", "-days", "2", "-extfile", ext,
                   "-out", server_cert()});
  if (!made) return;
  // The host's authorities stay in the bundle, so a client given it can verify public servers as
  // well as the test's. Without a host bundle it holds the test authority alone.
  std::string bundle = file_exists(kSystemBundle) ? read_file(kSystemBundle) : "";
  write_file(trust_bundle(), bundle + "\n" + read_file(ca_cert()));
}

// The name becomes the file stem, so user gives user.pem, user.key and user.credential, and a
// second call with that name overwrites them. extensions goes into the extension file as it
// stands, so it must be complete lines. The paths are returned even when openssl fails.
TestCertificateAuthority::Issued TestCertificateAuthority::issue(const std::string& name,
                                                                 const std::string& subject,
                                                                 const std::string& extensions,
                                                                 int days) const {
  Issued issued{dir_.file(name + ".pem"), dir_.file(name + ".key"),
                dir_.file(name + ".credential")};
  const std::string ext = dir_.file(name + ".ext");
  write_file(ext,
             "basicConstraints=CA:FALSE\n"
             "keyUsage=digitalSignature,keyEncipherment\n" +
                 extensions);
  bool made = run_quietly({"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", subject,
                           "-keyout", issued.key, "-out", dir_.file(name + ".csr")}) &&
              run_quietly({"openssl", "x509", "-req", "-sha256", "-in", dir_.file(name + ".csr"),
                           "-CA", ca_cert(), "-CAkey", dir_.file("ca.key"), "-CAcreateserial",
                           "-days", std::to_string(days), "-extfile", ext, "-out", issued.cert});
  if (made) {
    write_file(issued.credential, read_file(issued.cert) + read_file(issued.key));
    chmod(issued.credential.c_str(), 0600);
  }
  return issued;
}

TestCertificateAuthority::Issued TestCertificateAuthority::issue_expired(
    const std::string& name, const std::string& subject, const std::string& extensions) const {
  Issued issued{dir_.file(name + ".pem"), dir_.file(name + ".key"),
                dir_.file(name + ".credential")};
  // "openssl ca" is the command that takes explicit validity dates; it
  // wants a database and a configuration of its own.
  const std::string ext = dir_.file(name + ".ext");
  const std::string config = dir_.file(name + ".cnf");
  write_file(ext,
             "basicConstraints=CA:FALSE\n"
             "keyUsage=digitalSignature,keyEncipherment\n" +
                 extensions);
  write_file(dir_.file(name + ".index"), "");
  write_file(config,
             "[ca]\ndefault_ca = expired\n[expired]\n"
             "database = " +
                 dir_.file(name + ".index") +
                 "\n"
                 "new_certs_dir = " +
                 dir_.path() +
                 "\n"
                 "serial = " +
                 dir_.file(name + ".serial") +
                 "\n"
                 "default_md = sha256\npolicy = anything\nunique_subject = no\n"
                 "[anything]\ncommonName = optional\norganizationName = optional\n");
  write_file(dir_.file(name + ".serial"), "1000\n");
  // The policy lists two fields; -preserveDN keeps any others in the subject, in their order.
  // -batch avoids the signing prompts and -notext keeps the output to PEM. Both validity dates lie
  // in the past, so the certificate is expired as soon as it is made.
  bool made = run_quietly({"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", subject,
                           "-keyout", issued.key, "-out", dir_.file(name + ".csr")}) &&
              run_quietly({"openssl",
                           "ca",
                           "-batch",
                           "-notext",
                           "-preserveDN",
                           "-config",
                           config,
                           "-cert",
                           ca_cert(),
                           "-keyfile",
                           dir_.file("ca.key"),
                           "-startdate",
                           "20200101000000Z",
                           "-enddate",
                           "20200201000000Z",
                           "-extfile",
                           ext,
                           "-in",
                           dir_.file(name + ".csr"),
                           "-out",
                           issued.cert});
  if (made) write_file(issued.credential, read_file(issued.cert) + read_file(issued.key));
  return issued;
}

// The holder's key signs the proxy, not the authority's, and the proxy's subject must be the
// holder's with one more CN. holder may itself be a proxy, since openssl reads the first
// certificate of a file and issued.cert begins with the proxy.
TestCertificateAuthority::Issued TestCertificateAuthority::issue_proxy(const std::string& name,
                                                                       const Issued& holder) const {
  Issued issued{dir_.file(name + ".pem"), dir_.file(name + ".key"),
                dir_.file(name + ".credential")};
  const std::string ext = dir_.file(name + ".ext");
  // proxyCertInfo marks the certificate as a proxy, and id-ppl-inheritAll passes on all of the
  // holder's rights.
  write_file(ext,
             "basicConstraints=critical,CA:FALSE\n"
             "keyUsage=critical,digitalSignature,keyEncipherment\n"
             "proxyCertInfo=critical,language:id-ppl-inheritAll\n");
  const std::string proxy_only = dir_.file(name + ".only.pem");
  RunResult subject = run_program(
      {"openssl", "x509", "-in", holder.cert, "-noout", "-subject", "-nameopt", "compat"});
  // The compat form is the slash-separated name that -subj takes: subject=/O=Lab/CN=alice becomes
  // /O=Lab/CN=alice, and /CN=proxy is added below. With no = in the output, npos + 1 wraps to 0
  // and the whole text is kept.
  std::string holder_subject = subject.out.substr(subject.out.find('=') + 1);
  while (!holder_subject.empty() &&
         (holder_subject.back() == '\n' || holder_subject.back() == ' ')) {
    holder_subject.pop_back();
  }
  bool made = subject.exit_status == 0 &&
              run_quietly({"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj",
                           holder_subject + "/CN=proxy", "-keyout", issued.key, "-out",
                           dir_.file(name + ".csr")}) &&
              run_quietly({"openssl", "x509", "-req", "-sha256", "-in", dir_.file(name + ".csr"),
                           "-CA", holder.cert, "-CAkey", holder.key, "-set_serial", "4242", "-days",
                           "1", "-extfile", ext, "-out", proxy_only});
  if (made) {
    // The holder's certificate follows the proxy's, because a verifier that trusts just the
    // authority needs it to link the two.
    write_file(issued.cert, read_file(proxy_only) + read_file(holder.cert));
    write_file(issued.credential,
               read_file(proxy_only) + read_file(issued.key) + read_file(holder.cert));
    chmod(issued.credential.c_str(), 0600);
  }
  return issued;
}

// sh takes the first word after the script as $0 and the rest as $@, so the bundle and the command
// arrive as separate words and need no quoting. exec puts the program in the shell's place, under
// the same process id. The && keeps it from running when the mount fails, for instance because the
// host's bundle, the mount point, does not exist.
std::vector<std::string> trusting_bundle(const std::string& bundle,
                                         const std::vector<std::string>& argv) {
  // unshare makes the new mount namespace private, so the bind mount is seen
  // by this process tree only and vanishes with it.
  std::vector<std::string> wrapped = {
      "unshare", "--mount", "--",
      "sh",      "-c",      std::string("mount --bind \"$0\" ") + kSystemBundle + " && exec \"$@\"",
      bundle};
  wrapped.insert(wrapped.end(), argv.begin(), argv.end());
  return wrapped;
}

// Makes up to three tries, calling configure before each so that a lost port is replaced by a new
// one. A process that cannot be started at all ends the loop at once. On success it is left
// running.
bool start_on_free_ports(BackgroundProcess& process, const std::string& stderr_path,
                         const std::function<Launch()>& configure) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    Launch launch = configure();
    if (!process.start(launch.argv, stderr_path)) return false;
    bool up = true;
    for (int port : launch.ports) up = up && wait_for_port(port);
    usleep(50000);  // a server that lost its port exits at once
    // An open port proves only that something listens there, perhaps the process that took the
    // port first, so the server must also be alive.
    if (up && process.running()) return true;
    process.stop();
  }
  return false;
}

// tls may be null, which leaves out the HTTPS server and its port.
NginxServer::NginxServer(const std::string& root, const TestCertificateAuthority* tls) {
  const std::string d = dir_.path();
  auto configure = [&]() {
    http_port_ = free_loopback_port();
    std::string servers =
        "  server { listen 127.0.0.1:" + std::to_string(http_port_) + "; root " + root + "; }\n";
    Launch launch;
    launch.ports = {http_port_};
    if (tls) {
      https_port_ = free_loopback_port();
      launch.ports.push_back(https_port_);
      servers += "  server { listen 127.0.0.1:" + std::to_string(https_port_) + " ssl; root " +
                 root + "; ssl_certificate " + tls->server_cert() + "; ssl_certificate_key " +
                 tls->server_key() + "; }\n";
    }
    // With the daemon and master process off, nginx stays in the one process that was started, so
    // running and stop act on the server itself. The pid, log and temporary paths point into the
    // scratch directory, away from the built-in defaults.
    write_file(dir_.file("nginx.conf"),
               "daemon off;\nmaster_process off;\nworker_processes 1;\n"
               "pid " +
                   d + "/nginx.pid;\nerror_log " + d +
                   "/error.log warn;\n"
                   "events { worker_connections 256; }\n"
                   "http {\n  access_log off;\n  sendfile on;\n"
                   "  default_type application/octet-stream;\n"
                   "  client_body_temp_path " +
                   d + "/body;\n  proxy_temp_path " + d +
                   "/proxy;\n"
                   "  fastcgi_temp_path " +
                   d + "/fastcgi;\n  uwsgi_temp_path " + d +
                   "/uwsgi;\n"
                   "  scgi_temp_path " +
                   d + "/scgi;\n" + servers + "}\n");
    launch.argv = {"nginx", "-p", d, "-e", d + "/error.log", "-c", dir_.file("nginx.conf")};
    return launch;
  };
  ok_ = start_on_free_ports(process_, d + "/stderr.log", configure);
  if (!ok_) ADD_FAILURE() << "nginx did not start: " << read_file(d + "/error.log");
}

FtpServer::FtpServer(const std::string& root) {
  // vsftpd refuses an anonymous root that its unprivileged user could write,
  // and must be able to read it after dropping privileges.
  chmod(root.c_str(), 0755);
  mkdir(dir_.file("empty").c_str(), 0755);
  auto configure = [&]() {
    port_ = free_loopback_port();
    // background=NO keeps vsftpd in the process that was started. Passive replies name the
    // loopback address, so the data connections stay on the host.
    write_file(dir_.file("vsftpd.conf"),
               "listen=YES\nlisten_ipv6=NO\nlisten_address=127.0.0.1\n"
               "listen_port=" +
                   std::to_string(port_) +
                   "\nbackground=NO\n"
                   "anonymous_enable=YES\nno_anon_password=NO\nanon_root=" +
                   root +
                   "\n"
                   "local_enable=NO\nwrite_enable=NO\nsecure_chroot_dir=" +
                   dir_.file("empty") +
                   "\nseccomp_sandbox=NO\nisolate=NO\nisolate_network=NO\n"
                   "pasv_enable=YES\npasv_address=127.0.0.1\nconnect_from_port_20=NO\n"
                   "xferlog_enable=NO\ndirmessage_enable=NO\n");
    chmod(dir_.file("vsftpd.conf").c_str(), 0600);
    return Launch{{"vsftpd", dir_.file("vsftpd.conf")}, {port_}};
  };
  ok_ = start_on_free_ports(process_, dir_.file("stderr.log"), configure);
  if (!ok_) ADD_FAILURE() << "vsftpd did not start: " << read_file(dir_.file("stderr.log"));
}

// The script reports its port in its first line, so no port is picked here and the retry loop is
// not needed.
ScriptedHttpServer::ScriptedHttpServer(const std::string& root) {
  if (!process_.start({python(), source_dir() + "/tests/e2e/scripted_http_server.py", root}))
    return;
  // The interpreter and its HTTP modules take seconds to load on a loaded
  // machine; the line ends the wait as soon as it comes.
  std::string line = process_.read_line(60000);
  if (line.rfind("PORT ", 0) != 0) {
    ADD_FAILURE() << "scripted server did not start: '" << line << "'";
    return;
  }
  // Skips the five characters of the prefix: PORT 8080 gives 8080.
  port_ = atoi(line.c_str() + 5);
  ok_ = wait_for_port(port_);
}

std::string ScriptedHttpServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

}  // namespace quarlo_test
