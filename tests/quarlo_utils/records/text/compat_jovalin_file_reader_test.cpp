// Reading record files: the long form with its delimiters, comments and bad
// lines, the XML, JSON and new forms, auto detection, the iterator and the
// line helpers.
#include "quarlo_utils/records/text/compat_jovalin_file_reader.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/log_capture.h"
#include "tests/support/record_text.h"
#include "tests/support/temp_dir.h"

namespace quarlo {
namespace {

using jovalin::Jovalin;

// A stream over the bytes, positioned at the start; closed by its owner.
struct FileCloser {
  void operator()(FILE* f) const {
    if (f) std::fclose(f);
  }
};
using File = std::unique_ptr<FILE, FileCloser>;

// Writes by length, so NUL bytes inside the text reach the file. The checks are EXPECT because
// ASSERT cannot be used in a function that returns a value.
File file_of(const std::string& bytes) {
  FILE* f = std::tmpfile();
  EXPECT_NE(f, nullptr);
  EXPECT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
  std::rewind(f);
  return File(f);
}

// Gives the expression as text, so a string value keeps its quotes. The marker for a missing
// attribute makes a failed comparison readable and avoids a null dereference.
std::string old_text(const Jovalin& record, const char* name) {
  const jovalin::ExprTree* tree = record.LookupOwnExpr(name);
  return tree ? recordtest::text_of(tree) : "<absent>";
}

// ---- the line loop with the long form ----------------------------------------

struct Read {
  // Attributes read into the record, including those taken before a bad line.
  int count;
  // 0, or -1 when the record held a bad line.
  int error;
  // True also for a read that returns a record, when the end of the file is what ended it.
  bool eof;
  std::vector<std::string> names;
};

// The reads run in turn on one open stream, so each also checks where the previous one stopped.
struct LongFormCase {
  const char* what;
  const char* text;
  const char* delimiter;
  std::vector<Read> reads;
};

// The cases settle what ends a record, what is skipped and what a bad line costs. For example, in
// "A = 1, bad line, B = 2, blank, C = 3" the first read returns 1 with error -1 and keeps A. It
// then passes over B up to the blank line, and the second read gets C with error 0.
TEST(RecordFileReader, LongFormReadsRecordByRecord) {
  const std::vector<LongFormCase> cases = {
      {"two records, the last ending at the end of the file",
       "A = 1\nB = \"two\"\n\nC = 3\n",
       "\n",
       {{2, 0, false, {"A", "B"}}, {1, 0, true, {"C"}}}},
      {"a line of blanks ends the record under the newline delimiter",
       "A = 1\n   \nB = 2\n",
       "\n",
       {{1, 0, false, {"A"}}, {1, 0, true, {"B"}}}},
      {"another delimiter: blank lines are skipped, its line ends the record",
       "A = 1\n\n  \nB = 2\n---\nC = 3\n",
       "---",
       {{2, 0, false, {"A", "B"}}, {1, 0, true, {"C"}}}},
      {"comments, blanks before '#' and a tab line are skipped; a leading blank is parsed",
       "# comment\n   # indented\n\t\n A = 1\nB = 2\n",
       "[jovalin-delimiter]",
       {{2, 0, true, {"A", "B"}}}},
      {"the delimiter line, also when text follows it, but not after a blank",
       "A = 1\n[jovalin-delimiter]\nB = 2\n[jovalin-delimiter] trailing\nC = 3\n"
       " [jovalin-delimiter]\n",
       "[jovalin-delimiter]",
       {{1, 0, false, {"A"}}, {1, 0, false, {"B"}}, {1, -1, true, {"C"}}}},
      {"a bad second line drops the rest of its record only",
       "A = 1\nnot an attribute\nB = 2\n\nC = 3\n",
       "\n",
       {{1, -1, false, {"A"}}, {1, 0, true, {"C"}}}},
      {"a value that does not parse is a bad line too",
       "A = 1\nB = 1 +\nC = 2\n",
       "\n",
       {{1, -1, true, {"A"}}}},
      {"a bad first line",
       "= 1\nB = 2\n\nC = 3\n",
       "\n",
       {{0, -1, false, {}}, {1, 0, true, {"C"}}}},
      {"an empty file", "", "\n", {{0, 0, true, {}}}},
  };
  for (const LongFormCase& c : cases) {
    SCOPED_TRACE(c.what);
    File file = file_of(c.text);
    QuarloJovalinFileParseHelper policy(c.delimiter, JOVALIN_FILE_LONG);
    for (const Read& want : c.reads) {
      Jovalin record;
      bool eof = false;
      // 99 is expected by no case, so a read that forgets to set the error fails the check below.
      int error = 99;
      EXPECT_EQ(read_jovalin_from_file(file.get(), record, eof, error, &policy), want.count);
      EXPECT_EQ(error, want.error);
      EXPECT_EQ(eof, want.eof);
      // The size catches attributes that should have been dropped; the loop over the names would
      // miss them.
      EXPECT_EQ(record.size(), want.names.size());
      for (const std::string& name : want.names) EXPECT_TRUE(record.LookupOwnExpr(name)) << name;
    }
  }
}

// The logged text includes the line's own newline, so the closing quote lands on a log line of its
// own and one message is captured as two lines.
TEST(RecordFileReader, BadLineIsLoggedOnceWithItsNewline) {
  quarlo_test::LogCapture log;
  log.clear();  // lines logged before any output was set up
  File file = file_of("A = 1\nB = = 2\nC = 3\n\nD = 4\n");
  QuarloJovalinFileParseHelper policy("\n", JOVALIN_FILE_LONG);
  Jovalin record;
  bool eof = false;
  int error = 0;
  EXPECT_EQ(read_jovalin_from_file(file.get(), record, eof, error, &policy), 1);
  EXPECT_EQ(error, -1);
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{"failed to create jovalin; bad expr = 'B = = 2", "'"}));
  Jovalin next;
  // C was passed over with the rest of the bad record, so the next read starts at D.
  EXPECT_EQ(read_jovalin_from_file(file.get(), next, eof, error, &policy), 1);
  EXPECT_EQ(old_text(next, "D"), "4");
}

