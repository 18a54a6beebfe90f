// What a failure to connect names: the host and port libcurl tried, and the
// proxy setting only when that address is the proxy's, from the variable
// libcurl takes for the scheme.
#include "quarlo_filetransfer_plugins/unreached_address.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

namespace quarlo {
namespace {

const char* const kProxyVariables[] = {"http_proxy", "https_proxy", "HTTPS_PROXY", "ftp_proxy",
                                       "FTP_PROXY",  "all_proxy",   "ALL_PROXY",   "HTTP_PROXY"};

TEST(UnreachedAddress, NamesTheAddressAndTheProxyOnlyWhenItIsTheProxys) {
  struct Case {
    const char* what;
    std::vector<std::pair<const char*, const char*>> env;
    const char* buffer;
    const char* url;
    std::string named;
  };
  const char* refused = "Failed to connect to 10.0.0.7 port 3128 after 0 ms: Couldn't connect";
  const Case cases[] = {
      {"no proxy", {}, refused, "https://10.0.0.7:3128/x", "could not reach 10.0.0.7 port 3128"},
      {"https_proxy, password hidden",
       {{"https_proxy", "http://alice:s3cret@10.0.0.7:3128/"}},
       refused,
       "https://server.example/x",
       "could not reach 10.0.0.7 port 3128 (the proxy "
       "https_proxy=http://alice:***@10.0.0.7:3128/)"},
      {"upper-case form, no scheme",
       {{"HTTPS_PROXY", "alice:s3cret@10.0.0.7:3128"}},
       refused,
       "https://server.example/x",
       "could not reach 10.0.0.7 port 3128 (the proxy HTTPS_PROXY=alice:***@10.0.0.7:3128)"},
      {"all_proxy when the scheme has none",
       {{"all_proxy", "10.0.0.7:3128"}},
       refused,
       "ftp://server.example/x",
       "could not reach 10.0.0.7 port 3128 (the proxy all_proxy=10.0.0.7:3128)"},
      {"the server, not the proxy (no_proxy sent it straight)",
       {{"https_proxy", "http://10.0.0.9:3128/"}},
       refused,
       "https://10.0.0.7:3128/x",
       "could not reach 10.0.0.7 port 3128"},
      {"the proxy's host on another port",
       {{"https_proxy", "http://10.0.0.7:8080/"}},
       refused,
       "https://10.0.0.7:3128/x",
       "could not reach 10.0.0.7 port 3128"},
      {"HTTP_PROXY is never taken",
       {{"HTTP_PROXY", "http://10.0.0.7:3128/"}},
       refused,
       "http://server.example/x",
       "could not reach 10.0.0.7 port 3128"},
      {"an IPv6 proxy",
       {{"https_proxy", "http://[::1]:3128"}},
       "Failed to connect to ::1 port 3128 after 0 ms: Couldn't connect to server",
       "https://server.example/x",
       "could not reach ::1 port 3128 (the proxy https_proxy=http://[::1]:3128)"},
      {"a proxy name that does not resolve",
       {{"https_proxy", "http://nowhere.invalid:3128"}},
       "Could not resolve proxy: nowhere.invalid",
       "https://server.example/x",
       "could not resolve nowhere.invalid (the proxy https_proxy=http://nowhere.invalid:3128)"},
      {"a buffer that names nothing", {}, "Couldn't connect to server", "http://h/x", ""},
      {"no buffer text", {}, "", "http://h/x", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* name : kProxyVariables) unsetenv(name);
    for (const auto& [name, value] : c.env) setenv(name, value, 1);
    EXPECT_EQ(unreached_address(c.buffer, c.url), c.named);
  }
  for (const char* name : kProxyVariables) unsetenv(name);
}

}  // namespace
}  // namespace quarlo
