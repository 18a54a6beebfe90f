// Writing record files: the framing of each form, private attributes, write
// failures, and records written in every form read back by the reader.
#include "quarlo_utils/records/text/compat_jovalin_file_writer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "jovalin/expressions/unparse.h"
#include "jovalin/text_forms/json_unparse.h"
#include "jovalin/text_forms/xml_unparse.h"
#include "quarlo_utils/records/expressions/compat_jovalin_util.h"
#include "quarlo_utils/records/matching/compat_jovalin_match.h"
#include "quarlo_utils/records/text/compat_jovalin_file_reader.h"
#include "quarlo_utils/strings/string_list.h"
#include "tests/support/log_capture.h"
#include "tests/support/record_text.h"

namespace quarlo {
namespace {

using jovalin::Jovalin;
using recordtest::record_of;

std::string json_of(const Jovalin& r) {
  std::string out;
  jovalin::JovalinJsonUnParser().Unparse(out, &r);
  return out;
}

TEST(RecordFileWriter, JsonListFraming) {
  auto first = record_of("[A = 1]");
  auto empty = record_of("[]");
  auto second = record_of("[B = \"two\"]");
  JovalinFileWriter writer(JOVALIN_FILE_JSON);
  std::string out;
  EXPECT_TRUE(writer.appendRecord(*first, out));
  // A record without attributes changes nothing: no separator, no count.
  EXPECT_FALSE(writer.appendRecord(*empty, out));
  EXPECT_EQ(writer.recordCount(), 1);
  EXPECT_TRUE(writer.appendRecord(*second, out));
  EXPECT_TRUE(writer.appendFooter(out));
  EXPECT_EQ(out, "[\n" + json_of(*first) + "\n,\n" + json_of(*second) + "\n]\n");
}

TEST(RecordFileWriter, NewSyntaxAndLongFraming) {
  auto first = record_of("[A = 1]");
  auto second = record_of("[B = 2; C = x + 1]");
  {
    JovalinFileWriter writer(JOVALIN_FILE_NEW);
    std::string out;
    EXPECT_TRUE(writer.appendRecord(*first, out));
    EXPECT_TRUE(writer.appendRecord(*second, out, nullptr, true));
    EXPECT_TRUE(writer.appendFooter(out));
    std::string a, b;
    jovalin::JovalinUnParser().Unparse(a, first.get());
    jovalin::JovalinUnParser().Unparse(b, second.get());
    EXPECT_EQ(out, "{\n" + a + "\n,\n" + b + "\n}\n");
  }
  {
    // Format 4 still in force at the first record means long; the long form
    // has no closing text.
    JovalinFileWriter writer(JOVALIN_FILE_AUTO);
    std::string out;
    EXPECT_TRUE(writer.appendRecord(*first, out));
    EXPECT_EQ(writer.getFormat(), JOVALIN_FILE_LONG);
    EXPECT_TRUE(writer.appendRecord(*second, out));
    EXPECT_FALSE(writer.appendFooter(out));
    EXPECT_EQ(out, "A = 1\n\nB = 2\nC = x + 1\n\n");
  }
  {
    JovalinFileWriter writer(JOVALIN_FILE_JSON);
    std::string out;
    EXPECT_FALSE(writer.appendFooter(out));
    EXPECT_EQ(out, "");
  }
}

TEST(RecordFileWriter, XmlFooterOnlyWhenAskedForAnEmptyDocument) {
  std::string header, footer;
  append_xml_list_header(header);
  append_xml_list_footer(footer);
  {
    JovalinFileWriter writer(JOVALIN_FILE_XML);
    std::string out;
    EXPECT_FALSE(writer.appendFooter(out, false));
    EXPECT_EQ(out, "");
    EXPECT_TRUE(writer.appendFooter(out, true));
    EXPECT_EQ(out, header + footer);
  }
  {
    auto r = record_of("[A = 1]");
    JovalinFileWriter writer(JOVALIN_FILE_XML);
    std::string out;
    EXPECT_TRUE(writer.appendRecord(*r, out));
    EXPECT_TRUE(writer.appendRecord(*r, out));
    EXPECT_TRUE(writer.appendFooter(out, false));
    std::string body;
    jovalin::JovalinXMLUnParser unparser;
    unparser.SetCompact(false);
    jovalin::NameSet names{"A"};
    unparser.UnparseSelected(body, r.get(), names);
    EXPECT_EQ(out, header + body + body + footer);
  }
}

TEST(RecordFileWriter, FormatIsFixedByTheFirstRecord) {
  JovalinFileWriter writer(JOVALIN_FILE_JSON);
  EXPECT_EQ(writer.setFormat(JOVALIN_FILE_NEW), JOVALIN_FILE_NEW);
  auto r = record_of("[A = 1]");
  std::string out;
  EXPECT_TRUE(writer.appendRecord(*r, out));
  EXPECT_EQ(writer.setFormat(JOVALIN_FILE_XML), JOVALIN_FILE_NEW);
  EXPECT_EQ(out.substr(0, 2), "{\n");

  QuarloJovalinFileParseHelper policy("\n", JOVALIN_FILE_JSON);
  JovalinFileWriter adopting(JOVALIN_FILE_AUTO);
  EXPECT_EQ(adopting.autoSetFormat(policy), JOVALIN_FILE_JSON);
  JovalinFileWriter fixed(JOVALIN_FILE_XML);
  EXPECT_EQ(fixed.autoSetFormat(policy), JOVALIN_FILE_XML);
}

// Private attributes: never in the long form nor where names are chosen;
// the whole-record path of the XML, JSON and new forms writes them.
TEST(RecordFileWriter, PrivateAttributes) {
  auto r = record_of("[A = 1; ClaimId = \"secret-claim\"]");
  auto only_private = record_of("[ClaimId = \"secret-claim\"; TransferKey = \"k\"]");
  StringList whitelist("A,ClaimId");
  for (int format : {JOVALIN_FILE_LONG, JOVALIN_FILE_XML, JOVALIN_FILE_JSON, JOVALIN_FILE_NEW}) {
    SCOPED_TRACE(format);
    struct Path {
      const StringList* whitelist;
      bool hash_order;
      bool shows_private;
    };
    const bool whole = format != JOVALIN_FILE_LONG;
    for (const Path& p : std::vector<Path>{{nullptr, false, false},
                                           {&whitelist, false, false},
                                           {&whitelist, true, false},
                                           {nullptr, true, whole}}) {
      JovalinFileWriter writer(format);
      std::string out;
      EXPECT_TRUE(writer.appendRecord(*r, out, p.whitelist, p.hash_order));
      EXPECT_EQ(out.find("secret-claim") != std::string::npos, p.shows_private) << out;
    }
  }
  JovalinFileWriter writer(JOVALIN_FILE_LONG);
  std::string out;
  EXPECT_FALSE(writer.appendRecord(*only_private, out));
  EXPECT_FALSE(writer.appendRecord(*only_private, out, nullptr, true));
  EXPECT_EQ(out, "");
  EXPECT_EQ(writer.recordCount(), 0);
}

TEST(RecordFileWriter, FailedWriteIsReported) {
  FILE* full = std::fopen("/dev/full", "w");
  ASSERT_NE(full, nullptr);
  std::setvbuf(full, nullptr, _IONBF, 0);
  auto r = record_of("[A = 1]");
  JovalinFileWriter writer(JOVALIN_FILE_JSON);
  EXPECT_FALSE(writer.writeRecord(*r, full));
  EXPECT_LT(writer.writeFooter(full), 0);
  std::fclose(full);

  JovalinFileWriter nothing(JOVALIN_FILE_JSON);
  FILE* sink = std::tmpfile();
  EXPECT_EQ(nothing.writeFooter(sink), 0);
  EXPECT_TRUE(nothing.writeRecord(*r, sink));
  EXPECT_EQ(nothing.writeFooter(sink), 1);
  std::fclose(sink);
}

// What a stream receives is byte for byte the text appendRecord makes, in
// every form, also when a string value holds a NUL byte.
TEST(RecordFileWriter, StreamGetsEveryByteOfTheText) {
  Jovalin record;
  record.InsertString("Text", std::string("before\0after", 12));
  record.InsertInt64("Tail", 7);
  for (int form : {JOVALIN_FILE_LONG, JOVALIN_FILE_XML, JOVALIN_FILE_JSON, JOVALIN_FILE_NEW}) {
    SCOPED_TRACE(form);
    JovalinFileWriter in_memory(form);
    std::string expected;
    ASSERT_TRUE(in_memory.appendRecord(record, expected));
    in_memory.appendFooter(expected);

    FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    JovalinFileWriter to_stream(form);
    EXPECT_TRUE(to_stream.writeRecord(record, file));
    EXPECT_GE(to_stream.writeFooter(file), 0);
    std::rewind(file);
    std::string written;
    char chunk[256];
    for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, file)) > 0;) written.append(chunk, n);
    std::fclose(file);
    EXPECT_EQ(written, expected);
  }
}