// A NUL byte once cut a line where it stood and ran the line into the
// next: a comment swallowed the attribute after it without a word.
TEST(RecordFileReader, NulByteNeitherJoinsLinesNorPassesUnsaid) {
  // Each text ends in a second record holding C, which shows that the reader is still in step
  // after the NUL bytes.
  struct NulCase {
    const char* what;
    // A std::string built with an explicit length (24 and 26 bytes), since a plain C string would
    // end at the first NUL.
    std::string text;
    int count;
    int error;
    std::vector<std::string> names;
    const char* logged;  // "" for nothing
  };
  const std::vector<NulCase> cases = {
      {"a comment holding NUL bytes stays one line",
       std::string("A = 1\n#\0\0x\nB = 2\n\nC = 3\n", 24),
       2,
       0,
       {"A", "B"},
       ""},
      {"an attribute line holding a NUL byte is a bad line",
       std::string("A = 1\nB\0 = 2\nD = 4\n\nC = 3\n", 26),
       1,
       -1,
       {"A"},
       "record file, line 2: the line holds a NUL byte"},
  };
  for (const NulCase& c : cases) {
    SCOPED_TRACE(c.what);
    quarlo_test::LogCapture log;
    File file = file_of(c.text);
    QuarloJovalinFileParseHelper policy("\n", JOVALIN_FILE_LONG);
    Jovalin record;
    bool eof = false;
    int error = 99;
    EXPECT_EQ(read_jovalin_from_file(file.get(), record, eof, error, &policy), c.count);
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(record.size(), c.names.size());
    for (const std::string& name : c.names) EXPECT_TRUE(record.LookupOwnExpr(name)) << name;
    if (*c.logged != '\0') {
      EXPECT_TRUE(log.has_line(c.logged));
    }
    Jovalin next;
    // The blank line before C must still have been seen as the end of the first record; a joined
    // or lost line would change the count or the value here.
    EXPECT_EQ(read_jovalin_from_file(file.get(), next, eof, error, &policy), 1);
    EXPECT_EQ(old_text(next, "C"), "3");
  }
}

