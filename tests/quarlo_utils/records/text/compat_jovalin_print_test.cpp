// Printing records as sorted "name = value" lines, with private attributes
// and chained parents.
#include "quarlo_utils/records/text/compat_jovalin_print.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include <memory>

#include "jovalin/text_forms/json_parse.h"
#include "jovalin/text_forms/xml_parse.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/strings/string_list.h"
#include "tests/support/log_test_helpers.h"

namespace quarlo {
namespace {

// Starts from an empty buffer, so the result is exactly what the public printer wrote. The null
// list means no selection by name.
std::string public_lines(const jovalin::Jovalin& record) {
  MyString out;
  EXPECT_TRUE(print_jovalin_public(out, record, nullptr));
  return out.c_str();
}

// Same as above with private attributes shown; running both helpers on one record tells what the
// public form holds back.
std::string all_lines(const jovalin::Jovalin& record) {
  MyString out;
  EXPECT_TRUE(print_jovalin_all(out, record, nullptr));
  return out.c_str();
}

TEST(RecordPrinting, EmptyRecordPrintsNothing) {
  jovalin::Jovalin empty;
  MyString out("kept\n");
  EXPECT_TRUE(print_jovalin_public(out, empty, nullptr));
  EXPECT_EQ(std::string(out.c_str()), "kept\n");

  // open_memstream allocates the buffer and brings text and size up to date on a flush or close,
  // so size is read only after fclose. The buffer belongs to the caller and is freed even when
  // nothing was written to it.
  char* text = nullptr;
  size_t size = 0;
  FILE* fp = open_memstream(&text, &size);
  EXPECT_TRUE(write_jovalin_lines(fp, empty, true, nullptr));
  fclose(fp);
  EXPECT_EQ(size, 0u);
  free(text);
}

TEST(RecordPrinting, LinesAreSortedByteByByte) {
  jovalin::Jovalin record;
  // Inserted out of order, so the expected text cannot come from insertion order. B precedes B_
  // because it is a prefix of it, and B_ precedes C because the first differing byte decides.
  record.InsertString("a", "lower");
  record.InsertLong("C", 1);
  record.InsertLong("B", 2);
  record.InsertLong("B_", 3);
  record.PutBool("Z", true);
  MyString out("first\n");
  print_jovalin_all(out, record, nullptr);
  // Upper case before '_' before lower case; appended after what was there.
  EXPECT_EQ(std::string(out.c_str()), "first\nB = 2\nB_ = 3\nC = 1\nZ = true\na = \"lower\"\n");

  // The std::string variant appends too: the leading x stays, and the rest must match the MyString
  // output.
  std::string text = "x";
  print_jovalin_all_to_string(text, record, nullptr);
  EXPECT_EQ(text, "x" + all_lines(record));
}

TEST(RecordPrinting, PrivateAttributesAreHiddenWhateverTheirCase) {
  for (const char* name : {"Capability", "ChildClaimIds", "ClaimId", "claimid", "CLAIMIDLIST",
                           "ClaimIds", "PairedClaimId", "TransferKey"}) {
    EXPECT_TRUE(is_private_attr_name(name)) << name;
  }
  // The whole name has to match: ClaimI is one letter short of a private name and ClaimIdsX one
  // letter too long, so both are public, as is the empty name.
  for (const char* name : {"ClaimI", "ClaimIdsX", "MyType", "", "Transfer_Key"}) {
    EXPECT_FALSE(is_private_attr_name(name)) << name;
  }

  // The attribute is stored in lower case, so leaving it out of the public text needs the
  // case-blind name test and not a comparison of spellings.
  jovalin::Jovalin record;
  record.InsertString("MyType", "Machine");
  record.InsertString("claimid", "<1.2.3.4:5>#6");
  EXPECT_EQ(public_lines(record), "MyType = \"Machine\"\n");
  EXPECT_EQ(all_lines(record), "MyType = \"Machine\"\nclaimid = \"<1.2.3.4:5>#6\"\n");

  std::string text;
  print_jovalin_public_to_string(text, record, nullptr);
  EXPECT_EQ(text, "MyType = \"Machine\"\n");
}

TEST(RecordPrinting, ChainedParentIsPrintedWithTheRecord) {
  // Locals are destroyed in reverse order, so declaring the parent first keeps it alive for as
  // long as the record chained to it.
  jovalin::Jovalin parent;
  parent.InsertString("Owner", "alice");
  parent.InsertLong("Foo", 1);
  parent.InsertString("ClaimId", "parent secret");
  jovalin::Jovalin record;
  record.InsertLong("FOO", 2);
  record.InsertString("ClaimId", "own secret");
  record.SetChainParent(&parent);

  // The record's FOO hides the parent's Foo; the record's private ClaimId
  // hides the parent's value too.
  EXPECT_EQ(public_lines(record), "FOO = 2\nOwner = \"alice\"\n");
  EXPECT_EQ(all_lines(record), "ClaimId = \"own secret\"\nFOO = 2\nOwner = \"alice\"\n");

  // Owner is defined only in the parent, so the single-line form looks up the chain as well. The
  // line has no newline at its end, is released with free, and is null when the name is found
  // nowhere.
  char* line = format_attr_line_alloc(record, "Owner");
  ASSERT_NE(line, nullptr);
  EXPECT_STREQ(line, "Owner = \"alice\"");
  free(line);
  EXPECT_EQ(format_attr_line_alloc(record, "Missing"), nullptr);
}

TEST(RecordPrinting, NameSetsAndPrefixedLinesIgnoreCase) {
  jovalin::Jovalin parent;
  parent.InsertLong("b", 1);
  parent.InsertLong("Shared", 1);
  jovalin::Jovalin record;
  record.InsertLong("C", 3);
  record.InsertLong("a", 2);
  record.InsertLong("SHARED", 4);
  record.InsertString("TransferKey", "k");
  record.SetChainParent(&parent);

  jovalin::NameSet names;
  // The first flag leaves out private names and the last one leaves out the parent. With both
  // true, TransferKey and b are missing; with both false they appear, while Shared is still
  // covered by the record's own SHARED.
  collect_printable_attr_names(names, record, true, nullptr, true);
  EXPECT_EQ(names, (jovalin::NameSet{"a", "C", "SHARED"}));
  names.clear();
  collect_printable_attr_names(names, record, false, nullptr, false);
  EXPECT_EQ(names, (jovalin::NameSet{"a", "b", "C", "SHARED", "TransferKey"}));

  std::string out;
  // Lines here are ordered without regard to case, a, b, C, SHARED, whereas print_jovalin_all
  // would put C and SHARED before a. The true flag hides TransferKey, and the parent's b is
  // included.
  EXPECT_STREQ(format_jovalin_lines_prefixed(out, record, "+", nullptr, true),
               "+a = 2\n+b = 1\n+C = 3\n+SHARED = 4\n");

  // A name the record lacks is skipped.
  std::string selected;
  // Only the parent defines b, so a selected name is looked up through the chain too.
  format_selected_attr_lines(selected, record, jovalin::NameSet{"Nowhere", "b"}, nullptr);
  EXPECT_EQ(selected, "b = 1\n");
  // The set's spelling names the line; the lookup ignores case.
  MyString printed;
  print_selected_attr_lines(printed, record, jovalin::NameSet{"c"});
  EXPECT_EQ(std::string(printed.c_str()), "c = 3\n");
}

// With no attributes there is no line to carry the prefix, so it is not written, yet the newline
// is still appended. That differs from print_jovalin_public, which adds nothing for an empty
// record. A null prefix is accepted.
TEST(RecordPrinting, PrefixedFormOfAnEmptyRecordIsALoneNewline) {
  jovalin::Jovalin empty;
  std::string out;
  EXPECT_STREQ(format_jovalin_lines_prefixed(out, empty, "x: ", nullptr, false), "\n");
  std::string ends_open = "partial";
  format_jovalin_lines_prefixed(ends_open, empty, nullptr, nullptr, false);
  EXPECT_EQ(ends_open, "partial\n");
}

}  // namespace
}  // namespace quarlo

