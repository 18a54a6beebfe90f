// The defaults other parts of the system rely on, typed in from their
// descriptions and compared with what the readers answer.
#include <gtest/gtest.h>

#include <cctype>
#include <cfloat>
#include <climits>
#include <cstring>
#include <string>

#include "quarlo_utils/config/defaults/default_knobs.h"
#include "quarlo_utils/settings/param_lookup.h"
#include "quarlo_utils/version/version_stamp.h"

namespace {

using namespace quarlo;

// Stands for a row that exists by name but has no default. Such rows pair it with a null text. It
// has to stay below STR, because the typed read in the table test is chosen with e.type > STR.
constexpr int NONE = -1;
// String is the lowest of the real types, which is what lets one comparison separate the rows with
// a typed value (int, bool, double, int64) from those with text alone.
constexpr int STR = DEFAULT_KNOB_STRING;
constexpr int INT = DEFAULT_KNOB_INT;
constexpr int BOOL = DEFAULT_KNOB_BOOL;
constexpr int DBL = DEFAULT_KNOB_DOUBLE;
constexpr int I64 = DEFAULT_KNOB_INT64;
// A flag bit, not a type: it belongs in the flags column next to raw masks such as 0x8000, while
// the type column of a path row still says STR.
constexpr int PATH = DEFAULT_KNOB_PATH;

// One expected answer for one lookup, keyed by name and subsystem together. The same name may
// therefore appear several times, as PID_SNAPSHOT_INTERVAL does with 15 in general and 60 for
// MASTER.
struct Expected {
  const char* name;
  // Null asks for the general default; a name asks for the answer that subsystem gets, which may
  // be an override or the same value again.
  const char* subsystem;
  int type;
  // The text as stored, before any $(...) is expanded. Null is an expectation of its own:
  // EXPECT_STREQ matches null only with null, so an empty string would fail.
  const char* text;
  // Not looked at for STR and NONE rows, which hold 0 as filler. HOUR is a string row, so its 3600
  // is checked as text only.
  double value;  // the typed value of int, bool, double and int64 rows
  // Zero means the flags are not checked at all, not that the row must have none.
  int flags;     // bits the row must carry
};

// Two literals that the compiler joins into one pattern, with each doubled backslash standing for
// a single one. The ^ and $ make an alternative cover the whole name: site.conf.rpmsave matches
// through (.*\.rpmsave), while site.conf matches none. Here the pattern is only compared as text,
// so any change to the table's spelling has to be repeated exactly.
const char kExcludeRegexp[] =
    "^((\\..*)|(.*\\.pl)|(.*\\.py)|(.*\\.sh)|(.*~)|(#.*)|(.*\\.rpmsave)|(.*\\.rpmnew)|"
    "(.*\\.dpkg-old)|(.*\\.dpkg-dist)|(.*\\.cfsaved))$";

// Text and value are separate expectations. A constant expression has its result in the value
// column, as 5*1024*1024 has 5242880. A typed row whose text refers to another knob, such as
// NUM_CPUS with $(DETECTED_CPUS) or PREFER_OUTBOUND_IPV4 with $(PREFER_IPV4), is expected to carry
// 0, because the reference is not resolved in the typed record. Changing a default means changing
// both columns.
const Expected kExpected[] = {
    // Rows of the built-in table that the configuration load relies on.
    {"ABORT_ON_EXCEPTION", nullptr, BOOL, "false", 0, 0},
    {"COUNT_HYPERTHREAD_CPUS", nullptr, BOOL, "true", 1, 0},
    {"ENABLE_PERSISTENT_CONFIG", nullptr, BOOL, "false", 0, 0},
    {"ENABLE_RUNTIME_CONFIG", nullptr, BOOL, "false", 0, 0},
    {"REQUIRE_LOCAL_CONFIG_FILE", nullptr, BOOL, "false", 0, 0},
    {"USER_CONFIG_FILE", nullptr, STR, "user_config", 0, 0},
    {"LOCAL_CONFIG_DIR_EXCLUDE_REGEXP", nullptr, STR, kExcludeRegexp, 0, 0},
    {"LOCAL_CONFIG_FILE", nullptr, NONE, nullptr, 0, 0},
    {"LOCAL_CONFIG_DIR", nullptr, NONE, nullptr, 0, 0},
    {"PERSISTENT_CONFIG_DIR", nullptr, NONE, nullptr, 0, 0},
    {"RUNTIME_CONFIG_ADMIN", nullptr, NONE, nullptr, 0, 0},
    {"DEFAULT_DOMAIN_NAME", nullptr, NONE, nullptr, 0, 0},
    {"NETWORK_HOSTNAME", nullptr, NONE, nullptr, 0, 0},
    {"FILESYSTEM_DOMAIN", nullptr, STR, "$(FULL_HOSTNAME)", 0, 0},
    {"UID_DOMAIN", nullptr, STR, "$(FULL_HOSTNAME)", 0, 0},
    // Directory defaults, with '/' as the separator.
    {"RELEASE_DIR", nullptr, STR, "/opt/quarlo", 0, 0},
    {"LOCAL_DIR", nullptr, STR, "$(RELEASE_DIR)", 0, 0},
    {"BIN", nullptr, STR, "$(RELEASE_DIR)/bin", 0, PATH},
    {"ETC", nullptr, STR, "$(RELEASE_DIR)/etc", 0, PATH},
    {"LOG", nullptr, STR, "$(LOCAL_DIR)/log", 0, PATH},
    {"SPOOL", nullptr, STR, "$(LOCAL_DIR)/spool", 0, PATH},
    {"EXECUTE", nullptr, STR, "$(LOCAL_DIR)/execute", 0, PATH},
    {"SBIN", nullptr, STR, "$(BIN)", 0, PATH},
    {"LIBEXEC", nullptr, STR, "$(BIN)", 0, 0},
    {"DAEMON_LIST", nullptr, STR, "MASTER", 0, 0},
    {"NUM_CPUS", nullptr, INT, "$(DETECTED_CPUS)", 0, 0},
    {"ENABLE_JOVALIN_CACHING", nullptr, BOOL, "true", 1, 0},
    {"ENABLE_JOVALIN_CACHING", "MASTER", BOOL, "false", 0, 0},
    {"ENABLE_JOVALIN_CACHING", "SHADOW", BOOL, "false", 0, 0},
    {"ENABLE_JOVALIN_CACHING", "STARTER", BOOL, "false", 0, 0},
    {"ENABLE_JOVALIN_CACHING", "SCHEDD", BOOL, "true", 1, 0},
    {"PID_SNAPSHOT_INTERVAL", nullptr, INT, "15", 15, 0},
    {"PID_SNAPSHOT_INTERVAL", "MASTER", INT, "60", 60, 0},
    {"IsWindows", nullptr, BOOL, "true", 1, 0x8000},
    {"HOUR", nullptr, STR, "3600", 0, 0x8000},
    {"MINUTE", nullptr, STR, "60", 0, 0x8000},
    {"STANDARD", nullptr, STR, "1", 0, 0x8000},
    {"VANILLA", nullptr, STR, "5", 0, 0x8000},
    {"MPI", nullptr, STR, "8", 0, 0x8000},
    {"VM", nullptr, STR, "13", 0, 0x8000},
    {"QUARLO_VERSION", nullptr, STR, "9.0.20", 0, 0x8000},
    {"QUARLO_BUILD_PLATFORM", nullptr, STR, "x86_64_Windows10", 0, 0x8000},
    {"PLEXUM_DEBUG_CACHE_SIZE", nullptr, INT, "5*1024*1024", 5242880, 0x2000},
    {"BASTEL_DEFAULT_LEASE_DURATION", nullptr, I64, "3000", 3000, 0},
    {"BASTEL_DEFAULT_UNCLAIMED_TIMEOUT", nullptr, I64, "900", 900, 0},
    {"EVENT_LOG_MAX_ROTATIONS", nullptr, I64, "1", 1, 0},
    {"EVENT_LOG_MAX_SIZE", nullptr, I64, "1000000", 1000000, 0},
    {"RLB_POLLING_TIMESLICE", nullptr, DBL, "0.05", 0.05, 0},
    {"DEFAULT_PRIO_FACTOR", nullptr, DBL, "1000", 1000, 0},
    {"MASTER_BACKOFF_FACTOR", nullptr, DBL, "2.0", 2.0, 0},
    {"NICE_USER_PRIO_FACTOR", nullptr, DBL, "1e10", 1e10, 0},
    {"REMOTE_PRIO_FACTOR", nullptr, DBL, "1e7", 1e7, 0},
    // Addresses and name resolution.
    {"PREFER_IPV4", nullptr, BOOL, "true", 1, 0},
    {"PREFER_OUTBOUND_IPV4", nullptr, BOOL, "$(PREFER_IPV4)", 0, 0},
    {"IGNORE_DNS_PROTOCOL_PREFERENCE", nullptr, BOOL, "$(PREFER_IPV4)", 0, 0},
    {"ADVERTISE_IPV4_FIRST", nullptr, BOOL, "$(PREFER_IPV4)", 0, 0x1000},
    {"IGNORE_TARGET_PROTOCOL_PREFERENCE", nullptr, BOOL, "false", 0, 0},
    {"ENABLE_IPV4", nullptr, STR, "auto", 0, 0},
    {"ENABLE_IPV6", nullptr, STR, "auto", 0, 0},
    {"NETWORK_INTERFACE", nullptr, STR, "*", 0, 0},
    {"NO_DNS", nullptr, BOOL, "false", 0, 0},
    // Sockets and security.
    {"ALWAYS_REUSEADDR", nullptr, BOOL, "true", 1, 0},
    {"BIND_ALL_INTERFACES", nullptr, BOOL, "true", 1, 0},
    {"SOCKET_LISTEN_BACKLOG", nullptr, INT, "500", 500, 0x1000},
    {"AUTH_SSL_ALLOW_CLIENT_PROXY", nullptr, BOOL, "false", 0, 0},
    {"AUTH_SSL_REQUIRE_CLIENT_CERTIFICATE", nullptr, BOOL, "false", 0, 0},
    {"AUTH_SSL_REQUIRE_CLIENT_MAPPING", nullptr, BOOL, "false", 0, 0},
    {"AUTH_SSL_USE_CLIENT_PROXY_ENV_VAR", nullptr, BOOL, "false", 0, 0},
    {"SSL_SKIP_HOST_CHECK", nullptr, BOOL, "false", 0, 0},
    {"DELEGATE_FULL_JOB_GSI_CREDENTIALS", nullptr, BOOL, "false", 0, 0},
    {"CREDD_CACHE_LOCALLY", nullptr, BOOL, "false", 0, 0},
    {"REUSE_QUARLO_RUN_ACCOUNT", nullptr, BOOL, "true", 1, 0},
    {"SEC_DEBUG_PRINT_KEYS", nullptr, BOOL, "false", 0, 0},
    {"SEC_TOKEN_SYSTEM_DIRECTORY", nullptr, STR, "$(RELEASE_DIR)/tokens.d", 0, 0},
    {"SEC_PASSWORD_DIRECTORY", nullptr, STR, "$(RELEASE_DIR)/tokens.sk", 0, 0},
    {"SEC_TOKEN_POOL_SIGNING_KEY_FILE", nullptr, STR, "$(RELEASE_DIR)/tokens.sk/POOL", 0, 0},
    {"TRUST_DOMAIN", nullptr, STR, "$(COLLECTOR_HOST)", 0, 0},
    {"SEC_TOKEN_ISSUER_KEY", nullptr, STR, "POOL", 0, 0},
    {"CREDD_POLLING_TIMEOUT", nullptr, INT, "20", 20, 0},
    {"CREDD_OAUTH_MODE", nullptr, BOOL, "true", 1, 0},
    {"SEC_CREDENTIAL_REFRESH_INTERVAL", nullptr, INT, "-1", -1, 0},
    // Daemon core and clients.
    {"USE_SHARED_PORT", nullptr, BOOL, "true", 1, 0},
    {"PLEXUM_USE_SHARED_PORT", nullptr, BOOL, "false", 0, 0},
    {"HAD_USE_SHARED_PORT", nullptr, BOOL, "false", 0, 0},
    {"SHARED_PORT_DAEMON_AD_FILE", nullptr, STR, "$(LOCK)/shared_port_ad", 0, 0},
    {"PRIVATE_NETWORK_NAME", nullptr, STR, "$(FULL_HOSTNAME)", 0, 0},
    {"HOST_ALIAS", nullptr, STR, "$(FULL_HOSTNAME)", 0, 0},
    {"DCSTATISTICS_TIMESPANS", nullptr, STR, "4m:240 20m:1200 4h:14400", 0, 0},
};

// Each row goes through the type, text and typed readers with the same key, so a disagreement
// between them about which row answers shows up here. Flags are then read from the row itself.
TEST(DefaultKnobValues, RowsOtherPartsRelyOn) {
  for (const Expected& e : kExpected) {
    // All rows share the same assertion lines, so a failure could not be placed without the knob
    // and subsystem in the trace.
    SCOPED_TRACE(std::string(e.name) + (e.subsystem ? std::string(" in ") + e.subsystem : ""));
    // For NONE rows this expects -1, which keeps a knob without a default distinct from a string
    // knob with some text.
    EXPECT_EQ(default_knob_type(e.name, e.subsystem), e.type);
    EXPECT_STREQ(default_knob_text(e.name, e.subsystem), e.text);
    // Skips NONE and STR, which have no number to read.
    if (e.type > STR) {
      // Starts false so that the check below proves the reader set it. Without it, a row expecting
      // 0, such as NO_DNS, could not be told from a lookup that found nothing.
      bool found = false;
      // The one double reader serves all four numeric types: bools come back as 0 or 1, and the
      // integers in the table are small enough for a double to hold exactly. The comparison is
      // exact, so 0.05 passes only if the table's text gives the same double as the literal here.
      EXPECT_EQ(default_knob_double(e.name, e.subsystem, &found), e.value);
      EXPECT_TRUE(found);
    }
    if (e.flags) {
      const DefaultKnobRow* row = default_knob_row(e.name, e.subsystem);
      // A null row or value would be dereferenced on the next line. ASSERT leaves the whole test,
      // so rows after a failing one are not checked in that run.
      ASSERT_TRUE(row && row->value);
      // Masking first lets the row carry other bits. ADVERTISE_IPV4_FIRST asks for 0x1000, and the
      // type bits stored in the same word do not disturb the result.
      EXPECT_EQ(row->value->flags & e.flags, e.flags);
    }
  }
}

// Asks every knob from every subsystem, 8 times 8 pairs, and expects true only where the two are
// the same. This catches both a missing override and one placed in the wrong set.
TEST(DefaultKnobValues, IdentityKnobsAreTrueOnlyInTheirOwnSet) {
  const char* const subsystems[] = {"COLLECTOR", "MASTER", "NEGOTIATOR", "SCHEDD",
                                    "SHADOW",    "STARTD", "STARTER",    "TOOL"};
  for (const char* own : subsystems) {
    // Keeps the first letter and lowers the rest, so NEGOTIATOR gives IsNegotiator. A subsystem
    // added to the list needs a knob that follows this spelling.
    std::string knob = std::string("Is") + own[0];
    for (const char* p = own + 1; *p; ++p) knob += static_cast<char>(tolower(*p));
    for (const char* asking : subsystems) {
      bool found = false;
      // strcmp gives the expected answer: IsMaster is true for MASTER and false for SCHEDD.
      EXPECT_EQ(default_knob_bool(knob.c_str(), asking, &found), strcmp(own, asking) == 0)
          << knob << " asked by " << asking;
      // A false answer must come from a row too, not from a failed lookup.
      EXPECT_TRUE(found);
      const DefaultKnobRow* row = default_knob_row(knob.c_str(), asking);
      // Compared whole, unlike the masked check in the table test, so one extra flag bit on either
      // the general row or an override fails here.
      EXPECT_EQ(row->value->flags, DEFAULT_KNOB_BOOL | 0x8000) << knob;
    }
    // With no subsystem named, the general row answers, and it must be false for all of them.
    EXPECT_FALSE(default_knob_bool(knob.c_str(), nullptr, nullptr)) << knob;
  }
}

// Ties the version knobs to the stamps, so a release that changes one without the other fails.
TEST(DefaultKnobValues, BuildStampsMatchTheVersionStrings) {
  // "$QuarloVersion: 9.0.20 ..." and "$QuarloPlatform: x86_64_Windows10 $".
  const std::string version = own_version_string();
  const std::string platform = own_platform_string();
  // 16 is the length of "$QuarloVersion: ", so the cut starts at the first digit and runs to the
  // next space. For 9.0.20 that space is at 22, which gives 6 characters. The left side is a
  // std::string, so the contents are compared and not the pointers.
  EXPECT_EQ(version.substr(16, version.find(' ', 16) - 16),
            default_knob_text("QUARLO_VERSION", nullptr));
  // The platform prefix is one character longer, hence 17. The value ends at the space before the
  // closing $, at 33 for x86_64_Windows10, which leaves 16 characters.
  EXPECT_EQ(platform.substr(17, platform.find(' ', 17) - 17),
            default_knob_text("QUARLO_BUILD_PLATFORM", nullptr));
}

// Bounds are kept as double for int and double rows alike. This loses nothing, since a double
// holds every 32-bit int exactly, INT_MAX included.
struct RangedRow {
  const char* name;
  int type;
  const char* text;
  double min;
  double max;
};

// General rows only, of type INT or DBL; the test treats whatever is not INT as a double. Both
// bounds belong to the range: DEFRAG_MAX_WHOLE_MACHINES defaults to its minimum of -1 and
// GROUP_QUOTA_ROUND_ROBIN_RATE to its maximum of 1e100. SOCKET_LISTEN_BACKLOG is also in
// kExpected, so a new default for it has to be entered in both tables.
const RangedRow kRanged[] = {
    {"CHIRP_DELAYED_UPDATE_MAX_ATTRS", INT, "100", 0, INT_MAX},
    {"COLLECTOR_MAX_FILE_DESCRIPTORS", INT, "10240", 0, INT_MAX},
    {"COLLECTOR_PORT", INT, "9618", 0, 65535},
    {"COLLECTOR_QUERY_MAX_WORKTIME", INT, "0", 0, INT_MAX},
    {"COLLECTOR_QUERY_WORKERS", INT, "4", 0, INT_MAX},
    {"COLLECTOR_QUERY_WORKERS_PENDING", INT, "50", 0, INT_MAX},
    {"COLLECTOR_QUERY_WORKERS_RESERVE_FOR_HIGH_PRIO", INT, "1", 0, INT_MAX},
    {"COLLECTOR_SOCKET_BUFSIZE", INT, "10000*1024", 1024, INT_MAX},
    {"COLLECTOR_TCP_SOCKET_BUFSIZE", INT, "128*1024", 1024, INT_MAX},
    {"DEFRAG_DRAINING_MACHINES_PER_HOUR", INT, "0", 0, INT_MAX},
    {"DEFRAG_MAX_CONCURRENT_DRAINING", INT, "-1", -1, INT_MAX},
    {"DEFRAG_MAX_WHOLE_MACHINES", INT, "-1", -1, INT_MAX},
    {"DELEGATE_JOB_GSI_CREDENTIALS_LIFETIME", INT, "86400", 0, INT_MAX},
    {"DELEGATE_JOB_GSI_CREDENTIALS_REFRESH", DBL, "0.25", 0.0, 1.0},
    {"ECRYPTFS_KEY_TIMEOUT", INT, "3600", 600, 86400},
    {"FLOCK_INCREMENT", INT, "1", 1, INT_MAX},
    {"GLEXEC_RETRIES", INT, "3", 0, INT_MAX},
    {"GLEXEC_RETRY_DELAY", INT, "5", 0, INT_MAX},
    {"GROUP_QUOTA_MAX_ALLOCATION_ROUNDS", INT, "3", 1, 1000000000},
    {"GROUP_QUOTA_ROUND_ROBIN_RATE", DBL, "1.0e100", 1.0, 1e+100},
    {"HISTORY_HELPER_MAX_CONCURRENCY", INT, "50", 0, INT_MAX},
    {"HISTORY_HELPER_MAX_HISTORY", INT, "10000", 0, INT_MAX},
    {"JOB_START_COUNT", INT, "1", 1, INT_MAX},
    {"KILLING_TIMEOUT", INT, "30", 0, INT_MAX},
    {"MAX_ACCEPTS_PER_CYCLE", INT, "8", 0, INT_MAX},
    {"MAX_CONCURRENT_DOWNLOADS", INT, "100", 0, INT_MAX},
    {"MAX_CONCURRENT_UPLOADS", INT, "100", 0, INT_MAX},
    {"MAX_PENDING_STARTD_CONTACTS", INT, "0", 0, INT_MAX},
    {"MAX_PID_COLLISION_RETRY", INT, "9", 0, INT_MAX},
    {"MAX_REAPS_PER_CYCLE", INT, "0", 0, INT_MAX},
    {"MAX_TIME_SKIP", INT, "1200", 0, INT_MAX},
    {"MAX_TIMER_EVENTS_PER_CYCLE", INT, "0", 0, INT_MAX},
    {"MAX_UDP_MSGS_PER_CYCLE", INT, "100", 0, INT_MAX},
    {"MIN_FLOCK_LEVEL", INT, "0", 0, INT_MAX},
    {"NEGOTIATION_CYCLE_STATS_LENGTH", INT, "3", 0, 100},
    {"NEGOTIATOR_PREFETCH_REQUESTS_MAX_TIME", INT, "60", 0, INT_MAX},
    {"NEGOTIATOR_RESOURCE_REQUEST_LIST_SIZE", INT, "200", 1, INT_MAX},
    {"NEGOTIATOR_SOCKET_CACHE_SIZE", INT, "500", 1, INT_MAX},
    {"NOT_RESPONDING_TIMEOUT", INT, "3600", 1, INT_MAX},
    {"PERIODIC_EXPR_TIMESLICE", DBL, "0.01", 0.0, 1.0},
    {"PRIORITY_HALFLIFE", DBL, "86400", 1e-05, DBL_MAX},
    {"RLB_HEARTBEAT_INTERVAL", INT, "300", 0, INT_MAX},
    {"ROOSTER_INTERVAL", INT, "300", 0, INT_MAX},
    {"ROOSTER_MAX_UNHIBERNATE", INT, "0", 0, INT_MAX},
    {"SCHEDD_MAX_FILE_DESCRIPTORS", INT, "4096", 0, INT_MAX},
    {"SEC_C_GAHP_WORKER_THREAD_DEFAULT_SESSION_DURATION", INT, "1800", 0, INT_MAX},
    {"SEC_SESSION_DURATION_SLOP", INT, "20", 0, INT_MAX},
    {"SHADOW_CHECKPROXY_INTERVAL", INT, "600", 1, INT_MAX},
    {"SHARED_PORT_MAX_FILE_DESCRIPTORS", INT, "4096", 0, INT_MAX},
    {"SOCKET_LISTEN_BACKLOG", INT, "500", 1, INT_MAX},
    {"STATISTICS_WINDOW_QUANTUM", INT, "240", 1, 1000000000},
    {"STATISTICS_WINDOW_SECONDS", INT, "1200", 1, 1000000000},
    {"SYSTEM_JOB_MACHINE_ATTRS_HISTORY_LENGTH", INT, "1", 0, INT_MAX},
    {"TCP_KEEPALIVE_INTERVAL", INT, "360", -1, INT_MAX},
    {"TRANSFER_IO_REPORT_INTERVAL", INT, "10", 0, INT_MAX},
};

TEST(DefaultKnobValues, EveryRangedRow) {
  // Pins the length of the list above, so a row dropped by accident is noticed. Adding or removing
  // a row on purpose means changing this number as well.
  EXPECT_EQ(std::size(kRanged), 55u);
  for (const RangedRow& r : kRanged) {
    SCOPED_TRACE(r.name);
    bool ranged = false;
    // Must answer the bare type even for a ranged row, with the range reported through the
    // separate bool.
    EXPECT_EQ(default_knob_type_ranged(r.name, nullptr, &ranged), r.type);
    EXPECT_TRUE(ranged);
    EXPECT_STREQ(default_knob_text(r.name, nullptr), r.text);
    // Each type has its own range reader, and both signal success with 0. The ASSERT keeps the
    // bounds from being compared when nothing was filled in.
    if (r.type == INT) {
      int min = 0, max = 0;
      ASSERT_EQ(default_knob_int_range(r.name, &min, &max), 0);
      // The int is converted to double for the comparison, which is exact.
      EXPECT_EQ(min, r.min);
      EXPECT_EQ(max, r.max);
    } else {
      double min = 0, max = 0;
      ASSERT_EQ(default_knob_double_range(r.name, &min, &max), 0);
      // Exact as well, so the 1e-05 minimum of PRIORITY_HALFLIFE has to reach the table as the
      // same double.
      EXPECT_EQ(min, r.min);
      EXPECT_EQ(max, r.max);
    }
  }
  // Expression texts carry their constant value.
  bool found = false;
  // 10000*1024 is 10240000. The text check above only sees the expression, so this is what proves
  // it was worked out correctly.
  EXPECT_EQ(default_knob_int("COLLECTOR_SOCKET_BUFSIZE", nullptr, &found, nullptr, nullptr),
            10240000);
  // 128*1024 is 131072.
  EXPECT_EQ(default_knob_int("COLLECTOR_TCP_SOCKET_BUFSIZE", nullptr, &found, nullptr, nullptr),
            131072);
  // The table spells it 1.0e100; both spellings are the same double.
  EXPECT_EQ(default_knob_double("GROUP_QUOTA_ROUND_ROBIN_RATE", nullptr, &found), 1e100);
}

// Rows whose minimum the daemons ask for when they read them: an unranged
// row would replace it by the whole int range, so TOUCH_LOG_INTERVAL = 0
// touched the log in a loop and STATISTICS_WINDOW_QUANTUM_DC = 0 made a
// window of no width. Read as the daemons read them, a value below the
// minimum is refused.
TEST(DefaultKnobValues, RowsKeepTheMinimumTheirReadersAskFor) {
  // In every case the refused text is exactly one less than the minimum, so the pair below and min
  // tests the edge from both sides.
  const struct {
    const char* name;
    int min;
    // Part of the daemon's call, and not necessarily the table's default:
    // STATISTICS_WINDOW_QUANTUM_DC passes INT_MAX.
    int default_value;  // the caller's, as the daemon passes it
    const char* below;
  } cases[] = {
      {"TOUCH_LOG_INTERVAL", 1, 60, "0"},
      {"STATISTICS_WINDOW_QUANTUM_DC", 1, INT_MAX, "0"},
      {"DCSTATISTICS_WINDOW_SECONDS", -1, -1, "-2"},
      {"DNS_CACHE_REFRESH", 0, 28800, "-1"},
      {"RECEIVE_MSGS_DURATION", 0, 0, "-1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int min = 0, max = 0;
    // Reads the compiled-in range first. The config_int calls further down pass the minimum
    // themselves, so this is the direct check of what the row holds.
    ASSERT_EQ(default_knob_int_range(c.name, &min, &max), 0);
    EXPECT_EQ(min, c.min);
    EXPECT_EQ(max, INT_MAX);
    // Must come before the death test, whose child process needs to see the bad value.
    insert_config_knob(c.name, c.below);
    // config_int ends the process on a value that is too low, so the call runs in a child, which
    // must exit with status 4. The second argument is a pattern searched for in the child's
    // stderr, so text around it does not matter.
    EXPECT_EXIT(config_int(c.name, c.default_value, c.min, INT_MAX), testing::ExitedWithCode(4),
                std::string(c.name) + " in the quarlo configuration is too low");
    // Replaces the refused value. Without this the next read would end the test process itself.
    insert_config_knob(c.name, std::to_string(c.min).c_str());
    // The minimum itself is accepted, and the configured value wins over the caller's:
    // TOUCH_LOG_INTERVAL answers 1, not 60.
    EXPECT_EQ(config_int(c.name, c.default_value, c.min, INT_MAX), c.min);
  }
  // Inserted knobs outlive the loop and would be visible to tests that run later in the same
  // process.
  clear_config_knobs();
}

// A template is found by category and name together. The text is its whole body, with lines
// separated by newlines and none after the last.
struct TemplateText {
  const char* category;
  const char* name;
  const char* text;
};

// Placeholders such as $(0), $(1:1) and $(3?) are compared as written, since nothing is expanded
// here. Blank lines count too: get_quarlo_execute has one between its two use lines. The bodies
// refer to other templates by name, as ScheddCronPeriodic does to PeriodicCronHook, and this test
// does not follow those references.
const TemplateText kTemplates[] = {
    {"ROLE", "CentralManager", "DAEMON_LIST=$(DAEMON_LIST) COLLECTOR NEGOTIATOR"},
    {"ROLE", "Execute", "DAEMON_LIST=$(DAEMON_LIST) STARTD"},
    {"ROLE", "Submit", "DAEMON_LIST=$(DAEMON_LIST) SCHEDD"},
    {"ROLE", "Personal",
     "QUARLO_HOST=127.0.0.1\nCOLLECTOR_HOST=$(QUARLO_HOST):0\n"
     "DAEMON_LIST=MASTER COLLECTOR NEGOTIATOR STARTD SCHEDD\nRunBenchmarks=0"},
    {"ROLE", "get_quarlo_execute", "use security:get_quarlo_idtokens\n\nuse role:execute"},
    {"SECURITY", "STRONG",
     "SEC_DEFAULT_ENCRYPTION=required\nSEC_DEFAULT_INTEGRITY=required\n"
     "SEC_DEFAULT_AUTHENTICATION=required"},
    {"SECURITY", "WITH_AUTHENTICATION",
     "SEC_DEFAULT_AUTHENTICATION=required\nSEC_DEFAULT_INTEGRITY=required"},
    {"SECURITY", "FIPS", "FIPS = True\nuse security:strong\nSEC_DEFAULT_CRYPTO_METHODS = AES,3DES"},
    {"FEATURE", "PartitionableSlot",
     "NUM_SLOTS_TYPE_$(1:1)=1\nSLOT_TYPE_$(1:1)_PARTITIONABLE=true\nSLOT_TYPE_$(1:1)=$(2+:100%)"},
    {"FEATURE", "REMOTE_CONFIG",
     "ENABLE_PERSISTENT_CONFIG=True\nPERSISTENT_CONFIG_DIR=$(SPOOL)\n"
     "use FEATURE : REMOTE_RUNTIME_CONFIG($(0))"},
    {"FEATURE", "ScheddCronPeriodic", "use FEATURE : PeriodicCronHook(SCHEDD_CRON, $(0))"},
    {"FEATURE", "ContinuousCronHook",
     "if ! $(3?)\nerror : use FEATURE : ContinuousCronHook requires at least 3 arguments: "
     "STARTD_CRON | SCHEDD_CRON, tag, hook_exe [,hook_args]\nendif\n"
     "$(1)_JOBLIST=$($(1)_JOBLIST) $(2)\n$(1)_$(2)_MODE=WaitForExit\n$(1)_$(2)_PERIOD=0\n"
     "$(1)_$(2)_EXECUTABLE=$(3)\nif $(4?)\n$(1)_$(2)_ARGS=$(4)\nendif"},
    {"POLICY", "LIMIT_JOB_RUNTIMES",
     "MAX_JOB_RUNTIME=$(1:24*3600)\nMaxJobRetirementTime=$(MAX_JOB_RUNTIME)+120\n"
     "PREEMPT=(Activity == \"Busy\") && ((time() - EnteredCurrentActivity) > $(MAX_JOB_RUNTIME))"},
    {"EXPERIMENTAL", "HADSharedPort",
     "use EXPERIMENTAL : HADReplication( $(1), $(2), $(SHARED_PORT_PORT), $(SHARED_PORT_PORT) )"},
    {"UPGRADE", "DISCARDX",
     "GT2_GAHP\nUNICORE_GAHP\nNORDUGRID_GAHP\nCREAM_GAHP\nLIBVIRT_XML_SCRIPT"},
    // The same pattern for the other cron shorthands.
    {"FEATURE", "ScheddCronContinuous", "use FEATURE : ContinuousCronHook(SCHEDD_CRON, $(0))"},
    {"FEATURE", "ScheddCronOneShot", "use FEATURE : OneShotCronHook(SCHEDD_CRON, $(0))"},
    {"FEATURE", "StartdCronContinuous", "use FEATURE : ContinuousCronHook(STARTD_CRON, $(0))"},
    {"FEATURE", "StartdCronOneShot", "use FEATURE : OneShotCronHook(STARTD_CRON, $(0))"},
    {"FEATURE", "StartdCronPeriodic", "use FEATURE : PeriodicCronHook(STARTD_CRON, $(0))"},
};

// Looks up each body by two routes, a direct index and a search within the category's set, and
// expects the same text from both.
TEST(DefaultKnobValues, TemplatesWrittenOutInFull) {
  for (const TemplateText& t : kTemplates) {
    SCOPED_TRACE(std::string(t.category) + ":" + t.name);
    const int index = metaknob_index(t.category, t.name);
    // A negative index means the name was not found and must not reach metaknob_at, so the test
    // stops here.
    ASSERT_GE(index, 0);
    EXPECT_STREQ(metaknob_at(index)->value->text, t.text);
    // Goes through the category's own set, so a template filed under the wrong category fails even
    // if its text is right.
    EXPECT_STREQ(default_set_find_text(metaknob_category(t.category), t.name), t.text);
  }
}

}  // namespace