// Without a policy, blank lines do not end the record: A and B are counted together across a
// comment. The line "bad" then stops the read, leaving C unread, which is why eof is false.
TEST(RecordFileReader, WithoutPolicyCommentsAreSkippedAndBadLinesStop) {
  File file = file_of("# c\n\nA = 1\n  \t# c\nB = 2\nbad\nC = 3\n");
  Jovalin record;
  // Starts as true so that the check below proves the read cleared it.
  bool eof = true;
  int error = 0;
  EXPECT_EQ(read_jovalin_from_file(file.get(), record, eof, error, nullptr), 2);
  EXPECT_EQ(error, -1);
  EXPECT_FALSE(eof);
}

// A policy that rewrites every bad line once, to count the retries.
class RewritingPolicy : public QuarloJovalinFileParseHelper {
 public:
  explicit RewritingPolicy(const char* rewrite)
      : QuarloJovalinFileParseHelper("\n", 0), rewrite_(rewrite) {}
  // The line is passed by reference, so the replacement reaches the reader; returning 1 asks it to
  // parse the line again.
  int onParseError(std::string& line, Jovalin&, FILE*) override {
    ++calls;
    line = rewrite_;
    return 1;
  }
  // Counts the calls, which tells a retry that worked from one that failed again.
  int calls = 0;

 private:
  const char* rewrite_;
};

TEST(RecordFileReader, RewrittenLineIsParsedAgainOnce) {
  {
    File file = file_of("A = 1\nbad\nB = 2\n");
    RewritingPolicy policy("Fixed = 7\n");
    Jovalin record;
    bool eof = false;
    int error = 0;
    // The replaced line counts like any other: A, Fixed and B make 3, with a single call to the
    // policy.
    EXPECT_EQ(read_jovalin_from_file(file.get(), record, eof, error, &policy), 3);
    EXPECT_EQ(old_text(record, "Fixed"), "7");
    EXPECT_EQ(policy.calls, 1);
  }
  {
    // A rewrite that fails again is not retried a second time: error -1.
    File file = file_of("A = 1\nbad\nB = 2\n");
    // The replacement fails as well, so the policy is asked a second time and again returns 1. The
    // reader gives up all the same, otherwise a policy like this one would keep it going forever.
    // A alone remains.
    RewritingPolicy policy("still bad\n");
    Jovalin record;
    bool eof = false;
    int error = 0;
    EXPECT_EQ(read_jovalin_from_file(file.get(), record, eof, error, &policy), 1);
    EXPECT_EQ(error, -1);
    EXPECT_EQ(policy.calls, 2);
  }
}

// Empty means that a delimiter came before any attribute. The second read finds the second "---"
// at once, so it returns 0 with empty set, and eof stays 0 because a delimiter stopped it, not the
// end.
TEST(RecordFileReader, ReadDelimitedReportsEmpty) {
  File file = file_of("A = 1\n---\n---\n");
  Jovalin record;
  int eof = 0, error = 0, empty = 0;
  EXPECT_EQ(read_jovalin_delimited(file.get(), record, "---", eof, error, empty), 1);
  EXPECT_EQ(empty, 0);
  Jovalin second;
  EXPECT_EQ(read_jovalin_delimited(file.get(), second, "---", eof, error, empty), 0);
  EXPECT_EQ(empty, 1);
  EXPECT_EQ(eof, 0);
}

// ---- the iterator over every form ---------------------------------------------

// Every record the iterator gives, as its "A" attribute's text, until the
// end or an error (its value then ends the list as "error N").
std::vector<std::string> read_all(const std::string& text, int parse_type,
                                  int* detected = nullptr) {
  // The iterator is told not to close the stream, so this owner must outlive the loop.
  File file = file_of(text);
  JovalinFileIterator it;
  it.begin(file.get(), false, parse_type);
  std::vector<std::string> out;
  // The bound turns a reader that stops advancing into a failed comparison instead of a hang.
  for (int guard = 0; guard < 100; ++guard) {
    Jovalin record;
    // A positive result is a count of attributes and a negative one an error. Zero is either the
    // end or a record without attributes, and atEOF() tells them apart.
    const int n = it.next(record);
    if (n > 0) {
      out.push_back(old_text(record, "A"));
    } else if (n < 0) {
      out.push_back("error " + std::to_string(n));
      break;
    } else if (it.atEOF()) {
      break;
    } else {
      out.push_back("empty");
    }
  }
  // Asked after reading, because automatic detection settles on a form only once it has seen the
  // input.
  if (detected) *detected = it.getParseType();
  return out;
}

