// A program that does nothing but needs what the plugin needs (the C++
// library and libcurl): what it costs to start is what its start-up objects
// and libraries cost.
#include <curl/curl.h>

#include <string>

int main(int argc, char** argv) {
  const std::string name(argc > 0 ? argv[0] : "");
  return (name.empty() && curl_version() == nullptr) ? 1 : 0;
}
