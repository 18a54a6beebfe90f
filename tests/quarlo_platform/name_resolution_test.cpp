/*
 * Exercises host lookups first against the real resolver and then against an installed script that
 * supplies addresses, names and timings. The scripted test runs forward, machine name, reverse and
 * legacy lookups through the same functions callers use, then reads the call counts and last hints
 * back from the script. Answers from either source are released with free_lookup_answer.
 */
#include "quarlo_platform/identity/name_resolution.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cerrno>
#include <string>

namespace {

using namespace quarlo_platform;

addrinfo hints_for(int family) {
  addrinfo hints{};
  hints.ai_flags = AI_CANONNAME;
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  return hints;
}

TEST(NameResolution, HostAnswersAreTimedAndFreed) {
  const addrinfo hints = hints_for(AF_INET);
  addrinfo* answer = nullptr;
  double seconds = -1;
  ASSERT_EQ(timed_getaddrinfo("localhost", nullptr, &hints, &answer, &seconds), 0);
  EXPECT_GE(seconds, 0.0);
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer->ai_family, AF_INET);
  free_lookup_answer(answer);
  EXPECT_STRNE(resolver_error_text(EAI_NONAME), "");
}

TEST(NameResolution, ScriptedAnswersFollowTheHintsAndAreCounted) {
  ResolverScript script;
  ScriptedForward forward;
  forward.addresses = {"2001:db8::1", "10.0.0.2", "bogus"};
  forward.canonical_name = "canon.example.org";
  forward.canonical_entry = 1;
  forward.seconds = 2.5;
  script.forward["h"] = forward;
  script.machine_name = "node7";
  // Installed by address, since its counters are read back below; it has to stay alive until it is
  // uninstalled.
  install_resolver_script(&script);

  addrinfo hints = hints_for(AF_UNSPEC);
  addrinfo* answer = nullptr;
  double seconds = 0;
  ASSERT_EQ(timed_getaddrinfo("h", nullptr, &hints, &answer, &seconds), 0);
  EXPECT_EQ(seconds, 2.5);
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer->ai_family, AF_INET6);
  EXPECT_EQ(answer->ai_canonname, nullptr);
  ASSERT_NE(answer->ai_next, nullptr);
  EXPECT_STREQ(answer->ai_next->ai_canonname, "canon.example.org");
  EXPECT_EQ(answer->ai_next->ai_next, nullptr);  // "bogus" is no address
  free_lookup_answer(answer);

  hints = hints_for(AF_INET6);
  ASSERT_EQ(timed_getaddrinfo("h", nullptr, &hints, &answer, &seconds), 0);
  EXPECT_EQ(answer->ai_next, nullptr);  // IPv6 only
  free_lookup_answer(answer);
  EXPECT_EQ(timed_getaddrinfo("other", nullptr, &hints, &answer, &seconds), EAI_NONAME);
  // Two lookups of "h" and the failed one of "other": failures count too.
  EXPECT_EQ(script.forward_calls, 3u);
  EXPECT_EQ(script.last_hints.ai_family, AF_INET6);

  char name[8];
  EXPECT_EQ(machine_host_name(name, sizeof name), 0);
  EXPECT_STREQ(name, "node7");
  // "node7" needs six bytes with its terminator, so five are refused rather than filled with a cut
  // name.
  char tiny[5];
  EXPECT_EQ(machine_host_name(tiny, sizeof tiny), -1);
  EXPECT_EQ(errno, ENAMETOOLONG);

  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  inet_pton(AF_INET, "10.0.0.2", &v4.sin_addr);
  char host[64];
  EXPECT_EQ(timed_getnameinfo(reinterpret_cast<sockaddr*>(&v4), sizeof v4, host, sizeof host,
                              nullptr, 0, NI_NAMEREQD, &seconds),
            EAI_NONAME);
  LegacyHostEntry entry;
  EXPECT_FALSE(legacy_host_lookup("h", entry));
  EXPECT_EQ(script.reverse_calls, 1u);
  EXPECT_EQ(script.legacy_calls, 1u);
  // Uninstalled before the local script goes out of scope, or later lookups would use a dangling
  // pointer.
  install_resolver_script(nullptr);
  EXPECT_EQ(installed_resolver_script(), nullptr);
}

}  // namespace