struct FormCase {
  const char* what;
  const char* text;
  int parse_type;
  std::vector<std::string> values;
  // The form the iterator reports afterwards; it stays JOVALIN_FILE_AUTO when the file holds
  // nothing to judge by.
  int detected;
};

// Detection needs more than the first character: "[" before "{" is a JSON list, while "{" before
// "[" is a new-syntax list. Comments and blank lines ahead of it are passed over. A record without
// attributes counts as a record and does not end the walk.
TEST(RecordFileReader, IteratorReadsEveryForm) {
  const std::vector<FormCase> cases = {
      {"auto: XML document",
       "<?xml version=\"1.0\"?>\n<!DOCTYPE jovalins SYSTEM \"jovalins.dtd\">\n"
       "<jovalins>\n<c>\n <a n=\"A\"><i>1</i></a>\n</c>\n<c>\n <a n=\"A\"><s>x</s></a>\n</c>\n"
       "</jovalins>\n",
       JOVALIN_FILE_AUTO,
       {"1", "\"x\""},
       JOVALIN_FILE_XML},
      {"auto: JSON list after comments",
       "# made by hand\n\n[\n{\"A\": 1},\n{\"A\": 2}\n]\n",
       JOVALIN_FILE_AUTO,
       {"1", "2"},
       JOVALIN_FILE_JSON},
      {"auto: new-syntax list",
       "{\n[A = 1],\n[A = 2; B = 3]\n}\n",
       JOVALIN_FILE_AUTO,
       {"1", "2"},
       JOVALIN_FILE_NEW},
      {"auto: long form from its first line",
       "A = 5\n\nA = 6\n",
       JOVALIN_FILE_AUTO,
       {"5", "6"},
       JOVALIN_FILE_LONG},
      {"json without a list",
       "{\"A\": 1}\n{\"A\": 2}\n",
       JOVALIN_FILE_JSON,
       {"1", "2"},
       JOVALIN_FILE_JSON},
      {"json list given its type",
       "[{\"A\": 1}, {\"A\": 2}]",
       JOVALIN_FILE_JSON,
       {"1", "2"},
       JOVALIN_FILE_JSON},
      {"new-syntax list given its type",
       "{[A = 1], [A = 2]}\n",
       JOVALIN_FILE_NEW,
       {"1", "2"},
       JOVALIN_FILE_NEW},
      {"a bad JSON record is an error",
       "[\n{\"A\": 1},\n{\"A\" 2}\n]\n",
       JOVALIN_FILE_AUTO,
       {"1", "error -1"},
       JOVALIN_FILE_JSON},
      {"records without attributes keep the form",
       "[\n{},\n{\"A\": 1},\n{}\n]\n",
       JOVALIN_FILE_AUTO,
       {"empty", "1", "empty"},
       JOVALIN_FILE_JSON},
      {"an XML record without attributes",
       "<?xml version=\"1.0\"?>\n<c></c>\n<c><a n=\"A\"><i>3</i></a></c>\n",
       JOVALIN_FILE_AUTO,
       {"empty", "3"},
       JOVALIN_FILE_XML},
      {"comments only", "# nothing\n\n", JOVALIN_FILE_AUTO, {}, JOVALIN_FILE_AUTO},
  };
  for (const FormCase& c : cases) {
    SCOPED_TRACE(c.what);
    // -2 is not expected by any case, so a value that was not filled in shows up.
    int detected = -2;
    EXPECT_EQ(read_all(c.text, c.parse_type, &detected), c.values);
    EXPECT_EQ(detected, c.detected);
  }
}

// Every record one reader gets from the file as it stands, read with the
// reader's own policy until the end of the file; "cut" marks an error.
std::vector<std::string> read_until_end(FILE* file, QuarloJovalinFileParseHelper& policy) {
  std::vector<std::string> out;
  // Bounds the walk, so a reader that neither advances nor reports the end cannot hang the test.
  for (int guard = 0; guard < 100; ++guard) {
    Jovalin record;
    bool eof = false;
    int error = 0;
    const int n = read_jovalin_from_file(file, record, eof, error, &policy);
    // An error is listed in addition to any attributes the same read returned. A list of whole
    // records therefore also proves that no error occurred.
    if (error != 0) out.push_back("error " + std::to_string(error));
    if (n > 0) out.push_back(recordtest::text_of(&record));
    if (eof || error != 0) break;
  }
  return out;
}