// ---- round trip ------------------------------------------------------------------

// Records with every kind of value. Reals are multiples of 1/8 with few
// digits, so every text form carries them exactly.
std::vector<std::unique_ptr<Jovalin>> varied_records(int n) {
  std::vector<std::unique_ptr<Jovalin>> out;
  for (int i = 0; i < n; ++i) {
    auto r = std::make_unique<Jovalin>();
    r->InsertInt64("Int", (i % 2 ? -1 : 1) * (int64_t{1} << (i % 62)));
    r->InsertReal("Real", (i - 150) * 0.125 + 1e6 * (i % 3));
    r->PutBool("Flag", i % 2 == 0);
    r->InsertString("Name", "job " + std::to_string(i) + " <&> 'q' ;,={}[]");
    r->InsertExprText("Undef", "undefined");
    r->InsertExprText("Err", "error");
    r->InsertExprText("List", "{ 1, \"two\", 3.5, { false } }");
    r->InsertExprText("Nested", "[ X = " + std::to_string(i) + "; Y = \"y\" ]");
    r->InsertExprText("Requirements", "TARGET.Memory >= Int && Flag =?= true");
    r->InsertExprText("Call", "strcat(Name, \"x\", " + std::to_string(i) + ")");
    if (i % 5 == 0) r->InsertExprText("Cond", "Int > 0 ? \"pos\" : \"neg\"");
    out.push_back(std::move(r));
  }
  return out;
}