#include "quarlo_utils/strings/string_list.h"

namespace quarlo {
namespace {

TEST(RecordPrinting, AttributeListSelectsNamesIgnoringCase) {
  jovalin::Jovalin parent;
  parent.InsertString("Owner", "alice");
  parent.InsertLong("Rank", 5);
  jovalin::Jovalin record;
  record.InsertString("MyType", "Machine");
  record.InsertLong("Memory", 1024);
  record.InsertString("ClaimId", "secret");
  record.SetChainParent(&parent);

  struct Case {
    const char* list;
    bool hide_private;
    const char* lines;
  };
  // The list only narrows the output. Lines keep the record's own spelling, names found nowhere
  // are skipped, and a listed private name still stays out while hide_private is set.
  const Case cases[] = {
      {"", true, ""},  // an empty list admits nothing
      {"mytype", true, "MyType = \"Machine\"\n"},
      {"OWNER, memory, Absent", true, "Memory = 1024\nOwner = \"alice\"\n"},
      {"claimid", true, ""},
      {"claimid", false, "ClaimId = \"secret\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    // Both blank and comma separate names, so "OWNER, memory, Absent" yields three names without
    // stray blanks.
    StringList list(c.list, " ,");
    MyString out;
    print_jovalin_lines(out, record, c.hide_private, &list);
    EXPECT_EQ(std::string(out.c_str()), c.lines);
  }

  StringList list("rank, mytype", " ,");
  jovalin::NameSet names;
  // The collector applies the same list. Rank comes from the parent, which the last argument,
  // false, lets in; Memory and Owner are dropped because they are not listed.
  collect_printable_attr_names(names, record, true, &list, false);
  EXPECT_EQ(names, (jovalin::NameSet{"MyType", "Rank"}));
}

TEST(RecordPrinting, LoggedRecordIsBareLinesInTheCategoriesTheLogTakes) {
  quarlo_test::TempDir dir;
  DebugOutputConfig row;
  row.path = dir / "log";
  // A category is taken when the bit at its number is set, so this output accepts D_ALWAYS and
  // D_ERROR, and the cases with other categories must leave the file empty.
  row.categories = (1u << D_ALWAYS) | (1u << D_ERROR);  // no verbose categories
  dprintf_install_outputs(&row, 1);

  jovalin::Jovalin record;
  record.InsertString("MyType", "Job");
  record.InsertString("ClaimId", "secret");
  record.InsertLong("Cpus", 2);
  struct Case {
    uint32_t flags;
    bool public_only;
    const char* logged;
  } cases[] = {
      {D_ALWAYS, true, "Cpus = 2\nMyType = \"Job\"\n"},
      {D_ERROR, false, "ClaimId = \"secret\"\nCpus = 2\nMyType = \"Job\"\n"},
      {D_FULLDEBUG, false, ""},  // verbose: the log does not take it
      {D_SECURITY, false, ""},
  };
  for (const Case& c : cases) {
    // Emptied before each case, so the whole file can be compared with what one call logged, which
    // also shows that no header was added.
    truncate(row.path.c_str(), 0);
    log_jovalin_record(static_cast<int>(c.flags), record, c.public_only);
    EXPECT_EQ(quarlo_test::read_file(row.path), c.logged) << c.flags;
  }
  // Ordinary lines of the same log keep their header.
  truncate(row.path.c_str(), 0);
  dprintf(D_ALWAYS, "after\n");
  const std::string after = quarlo_test::read_file(row.path);
  // " after\n" is 7 bytes, so a longer file has something in front of the message: the header that
  // logged records go without.
  EXPECT_GT(after.size(), 7u);
  EXPECT_EQ(after.substr(after.size() - 7), " after\n");
}

// What a FILE writer put out, through a memory stream.
template <class Write>
std::string written_by(Write write, bool* result) {
  char* text = nullptr;
  size_t size = 0;
  FILE* fp = open_memstream(&text, &size);
  *result = write(fp);
  // Closing comes before reading: only then are text and size final. The string is built from the
  // size, so a NUL byte in the output would not cut it short.
  fclose(fp);
  std::string out(text, size);
  free(text);
  return out;
}

TEST(RecordForms, JsonInBothLayoutsAndXmlOneAttributePerLine) {
  jovalin::Jovalin record;
  record.InsertLong("Cpus", 2);
  std::string json = "kept";
  // The last argument picks the layout: false puts each attribute on its own line, true keeps the
  // record on one. Neither ends with a newline, while the XML form does. The text is appended
  // after "kept".
  EXPECT_TRUE(format_jovalin_as_json(json, record, nullptr, false));
  EXPECT_EQ(json, "kept{\n  \"Cpus\": 2\n}");
  std::string one_line;
  EXPECT_TRUE(format_jovalin_as_json(one_line, record, nullptr, true));
  EXPECT_EQ(one_line, "{\"Cpus\": 2}");
  std::string xml;
  EXPECT_TRUE(format_jovalin_as_xml(xml, record, nullptr));
  EXPECT_EQ(xml, "<c>\n    <a n=\"Cpus\"><i>2</i></a>\n</c>\n");

  bool ok = false;
  EXPECT_EQ(
      written_by([&](FILE* fp) { return write_jovalin_json(fp, record, nullptr, true); }, &ok),
      one_line);
  EXPECT_TRUE(ok);
  EXPECT_EQ(written_by([&](FILE* fp) { return write_jovalin_xml(fp, record, nullptr); }, &ok), xml);
  EXPECT_TRUE(ok);
  // A null stream is reported as a failed write.
  EXPECT_FALSE(write_jovalin_json(nullptr, record, nullptr, false));
  EXPECT_FALSE(write_jovalin_xml(nullptr, record, nullptr));
}

TEST(RecordForms, AttributeListWritesCopiesUnderItsOwnSpellingPrivateOnesIncluded) {
  jovalin::Jovalin parent;
  parent.InsertString("Owner", "alice");
  jovalin::Jovalin record;
  record.InsertString("MyType", "Job");
  record.InsertString("ClaimId", "secret");
  record.InsertLong("Cpus", 2);
  record.SetChainParent(&parent);
  // The four names cover a different case, a private attribute, a name defined nowhere, and one
  // only the parent has. Unlike the line printers, these forms write the list's spelling, so
  // mytype and OWNER come back as written here, and ClaimId is not held back.
  const StringList list("mytype, ClaimId, Missing, OWNER");

  // Read back, each form holds the listed attributes the record or its
  // parent defines, and nothing else.
  std::string json;
  std::string one_line;
  std::string xml;
  format_jovalin_as_json(json, record, &list, false);
  format_jovalin_as_json(one_line, record, &list, true);
  format_jovalin_as_xml(xml, record, &list);
  // The parser hands over a new record, so each result goes into a unique_ptr. A failed parse
  // shows up as null and ends the test before it is dereferenced.
  std::unique_ptr<jovalin::Jovalin> from_json(jovalin::JovalinJsonParser().ParseRecordString(json));
  std::unique_ptr<jovalin::Jovalin> from_line(
      jovalin::JovalinJsonParser().ParseRecordString(one_line));
  std::unique_ptr<jovalin::Jovalin> from_xml(jovalin::JovalinXMLParser().ParseRecordString(xml));
  for (const jovalin::Jovalin* back : {from_json.get(), from_line.get(), from_xml.get()}) {
    ASSERT_NE(back, nullptr) << json << one_line << xml;
    EXPECT_EQ(all_lines(*back), "ClaimId = \"secret\"\nOWNER = \"alice\"\nmytype = \"Job\"\n");
  }
  // The record itself is left as it was.
  EXPECT_EQ(all_lines(record),
            "ClaimId = \"secret\"\nCpus = 2\nMyType = \"Job\"\nOwner = \"alice\"\n");

  // An empty list selects nothing and gives an empty object, whereas a null list means that no
  // selection is made.
  const StringList empty("");
  std::string none;
  format_jovalin_as_json(none, record, &empty, true);
  EXPECT_EQ(none, "{}");
}

}  // namespace
}  // namespace quarlo