// A file cut at every byte of its last record, as a reader that follows a
// file being written sees it: every record it returns is one of the whole
// file's, the last one only once it is whole; after the rest is appended the
// same reader reads that record whole.
TEST(RecordFileReader, ARecordCutByTheEndOfTheFileIsNotReadUntilItIsWhole) {
  // The long number makes the check sharp: a cut inside 987654321 leaves a shorter number that
  // would parse without complaint.
  struct Case {
    const char* what;
    std::string head;  // the whole records before the last
    std::string last;
    // For XML the closing tag is enough and the newline after it is not needed. For the long form
    // the newline itself is what proves the value complete.
    const char* ending;  // the last record is whole once this is there
    int parse_type;
  } const cases[] = {
      {"XML", "<?xml version=\"1.0\"?>\n<jovalins>\n<c>\n <a n=\"A\"><i>1</i></a>\n</c>\n",
       "<c>\n <a n=\"A\"><i>987654321</i></a>\n <a n=\"B\"><s>text</s></a>\n</c>\n", "</c>",
       JOVALIN_FILE_AUTO},
      {"long form", "A = 1\nB = \"x\"\n\n", "A = 987654321\n", "\n", JOVALIN_FILE_LONG},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string whole = c.head + c.last;
    std::vector<std::string> records;
    {
      File file = file_of(whole);
      QuarloJovalinFileParseHelper policy("\n", c.parse_type);
      records = read_until_end(file.get(), policy);
      // Must stop the test on failure, because the iterator arithmetic below reaches up to two
      // records past the beginning.
      ASSERT_EQ(records.size(), 2u);
    }
    // Runs from nothing of the last record up to the full text, both ends included.
    for (size_t cut = c.head.size(); cut <= whole.size(); ++cut) {
      SCOPED_TRACE(cut);
      quarlo_test::TempDir dir;
      const std::string path = dir / "records";
      quarlo_test::write_file(path, whole.substr(0, cut));
      File file(std::fopen(path.c_str(), "r"));
      ASSERT_NE(file, nullptr);
      QuarloJovalinFileParseHelper policy("\n", c.parse_type);
      // For the long form the text is 29 bytes and its last newline sits at index 28, so the
      // record counts as whole only at cut 29. At cut 28 the complete number is there without its
      // newline, and it must still be held back.
      const bool last_whole = cut >= whole.rfind(c.ending) + strlen(c.ending);
      // Divides the expected records between the two passes: with a whole last record the first
      // pass gets both and the second none, otherwise each gets one.
      const auto split = records.begin() + (last_whole ? 2 : 1);
      EXPECT_EQ(read_until_end(file.get(), policy),
                std::vector<std::string>(records.begin(), split));
      // The writer finishes the file; the reader goes on where it stopped.
      quarlo_test::write_file(path, whole);
      // The stream remembers that it met the end of the file, and reads would go on reporting it
      // until the flag is cleared.
      std::clearerr(file.get());
      // Same stream and same policy: whatever the first pass saw of an unfinished record must come
      // out here complete, and a record already returned must not come again.
      EXPECT_EQ(read_until_end(file.get(), policy), std::vector<std::string>(split, records.end()));
    }
  }
}

TEST(RecordFileReader, ListOpenerWithoutRecordIsReadAsALongFormLine) {
  // Nothing is swallowed: the "[" line is the first (bad) long-form line, and
  // the character after it starts the next.
  quarlo_test::LogCapture log;
  log.clear();  // lines logged before any output was set up
  int detected = -2;
  // read_all stops at the first error, so the second record does not show here; the walk below
  // goes on past it.
  EXPECT_EQ(read_all("[\nA = 1\n\nA = 2\n", JOVALIN_FILE_AUTO, &detected),
            (std::vector<std::string>{"error -1"}));
  EXPECT_EQ(detected, JOVALIN_FILE_LONG);
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{"failed to create jovalin; bad expr = '[", "'"}));

  File file = file_of("{\nA = 1\n\nA = 2\n");
  JovalinFileIterator it;
  it.begin(file.get(), false, JOVALIN_FILE_AUTO);
  Jovalin record;
  // The error read drops "A = 1" along with the opener, as they belong to one record up to the
  // blank line. The next read then finds A = 2.
  EXPECT_EQ(it.next(record), -1);
  EXPECT_EQ(it.next(record), 1);
  EXPECT_EQ(old_text(record, "A"), "2");
}

