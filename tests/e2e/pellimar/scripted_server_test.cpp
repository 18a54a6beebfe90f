// Behaviours a scripted server provokes: bodies cut short and resumed in the
// ways servers and caches answer a range, error statuses, cache headers and
// uploads by PUT.
#include <gtest/gtest.h>

#include "tests/support/local_servers.h"
#include "tests/support/pellimar_run.h"

namespace quarlo_test {
namespace {

// Not a multiple of the 4096-byte blocks the aligning cache uses, so the
// half the server cuts at lies inside a block.
const size_t kScriptedResourceSize = 200 * 1000 + 3;

class PellimarScripted : public testing::Test {
 protected:
  void SetUp() override {
    resource_ = patterned_bytes(kScriptedResourceSize, 7);
    write_file(served_.file("data.bin"), resource_);
  }

  TempDir served_, work_;
  std::string resource_;
};

TEST_F(PellimarScripted, BodyCutShortIsResumedIntoAnIdenticalFile) {
  // The bytes of every attempt and of every one-byte range check add up.
  // So an attempt that really resumed shows only the rest's length: the
  // whole resource and one byte per check, where nothing was fetched twice.
  const size_t half = kScriptedResourceSize / 2;
  const size_t aligned_start = half - half % 4096;
  struct Case {
    const char* mode;
    const char* tries;
    std::string total_bytes;  // "" when the server's timing decides it
  };
  const Case cases[] = {
      {"honour", "2", std::to_string(kScriptedResourceSize + 1)},  // 206 from the offset asked for
      // 200 with the whole body: the output starts over
      {"whole", "2", std::to_string(half + 1 + kScriptedResourceSize)},
      // 206 from an earlier block boundary: written where it starts
      {"aligned", "2", std::to_string(half + 1 + kScriptedResourceSize - aligned_start)},
      {"late", "3", ""},  // 206 from past the offset: cannot be placed, start over
      {"reset", "3", std::to_string(kScriptedResourceSize + 1)},  // the resumed reply breaks off
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    ScriptedHttpServer server(served_.path());
    ASSERT_TRUE(server.ok());
    const std::string dest = work_.file(std::string(c.mode) + ".bin");
    RunResult r = run_pellimar({server.url("/cut/" + std::string(c.mode) + "/data.bin"), dest});
    EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
    EXPECT_TRUE(read_file(dest) == resource_) << "stored " << read_file(dest).size() << " bytes";
    PrintedRecord record = parse_printed_record(r.out);
    EXPECT_EQ(record.value("TransferTries"), c.tries);
    EXPECT_EQ(record.value("TransferFileBytes"), std::to_string(kScriptedResourceSize));
    EXPECT_FALSE(record.has("TransferError"));
    if (!c.total_bytes.empty()) {
      EXPECT_EQ(record.value("TransferTotalBytes"), c.total_bytes);
    }
  }
}

TEST_F(PellimarScripted, BodyCutShortOnAnOutputWithoutPositionIsFinal) {
  // Standard output, and a named output that is a pipe: what went out cannot
  // be taken back, so the failed attempt is the last. The stream holds the
  // bytes of one attempt, never a second copy after them.
  const std::string half = resource_.substr(0, kScriptedResourceSize / 2);
  for (const char* dest : {"-", "/dev/stdout"}) {
    SCOPED_TRACE(dest);
    ScriptedHttpServer server(served_.path());
    ASSERT_TRUE(server.ok());
    RunResult r = run_pellimar({server.url("/cut/honour/data.bin"), dest});
    EXPECT_EQ(r.exit_status, 1) << r.err;
    ASSERT_GE(r.out.size(), half.size());
    EXPECT_TRUE(r.out.substr(0, half.size()) == half);
    PrintedRecord record = parse_printed_record(r.out.substr(half.size()));
    EXPECT_TRUE(record.malformed.empty()) << r.out.substr(half.size());
    EXPECT_EQ(record.value("TransferTries"), "1");
    EXPECT_EQ(record.value("TransferSuccess"), "false");
    EXPECT_EQ(record.text("TransferError"),
              "Client library encountered an error: Transferred a partial file");
  }
}

TEST_F(PellimarScripted, FailureBeforeAnyByteReachedStandardOutputIsRetried) {
  // The first answer promises the body and sends none of it.
  ScriptedHttpServer server(served_.path());
  ASSERT_TRUE(server.ok());
  RunResult r = run_pellimar({server.url("/cut/honour/data.bin?at=0"), "-"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  ASSERT_GE(r.out.size(), kScriptedResourceSize);
  EXPECT_TRUE(r.out.substr(0, kScriptedResourceSize) == resource_);
  PrintedRecord record = parse_printed_record(r.out.substr(kScriptedResourceSize));
  EXPECT_TRUE(record.malformed.empty());
  EXPECT_EQ(record.value("TransferTries"), "2");
  EXPECT_EQ(record.value("TransferSuccess"), "true");
}

TEST_F(PellimarScripted, ErrorStatusesFailAtOnce) {
  ScriptedHttpServer server(served_.path());
  ASSERT_TRUE(server.ok());
  for (const char* code : {"400", "401", "404", "500"}) {
    SCOPED_TRACE(code);
    RunResult r = run_pellimar({server.url(std::string("/status/") + code), work_.file("out")});
    EXPECT_EQ(r.exit_status, 1) << r.err;
    PrintedRecord record = parse_printed_record(r.out);
    EXPECT_EQ(record.value("TransferTries"), "1");
    EXPECT_EQ(record.text("TransferError"), std::string("Server returned HTTP error code ") + code);
    EXPECT_EQ(record.value("TransferHTTPStatusCode"), code);
    EXPECT_EQ(record.value("TransferSuccess"), "false");
    // An error page is no download: DEST is never made of it.
    EXPECT_FALSE(file_exists(work_.file("out")));
  }

  RunResult diagnosed = run_pellimar({server.url("/status/404"), work_.file("out"), "-diagnostic"});
  EXPECT_EQ(diagnosed.exit_status, 1);
  EXPECT_NE(diagnosed.err.find("curl_easy_perform returned CURLcode 22: "), std::string::npos)
      << diagnosed.err;
}

TEST_F(PellimarScripted, CacheHeadersAreReported) {
  struct Case {
    std::vector<std::string> headers;
    const char* hit_or_miss;  // "" when the record must not have it
    const char* cache_host;
  };
  const Case cases[] = {
      {{"X-Cache: HIT"}, "HIT", ""},
      {{"Via: 1.1 edge-cache.local (caching proxy)"}, "", "edge-cache.local"},
      {{"X-Cache: MISS", "X-Cache: HIT", "Via: 1.0 first", "Via: 1.1 second"}, "HIT", "second"},
      {{"Via: 1.1"}, "", ""},                        // a protocol without a host
      {{"X-Cache:"}, "", ""},                        // no value
      {{"x-cache: HIT", "via: 1.1 lower"}, "", ""},  // the names are case-sensitive
  };
  ScriptedHttpServer server(served_.path());
  ASSERT_TRUE(server.ok());
  for (const Case& c : cases) {
    std::string query;
    for (const auto& h : c.headers) {
      std::string escaped;
      for (char ch : h) escaped += ch == ' ' ? std::string("%20") : std::string(1, ch);
      query += (query.empty() ? "?h=" : "&h=") + escaped;
    }
    SCOPED_TRACE(query);
    const std::string dest = work_.file("out.bin");
    RunResult r = run_pellimar({server.url("/headers/data.bin" + query), dest});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_TRUE(read_file(dest) == resource_);
    PrintedRecord record = parse_printed_record(r.out);
    EXPECT_EQ(record.text("HttpCacheHitOrMiss"), c.hit_or_miss);
    EXPECT_EQ(record.has("HttpCacheHitOrMiss"), *c.hit_or_miss != '\0');
    EXPECT_EQ(record.text("HttpCacheHost"), c.cache_host);
    EXPECT_EQ(record.has("HttpCacheHost"), *c.cache_host != '\0');
  }
}

TEST_F(PellimarScripted, UploadByPutStoresIdenticalBytes) {
  ScriptedHttpServer server(served_.path());
  ASSERT_TRUE(server.ok());
  const std::string source = work_.file("upload.bin");
  write_file(source, resource_);
  RunResult r = run_pellimar({source, server.url("/upload/stored.bin")});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(read_file(served_.file("uploads/stored.bin")) == resource_);
  PrintedRecord record = parse_printed_record(r.out);
  // The host name of a local path is its second element.
  const std::string path = source.substr(1);
  const size_t first_end = path.find('/');
  EXPECT_EQ(record.text("TransferHostName"),
            path.substr(first_end + 1, path.find('/', first_end + 1) - first_end - 1));
  EXPECT_EQ(record.text("TransferType"), "upload");
  EXPECT_EQ(record.value("TransferHTTPStatusCode"), "201");
  EXPECT_EQ(record.value("TransferFileBytes"), std::to_string(kScriptedResourceSize));
  EXPECT_EQ(record.value("TransferTotalBytes"), std::to_string(kScriptedResourceSize));
  EXPECT_EQ(record.text("TransferUrl"), source);  // the record describes SOURCE
  EXPECT_FALSE(record.has("TransferProtocol"));
  EXPECT_FALSE(record.has("TransferError"));
}

TEST_F(PellimarScripted, UploadsThatCannotStartPrintNoRecord) {
  ScriptedHttpServer server(served_.path());
  ASSERT_TRUE(server.ok());
  const std::string missing = work_.file("missing.bin");
  struct Case {
    std::string source;
    std::string message;
  };
  const Case cases[] = {
      {"-", "ERROR: must provide a filename for pellimar uploads\n"},
      {missing, "ERROR: File " + missing + " could not be opened\nERROR: " + missing +
                    ": No such file or directory\n"},
      // An upper-case scheme is no URL scheme the plugin downloads: a local file.
      {"HTTP://127.0.0.1/x",
       "ERROR: File HTTP://127.0.0.1/x could not be opened\nERROR: HTTP://127.0.0.1/x: unknown URL "
       "scheme \"HTTP\" (pellimar takes http, https, ftp and file); as a local file: No such file "
       "or directory\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    RunResult r = run_pellimar({c.source, server.url("/upload/x.bin")});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, c.message);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(file_exists(served_.file("uploads/x.bin")));
}

TEST_F(PellimarScripted, FailedUploadReportsTheLibraryText) {
  ScriptedHttpServer server(served_.path());
  ASSERT_TRUE(server.ok());
  const std::string source = work_.file("upload.bin");
  write_file(source, "a few bytes\n");
  RunResult r = run_pellimar({source, server.url("/nowhere/x.bin")});  // answered 404
  EXPECT_EQ(r.exit_status, 1);
  PrintedRecord record = parse_printed_record(r.out);
  EXPECT_EQ(record.value("TransferTries"), "1");
  // An upload reports libcurl's own error text, without the download's framing.
  EXPECT_EQ(record.text("TransferError"), "The requested URL returned error: 404") << r.out;
  EXPECT_EQ(record.value("TransferHTTPStatusCode"), "404");
}

TEST_F(PellimarScripted, RedirectLoopEndsAfterFiftyRedirects) {
  ScriptedHttpServer server(served_.path());
  ASSERT_TRUE(server.ok());
  RunResult r = run_pellimar({server.url("/loop/data.bin"), work_.file("out")});
  EXPECT_EQ(r.exit_status, 1) << r.err;
  PrintedRecord record = parse_printed_record(r.out);
  EXPECT_EQ(record.value("TransferTries"), "1");  // not retried
  EXPECT_EQ(record.text("TransferError"),
            "Client library encountered an error: Number of redirects hit maximum amount");
  // The first request and fifty redirects.
  RunResult hits = run_program({"curl", "-s", server.url("/hits/loop/data.bin")});
  EXPECT_EQ(hits.out, "51");
}

TEST_F(PellimarScripted, UploadReplyBodyNeverReachesTheRecord) {
  // The server answers with lines shaped like the record's own.
  ScriptedHttpServer server(served_.path());
  ASSERT_TRUE(server.ok());
  const std::string source = work_.file("upload.bin");
  write_file(source, resource_);

  RunResult r = run_pellimar({source, server.url("/reply/stored.bin")});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_TRUE(read_file(served_.file("uploads/stored.bin")) == resource_);
  PrintedRecord record = parse_printed_record(r.out);
  EXPECT_TRUE(record.malformed.empty()) << r.out;
  EXPECT_FALSE(record.has("ForgedByServer")) << r.out;
  EXPECT_EQ(r.out.find("TransferSuccess"), r.out.rfind("TransferSuccess")) << r.out;
  EXPECT_EQ(r.err, "");

  // With -diagnostic the reply is shown on standard error.
  RunResult diagnosed = run_pellimar({source, server.url("/reply/stored.bin"), "-diagnostic"});
  EXPECT_EQ(diagnosed.exit_status, 0) << diagnosed.err;
  EXPECT_FALSE(parse_printed_record(diagnosed.out).has("ForgedByServer")) << diagnosed.out;
  EXPECT_NE(diagnosed.err.find("TransferSuccess = true\nForgedByServer = 1\n"), std::string::npos)
      << diagnosed.err;
}

TEST_F(PellimarScripted, RangeCheckAnsweredWithTheWholeBodyStopsBeforeIt) {
  // A server that ignores Range answers the one-byte check with all of a
  // large body; the check reads the header only.
  const size_t large = 20 * 1000 * 1000;
  write_file(served_.file("large.bin"), patterned_bytes(large, 3));
  ScriptedHttpServer server(served_.path());
  ASSERT_TRUE(server.ok());
  const std::string dest = work_.file("large.bin");
  RunResult r = run_pellimar({server.url("/cut/ignore/large.bin"), dest});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_TRUE(read_file(dest) == read_file(served_.file("large.bin")));
  PrintedRecord record = parse_printed_record(r.out);
  EXPECT_EQ(record.value("TransferTries"), "2");
  // The cut half, nothing of the check, then the whole body again.
  EXPECT_EQ(record.value("TransferTotalBytes"), std::to_string(large / 2 + large));
  EXPECT_EQ(record.value("TransferHTTPStatusCode"), "200");
}

TEST_F(PellimarScripted, ByteCountsAddUpOverEveryAttemptAndCheck) {
  // Every answer breaks off after 300 kB: each attempt resumes where the
  // last one stopped, and a one-byte check follows each cut.
  const size_t size = 2 * 1000 * 1000, chunk = 300 * 1000;
  const std::string resource = patterned_bytes(size, 5);
  write_file(served_.file("two.bin"), resource);
  ScriptedHttpServer server(served_.path());
  ASSERT_TRUE(server.ok());
  const std::string dest = work_.file("two.bin");
  RunOptions options;
  options.timeout_seconds = 200;  // waits of 1 + 2 + ... + 6 seconds
  RunResult r =
      run_pellimar({server.url("/cut/every/two.bin?at=" + std::to_string(chunk)), dest}, options);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_TRUE(read_file(dest) == resource);
  PrintedRecord record = parse_printed_record(r.out);
  const size_t tries = (size + chunk - 1) / chunk;
  EXPECT_EQ(record.value("TransferTries"), std::to_string(tries));
  EXPECT_EQ(record.value("TransferTotalBytes"), std::to_string(size + (tries - 1)));
  EXPECT_EQ(record.value("TransferFileBytes"), std::to_string(size));
  EXPECT_EQ(record.value("TransferHTTPStatusCode"), "206");  // the last answer's
}

TEST_F(PellimarScripted, UploadOfAnythingButARegularFileIsRefused) {
  ScriptedHttpServer server(served_.path());
  ASSERT_TRUE(server.ok());
  const std::string fifo = work_.file("fifo");
  ASSERT_EQ(run_program({"mkfifo", fifo}).exit_status, 0);
  // A directory, a pipe nobody writes to (opening it would wait for ever)
  // and a device.
  const std::pair<std::string, std::string> sources[] = {
      {work_.path(), "Is a directory"},
      {fifo, "not a regular file"},
      {"/dev/null", "not a regular file"},
  };
  for (const auto& [source, reason] : sources) {
    SCOPED_TRACE(source);
    // A backstop for a plugin that would wait on the pipe for ever; the start
    // alone of the sanitizer build can take tens of seconds on a loaded machine.
    RunOptions options;
    options.timeout_seconds = 60;
    RunResult r = run_pellimar({source, server.url("/upload/x.bin")}, options);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, "ERROR: File " + source + " could not be opened\nERROR: " + source + ": " +
                         reason + "\n");
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(file_exists(served_.file("uploads/x.bin")));
}

}  // namespace
}  // namespace quarlo_test