TEST(RecordFileRoundTrip, EveryFormReadsBackInAutoMode) {
  const auto records = varied_records(300);
  for (int format : {JOVALIN_FILE_LONG, JOVALIN_FILE_XML, JOVALIN_FILE_JSON, JOVALIN_FILE_NEW}) {
    for (bool hash_order : {false, true}) {
      SCOPED_TRACE("format " + std::to_string(format) + (hash_order ? " whole" : " by names"));
      FILE* file = std::tmpfile();
      ASSERT_NE(file, nullptr);
      JovalinFileWriter writer(format);
      for (const auto& r : records) ASSERT_TRUE(writer.writeRecord(*r, file, nullptr, hash_order));
      writer.writeFooter(file);
      std::rewind(file);

      JovalinFileIterator it;
      it.begin(file, true, JOVALIN_FILE_AUTO);
      size_t read = 0;
      for (;;) {
        Jovalin back;
        const int n = it.next(back);
        if (n <= 0) {
          EXPECT_EQ(n, 0);
          EXPECT_TRUE(it.atEOF());
          break;
        }
        ASSERT_LT(read, records.size());
        const Jovalin& written = *records[read];
        EXPECT_EQ(back.size(), written.size());
        EXPECT_TRUE(JovalinsAreSame(&back, &written, nullptr, false)) << "record " << read;
        EXPECT_TRUE(JovalinsAreSame(&written, &back, nullptr, false)) << "record " << read;
        ++read;
      }
      EXPECT_EQ(read, records.size());
      EXPECT_EQ(it.getParseType(), format);
    }
  }
}