TEST(RecordFileReader, IteratorEndIsStickyAndClosesWhenAsked) {
  // The first read ends at the end of the file: the stream is closed then
  // (a leak shows under ASan otherwise).
  for (const char* text : {"A = 1\n\nA = 2\n", "A = 1\n\nA = 2\n\n"}) {
    FILE* f = std::tmpfile();
    std::fputs(text, f);
    std::rewind(f);
    JovalinFileIterator it;
    // Passing true hands the stream over, so the test does not close it itself.
    it.begin(f, true, JOVALIN_FILE_LONG);
    Jovalin record;
    EXPECT_EQ(it.next(record), 1);
    EXPECT_FALSE(it.atEOF());
    EXPECT_EQ(it.next(record), 1);
    EXPECT_EQ(old_text(record, "A"), "2");
    // The end is reported by a read that finds nothing, not by the one that returns the last
    // record. This holds with and without a blank line after that record.
    EXPECT_EQ(it.next(record), 0);
    EXPECT_TRUE(it.atEOF());
    // The stream is already closed, so the iterator has to answer from its own state and not touch
    // it again.
    EXPECT_EQ(it.next(record), 0);
    // The record still held A = 2 from the earlier read; a read without merge empties it even at
    // the end.
    EXPECT_EQ(record.size(), 0u);
  }
  Jovalin record;

  // Without begin() there is no stream to read: the type is -1 and next() is an error, not an end.
  JovalinFileIterator unbegun;
  EXPECT_EQ(unbegun.getParseType(), -1);
  EXPECT_EQ(unbegun.next(record), -1);
}

TEST(RecordFileReader, IteratorUsesTheCallersPolicy) {
  File file = file_of("A = 1\n%%\nA = 2\n");
  QuarloJovalinFileParseHelper policy("%%", JOVALIN_FILE_LONG);
  JovalinFileIterator it;
  // This overload takes a policy instead of a form, which is how the iterator learns of the "%%"
  // delimiter.
  it.begin(file.get(), false, policy);
  Jovalin record;
  EXPECT_EQ(it.next(record), 1);
  // merge keeps what the record held
  record.InsertInt("Kept", 1);
  // The result counts the attributes read this time, so it is 1 although the record now also holds
  // Kept.
  EXPECT_EQ(it.next(record, true), 1);
  EXPECT_TRUE(record.LookupOwnExpr("Kept"));
  EXPECT_EQ(it.getParseType(), JOVALIN_FILE_LONG);
}

TEST(RecordFileReader, FailedReadIsAnErrorNotAnEnd) {
  // Reading a directory fails with EISDIR: never a clean end, never a hang.
  FILE* dir = std::fopen("/", "r");
  // Opening a directory for reading succeeds here; it is the first read that fails.
  ASSERT_NE(dir, nullptr);
  File holder(dir);
  Jovalin record;
  bool eof = true;
  int error = 0;
  EXPECT_EQ(read_jovalin_from_file(dir, record, eof, error, nullptr), 0);
  EXPECT_FALSE(eof);
  EXPECT_EQ(error, EISDIR);

  JovalinFileIterator it;
  it.begin(dir, false, JOVALIN_FILE_LONG);
  // The iterator folds the error code into its result as a negative number, which cannot be
  // mistaken for an attribute count.
  EXPECT_EQ(it.next(record), -EISDIR);
  // A null result alone does not tell a failed read from the end of the file.
  EXPECT_EQ(it.nextMatching(nullptr), nullptr);
}

