// The contact text a scheduler hands a transferring process: what it limits,
// where the manager is, the text written back, and the texts that end the
// process.
#include "quarlo_daemon_client/transfer_queue/transfer_queue_contact_info.h"

#include <string>

#include <gtest/gtest.h>

#include "tests/support/death_text.h"

namespace transfer_queue_contact_info_test {
namespace {

using quarlo::TransferQueueContactInfo;

// Runs tables of contact texts through TransferQueueContactInfo and compares limits, address and
// the text toText writes, which is then parsed once more. Malformed texts go to
// parse_transfer_queue_contact_text, which gives false and a reason; the constructor ends the
// process with exit code 4 on texts of the same kind. The flags are the inverse of the text: a
// direction named after "limit=" has its unlimited flag false.
struct ContactCase {
  const char* text;
  bool unlimited_uploads;
  bool unlimited_downloads;
  const char* address;
  const char* written;  // toText's text; null when it gives false
};

constexpr ContactCase kContactCases[] = {
    {"limit=download;addr=<127.0.0.1:9>", true, false, "<127.0.0.1:9>",
     "limit=download;addr=<127.0.0.1:9>"},
    {"addr=<127.0.0.1:9>;limit=download", true, false, "<127.0.0.1:9>",
     "limit=download;addr=<127.0.0.1:9>"},
    {"limit=upload;addr=<127.0.0.1:9>", false, true, "<127.0.0.1:9>",
     "limit=upload;addr=<127.0.0.1:9>"},
    {"limit=upload,download;addr=<127.0.0.1:9>", false, false, "<127.0.0.1:9>",
     "limit=upload,download;addr=<127.0.0.1:9>"},
    {"addr=<127.0.0.1:9>;limit=download,upload", false, false, "<127.0.0.1:9>",
     "limit=upload,download;addr=<127.0.0.1:9>"},
    // Nothing limited: no queue is in force, whatever the address.
    {"addr=<127.0.0.1:9>", true, true, "<127.0.0.1:9>", nullptr},
    {"limit=;addr=<127.0.0.1:9>", true, true, "<127.0.0.1:9>", nullptr},
    {"", true, true, "", nullptr},
    // A trailing ';' ends the last entry; a later addr wins.
    {"limit=upload;addr=<127.0.0.1:9>;", false, true, "<127.0.0.1:9>",
     "limit=upload;addr=<127.0.0.1:9>"},
    {"addr=<127.0.0.1:1>;addr=sched@host;limit=upload", false, true, "sched@host",
     "limit=upload;addr=sched@host"},
};

TEST(TransferQueueContactInfo, TextsGiveTheirLimitsAddressAndTextBack) {
  for (const ContactCase& c : kContactCases) {
    SCOPED_TRACE(c.text);
    const TransferQueueContactInfo info(c.text);
    EXPECT_EQ(c.unlimited_uploads, info.unlimitedUploads());
    EXPECT_EQ(c.unlimited_downloads, info.unlimitedDownloads());
    EXPECT_EQ(c.address, info.address());
    // When toText gives false it must leave its argument alone, so rows with a null written text
    // expect this marker to survive.
    std::string written = "untouched";
    EXPECT_EQ(c.written != nullptr, info.toText(written));
    EXPECT_EQ(c.written ? c.written : "untouched", written);
    if (!c.written) continue;
    // What toText writes reads back the same.
    const TransferQueueContactInfo again(written.c_str());
    EXPECT_EQ(info.unlimitedUploads(), again.unlimitedUploads());
    EXPECT_EQ(info.unlimitedDownloads(), again.unlimitedDownloads());
    EXPECT_EQ(info.address(), again.address());
  }
}

TEST(TransferQueueContactInfo, DefaultIsUnlimitedAndACopyKeepsTheFields) {
  std::string text;
  EXPECT_FALSE(TransferQueueContactInfo().toText(text));
  TransferQueueContactInfo copy;
  // The flags say unlimited, not limited: true for uploads and false for downloads leaves only
  // download to be named in the text.
  copy = TransferQueueContactInfo("<127.0.0.1:9>", true, false);
  EXPECT_TRUE(copy.toText(text));
  EXPECT_EQ("limit=download;addr=<127.0.0.1:9>", text);
}

struct MalformedCase {
  const char* text;
  const char* error;
};

// An entry without '=' is quoted whole, while a bad limit is named by itself: "upload,sideways"
// reports only sideways. Values are case-sensitive, so "Upload" is refused. "=x" has an empty
// name, which is why its reason stops after the colon and space.
constexpr MalformedCase kMalformed[] = {
    {"limit", "Invalid transfer queue contact info: limit"},
    {"limit=upload;addr", "Invalid transfer queue contact info: addr"},
    {"limit=upload,sideways;addr=<127.0.0.1:9>", "Unexpected value limit=sideways"},
    {"limit=Upload", "Unexpected value limit=Upload"},
    {"queue=<127.0.0.1:9>", "unexpected TransferQueueContactInfo: queue"},
    {"=x", "unexpected TransferQueueContactInfo: "},
};

TEST(TransferQueueContactInfo, MalformedTextsAreRefusedWithTheirReason) {
  for (const MalformedCase& c : kMalformed) {
    SCOPED_TRACE(c.text);
    quarlo::TransferQueueContactInfo info;
    std::string error;
    EXPECT_FALSE(quarlo::parse_transfer_queue_contact_text(c.text, info, error));
    EXPECT_EQ(c.error, error);
  }
}

TEST(TransferQueueContactInfoDeathTest, MalformedTextsAndAMissingAddressEndTheProcess) {
  // The name means that the process ends with this message, not that the output stops there.
  // Quoting is needed because the text is matched as a regular expression and "(addr)" would
  // otherwise be a group; the pattern stops at "at line" to stay independent of the line number.
  const auto ends_with = [](const std::string& message) {
    return "ERROR \"" + quarlo_test::regex_quoted(message) + "\" at line";
  };
  EXPECT_EXIT(TransferQueueContactInfo("limit=upload;addr"), ::testing::ExitedWithCode(4),
              ends_with("Invalid transfer queue contact info: addr"));
  EXPECT_EXIT(TransferQueueContactInfo("limit=upload,sideways"), ::testing::ExitedWithCode(4),
              ends_with("Unexpected value limit=sideways"));
  EXPECT_EXIT(TransferQueueContactInfo("queue=x"), ::testing::ExitedWithCode(4),
              ends_with("unexpected TransferQueueContactInfo: queue"));
  // A null address trips an assertion instead of a parse error, yet leaves with the same exit code
  // 4.
  EXPECT_EXIT(TransferQueueContactInfo(nullptr, false, false), ::testing::ExitedWithCode(4),
              ends_with("Assertion ERROR on (addr)"));
}

}  // namespace
}  // namespace transfer_queue_contact_info_test