// The long form writes a name bare and its reader takes "#B = 1" for a
// comment: a record that held "#B" lost it on one write and read, and
// nothing said so. A name that is not an attribute name is now refused on
// both sides, each time with a message; whatever the writer writes reads
// back whole.
TEST(RecordFileRoundTrip, LongFormNamesReadBackOrAreRefused) {
  struct NameCase {
    const char* what;
    std::string name;  // held by a record to write
    std::string line;  // the line of a stored file that names it
    bool is_name;
    const char* shown;  // as the messages show the name
  };
  const std::vector<NameCase> cases = {
      {"a plain name", "Name", "Name = 2", true, ""},
      {"underscore and digits", "_a1_2", "  _a1_2   = 2", true, ""},
      // A '#' line is a comment; after a carriage return, which the line's
      // split skips as white space, it was taken for the name "#B".
      {"a comment character first", "#B", "\r#B= 2", false, "#B"},
      {"a blank and a byte above ASCII", "C \xe9", "C \xe9= 2", false, "C \xe9"},
      {"a digit first", "1a", "1a = 2", false, "1a"},
      {"a dash", "a-b", "a-b = 2", false, "a-b"},
      {"a dot", "a.b", "a.b = 2", false, "a.b"},
      {"a tab at its end", "A\t", "A\t = 2", false, "A?"},
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.what);
    quarlo_test::LogCapture log;
    Jovalin record;
    ASSERT_TRUE(record.InsertInt("Before", 1));
    ASSERT_TRUE(record.InsertInt(c.name, 2));
    for (bool hash_order : {false, true}) {
      JovalinFileWriter writer(JOVALIN_FILE_LONG);
      std::string out = "kept";
      EXPECT_EQ(writer.appendRecord(record, out, nullptr, hash_order), c.is_name);
      if (!c.is_name) {
        EXPECT_EQ(out, "kept");
        EXPECT_EQ(log.count_containing("Not writing a record in the long form: '" +
                                       std::string(c.shown) + "' is not an attribute name"),
                  hash_order ? 2 : 1);
        continue;
      }
      FILE* file = std::tmpfile();
      ASSERT_NE(file, nullptr);
      std::fputs(out.c_str() + 4, file);
      std::rewind(file);
      JovalinFileIterator it;
      it.begin(file, true, JOVALIN_FILE_AUTO);
      Jovalin back;
      EXPECT_EQ(it.next(back), 2);
      EXPECT_TRUE(JovalinsAreSame(&back, &record, nullptr, false));
    }

    // The same name on a line of a stored file: a bad line, reported with
    // the file's name and its line number; the next record is read.
    FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    const std::string text = "# stored\nBefore = 1\n" + c.line + "\nAfter = 3\n\nNext = 4\n";
    std::fwrite(text.data(), 1, text.size(), file);
    std::rewind(file);
    QuarloJovalinFileParseHelper policy("\n", JOVALIN_FILE_LONG);
    policy.setSourceName("/var/lib/records");
    Jovalin first;
    bool eof = false;
    int error = 0;
    const int refused = log.count_containing("/var/lib/records, line 3: '" + std::string(c.shown) +
                                             "' is not an attribute name");
    EXPECT_EQ(read_jovalin_from_file(file, first, eof, error, &policy), c.is_name ? 3 : 1);
    EXPECT_EQ(error, c.is_name ? 0 : -1);
    EXPECT_EQ(log.count_containing("/var/lib/records, line 3: '" + std::string(c.shown) +
                                   "' is not an attribute name"),
              refused + (c.is_name ? 0 : 1));
    Jovalin next;
    EXPECT_EQ(read_jovalin_from_file(file, next, eof, error, &policy), 1);
    EXPECT_TRUE(next.LookupOwnExpr("Next"));
    std::fclose(file);
  }
}

}  // namespace
}  // namespace quarlo