TEST(RecordFileReader, NextMatchingSkipsRecordsThatFail) {
  // Against "A >= 2" the first record is passed over and the second returned. The bad record then
  // stops the walk, so A = 3 and A = 4 are not reached.
  const std::string text = "A = 1\n\nA = 2\nB = 1\n\nbad\n\nA = 3\n\n\nA = 4\n";
  auto constraint = recordtest::expr_of("A >= 2");
  {
    File file = file_of(text);
    JovalinFileIterator it;
    it.begin(file.get(), false, JOVALIN_FILE_LONG);
    std::vector<std::string> got;
    // The bad record is an error and ends the walk.
    while (Jovalin* r = it.nextMatching(constraint.get())) {
      got.push_back(old_text(*r, "A"));
      // Records handed out by nextMatching belong to the caller.
      delete r;
    }
    EXPECT_EQ(got, (std::vector<std::string>{"2"}));
    // Null ended the loop above; getError() shows that the cause was the bad record and not the
    // end of the file.
    EXPECT_EQ(it.getError(), -1);
  }
  {
    // A constraint true nowhere: null, and the iterator is at the end.
    File file = file_of("A = 1\n\nA = 0\n");
    JovalinFileIterator it;
    it.begin(file.get(), false, JOVALIN_FILE_LONG);
    auto never = recordtest::expr_of("A > 5");
    // Both records are read and turned down within this one call, which is why the iterator is at
    // the end afterwards.
    EXPECT_EQ(it.nextMatching(never.get()), nullptr);
    EXPECT_TRUE(it.atEOF());
    EXPECT_EQ(it.nextMatching(nullptr), nullptr);
  }
  {
    // A constraint without a truth value (undefined) matches nothing.
    File file = file_of("A = 1\n\nA = 2\n");
    JovalinFileIterator it;
    it.begin(file.get(), false, JOVALIN_FILE_LONG);
    // No record has this attribute, so the constraint is undefined rather than false; both have to
    // be treated as no match.
    auto undefined = recordtest::expr_of("Missing");
    EXPECT_EQ(it.nextMatching(undefined.get()), nullptr);
  }
  {
    // Empty records between blank lines are passed over.
    File file = file_of("\n\nA = 7\n");
    JovalinFileIterator it;
    it.begin(file.get(), false, JOVALIN_FILE_LONG);
    // A null constraint accepts any record that has attributes. The returned pointer is owned
    // here.
    std::unique_ptr<Jovalin> r(it.nextMatching(nullptr));
    ASSERT_TRUE(r);
    EXPECT_EQ(old_text(*r, "A"), "7");
  }
}

// ---- line helpers ---------------------------------------------------------------

TEST(RecordFileReader, TextLines) {
  Jovalin record;
  record.InsertInt("Old", 1);
  // The record is emptied first: Old is gone and just A and B remain. Blank lines are skipped and
  // do not end anything.
  EXPECT_TRUE(parse_jovalin_text_lines("A = 1\n\nB = \"b\"\n\n  \n", record));
  EXPECT_EQ(record.size(), 2u);
  EXPECT_EQ(old_text(record, "B"), "\"b\"");

  quarlo_test::LogCapture log;
  log.clear();  // lines logged before any output was set up
  // Parsing stops at the bad line: A was already inserted and stays, C is not reached. Unlike the
  // file reader's message, the logged text carries no newline.
  EXPECT_FALSE(parse_jovalin_text_lines("A = 1\nno equals here\nC = 3", record));
  EXPECT_EQ(record.size(), 1u);
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{"Failed to parse Jovalin expression: 'no equals here'"}));

  // Empty text is a success that leaves an empty record.
  EXPECT_TRUE(parse_jovalin_text_lines("", record));
  EXPECT_EQ(record.size(), 0u);
  EXPECT_TRUE(parse_jovalin_text_lines("Last = 5", record));
  EXPECT_EQ(old_text(record, "Last"), "5");
}

TEST(RecordFileReader, SplitAssignment) {
  // A null name or value means that the case does not check that output.
  struct Case {
    const char* text;
    bool ok;
    const char* name;
    const char* value;
  };
  // The first "=" splits the text, so "A = b = c" gives the value "b = c". Whitespace of several
  // kinds is cut before the name, but a tab after it stays. "= 3" fails and yet still fills in
  // both outputs.
  const std::vector<Case> cases = {
      {"  Name  = 3", true, "Name", "3"},
      {"\t\nName=3", true, "Name", "3"},
      {"Name\t = x", true, "Name\t", "x"},  // only spaces are cut
      {"= 3", false, "", "3"},
      {"no equals", false, nullptr, nullptr},
      {"A = b = c", true, "A", "b = c"},
      {"9bad!name = 1", true, "9bad!name", "1"},  // characters are not checked
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // A leftover value, so that the "= 3" case proves the name was really emptied.
    std::string name = "previous";
    const char* value = nullptr;
    EXPECT_EQ(split_attr_assignment(c.text, name, &value), c.ok);
    if (c.name) {
      EXPECT_EQ(name, c.name);
    }
    if (c.value) {
      EXPECT_STREQ(value, c.value);
    }
  }
  std::string name;
  EXPECT_FALSE(split_attr_assignment(nullptr, name, nullptr));
}

TEST(RecordFileReader, InsertLineWithAndWithoutCache) {
  // Runs the same lines with and without the cache, because the setting must not change what is
  // accepted or stored.
  for (bool cache : {true, false}) {
    Jovalin record;
    // The value ends where a complete expression ends; the words after 1 + 2 are dropped without
    // an error.
    EXPECT_TRUE(insert_attr_line(record, "A = 1 + 2 ignored rest\n", cache));
    EXPECT_EQ(old_text(record, "A"), "1 + 2");
    EXPECT_TRUE(insert_attr_line(record, "S = \"a\\b\"\n", cache));  // old syntax: no escapes
    EXPECT_FALSE(insert_attr_line(record, "= 1\n", cache));
    EXPECT_FALSE(insert_attr_line(record, "B = \n", cache));
    EXPECT_FALSE(insert_attr_line(record, "no assignment\n", cache));
    // A and S remain: the three refused lines added nothing.
    EXPECT_EQ(record.size(), 2u);
  }
}

// A name starts with a letter or an underscore and may go on with digits. Empty and null names are
// refused, and so is a byte outside ASCII. For line breaks, null counts as text without any.
TEST(RecordFileReader, NameCharsLineBreaksAndKeywords) {
  EXPECT_TRUE(check_attr_name_chars("_a1"));
  EXPECT_TRUE(check_attr_name_chars("Name"));
  EXPECT_FALSE(check_attr_name_chars("1a"));
  EXPECT_FALSE(check_attr_name_chars("a-b"));
  EXPECT_FALSE(check_attr_name_chars(""));
  EXPECT_FALSE(check_attr_name_chars(nullptr));
  EXPECT_FALSE(check_attr_name_chars("a\xe9"));

  EXPECT_TRUE(text_has_no_line_breaks("plain"));
  EXPECT_TRUE(text_has_no_line_breaks(nullptr));
  EXPECT_FALSE(text_has_no_line_breaks("a\nb"));
  EXPECT_FALSE(text_has_no_line_breaks("a\r"));

  const std::vector<std::pair<const char*, int>> keywords = {
      {"long", 0},  {"xml", 1}, {"json", 2},   {"new", 3},   {"auto", 4},
      {"JSON", -7}, {"", -7},   {nullptr, -7}, {"long ", -7}};
  for (const auto& [text, want] : keywords) {
    // The second argument is what comes back for an unknown keyword, and -7 lies outside the real
    // results 0 to 4. The comparison is exact: "JSON" and "long " with a trailing blank are both
    // unknown.
    EXPECT_EQ(parse_jovalin_format_keyword(text, -7), want) << (text ? text : "null");
  }
}

// Three kinds of delimiter: a newline matches any line made up of whitespace, an empty one matches
// nothing, and other text must stand at the very start of the line but may be followed by more.
TEST(RecordFileReader, DelimiterRules) {
  QuarloJovalinFileParseHelper blank("\n", 0);
  EXPECT_TRUE(blank.lineIsDelimiter("\n"));
  EXPECT_TRUE(blank.lineIsDelimiter(" \t\r\n"));
  EXPECT_FALSE(blank.lineIsDelimiter(" x\n"));
  // Empty text is a prefix of any line, so a plain prefix test would end a record at each line;
  // the empty delimiter needs its own rule.
  QuarloJovalinFileParseHelper none("", 0);
  EXPECT_FALSE(none.lineIsDelimiter("anything\n"));
  EXPECT_FALSE(none.lineIsDelimiter(""));
  QuarloJovalinFileParseHelper text("***", 0);
  EXPECT_TRUE(text.lineIsDelimiter("***\n"));
  EXPECT_TRUE(text.lineIsDelimiter("*** more"));
  EXPECT_FALSE(text.lineIsDelimiter("**\n"));
  EXPECT_FALSE(text.lineIsDelimiter(" ***\n"));
}

}  // namespace
}  // namespace quarlo
