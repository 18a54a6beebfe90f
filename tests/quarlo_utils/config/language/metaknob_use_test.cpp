/*
 * Tests "use CATEGORY : Name(arguments)" from the parser down to the text of each template. Most
 * tests parse a small source into a table with the default knobs attached, then read back knob
 * values and the reported messages, oldest first. Others call a lower step directly:
 * apply_use_statement, parse_knob_text or substitute_use_arguments. Further tests cover nesting
 * limits, the recorded origin of knobs, error and warning statements, and submit descriptions with
 * their line handler.
 */
#include "quarlo_utils/config/language/metaknob_use.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "quarlo_utils/config/defaults/default_knobs.h"
#include "quarlo_utils/config/language/knob_parser.h"
#include "quarlo_utils/config/language/logical_line_reader.h"
#include "quarlo_utils/config/language/macro_stream.h"
#include "quarlo_utils/errors/error_stack.h"
#include "tests/support/knob_table_views.h"

namespace quarlo {
namespace metaknob_use_test {
namespace {

// parse() begins with a new table, while parse_more() goes on with the present table and source.
// Use the second when a test has set something up through start() first.
class MetaknobUseTest : public ::testing::Test {
 protected:
  void TearDown() override { reset_logical_line_buffer(); }

  // Replaces the source record as well as the table, so line numbers and template position from an
  // earlier parse don't leak into the next one. Tests that call the lower-level functions must
  // call this themselves.
  void start(unsigned table_options = KNOB_TABLE_KEEP_META) {
    init_knob_table(table, table_options);
    attach_default_knobs(table, false);
    source = KnobSource();
    add_knob_source("main.conf", table, source);
  }
  int parse(const std::string& text, unsigned table_options = KNOB_TABLE_KEEP_META,
            const KnobLineHandler* handler = nullptr) {
    start(table_options);
    return parse_more(text, handler);
  }
  int parse_more(const std::string& text, const KnobLineHandler* handler = nullptr) {
    // The stream reads the string's own characters, so the text must live until the parse returns.
    MacroStreamBuffer stream(text.c_str(), -1, source);
    errmsg.clear();
    return parse_knob_stream(stream, table, 0, context, errmsg, 0, handler);
  }
  std::optional<std::string> knob(const char* name) { return quarlo_test::knob_text(table, name); }
  // Every message reported, oldest first.
  std::vector<std::string> messages() { return quarlo_test::reported_messages(table); }

  KnobTable table;
  KnobSource source;
  KnobLookupContext context;
  std::string errmsg;
};

// Template names are applied from left to right, and category and name match in any letter case. A
// template that extends a list appends to what is there without removing duplicates: Personal
// followed by Execute leaves STARTD in DAEMON_LIST twice. COLLECTOR_HOST shows that references in
// template values are stored raw.
TEST_F(MetaknobUseTest, TemplatesApplyInOrder) {
  EXPECT_EQ(parse("use ROLE : Execute, Submit\n"), 0);
  EXPECT_EQ(knob("DAEMON_LIST"), "MASTER STARTD SCHEDD");
  EXPECT_EQ(parse("use role:personal\nuse ROLE : Execute\n"), 0);
  EXPECT_EQ(knob("DAEMON_LIST"), "MASTER COLLECTOR NEGOTIATOR STARTD SCHEDD STARTD");
  EXPECT_EQ(knob("COLLECTOR_HOST"), "$(QUARLO_HOST):0");
  // The category is expanded; so are nested uses and arguments.
  EXPECT_EQ(parse("CAT = security\nuse $(CAT) : FIPS\n"), 0);
  EXPECT_EQ(knob("SEC_DEFAULT_ENCRYPTION"), "required");
  EXPECT_EQ(knob("SEC_DEFAULT_CRYPTO_METHODS"), "AES,3DES");
  // The first argument picks the slot type and the remaining ones form its value, comma included.
  // Without arguments the template falls back to type 1 and 100%.
  EXPECT_EQ(parse("use FEATURE : PartitionableSlot(2, cpus=4, memory=8)\n"), 0);
  EXPECT_EQ(knob("NUM_SLOTS_TYPE_2"), "1");
  EXPECT_EQ(knob("SLOT_TYPE_2"), "cpus=4, memory=8");
  EXPECT_EQ(parse("use FEATURE : PartitionableSlot\n"), 0);
  EXPECT_EQ(knob("SLOT_TYPE_1"), "100%");
}

// Templates before the unknown one keep their effect, so DAEMON_LIST is set although the statement
// fails. The parse then ends, and A is not stored. The inner message names the unknown template
// and the outer one the line it was used on; an unknown category yields the outer one only.
TEST_F(MetaknobUseTest, UnknownTemplatesAndCategoriesFail) {
  EXPECT_EQ(parse("use ROLE : Execute, Nonesuch\nA = 1\n"), -1);
  EXPECT_EQ(knob("DAEMON_LIST"), "MASTER STARTD");
  EXPECT_EQ(knob("A"), std::nullopt);
  EXPECT_EQ(messages(), (std::vector<std::string>{
                            "Error: use ROLE: does not recognise Nonesuch\n",
                            "Error \"main.conf\", Line 1: at use ROLE:Execute, Nonesuch\n"}));
  EXPECT_EQ(parse("use NOPE : Execute\n"), -1);
  EXPECT_EQ(messages(),
            (std::vector<std::string>{"Error \"main.conf\", Line 1: at use NOPE:Execute\n"}));
  start();
  // Called directly, with 1 as the nesting depth, to give it an empty category.
  EXPECT_EQ(apply_use_statement(source, 1, "", "Execute", table, context), -1);
  EXPECT_EQ(messages().back(), "Error: use needs a keyword before : Execute\n");
}

// The first message is the one nearest the cause. StartdCronPeriodic uses PeriodicCronHook with
// its own arguments, so a missing hook is reported under the inner template's name and argument
// list.
TEST_F(MetaknobUseTest, TemplatesCheckTheirArguments) {
  EXPECT_EQ(parse("use FEATURE : ChildCollector\n"), -1);
  EXPECT_EQ(messages().front(),
            "Error : use FEATURE : ChildCollector requires at least 1 argument: port\n");
  EXPECT_EQ(parse("use FEATURE : StartdCronPeriodic(tag, 60)\n"), -1);
  EXPECT_EQ(messages().front(),
            "Error : use FEATURE : PeriodicCronHook requires at least 4 arguments: STARTD_CRON | "
            "SCHEDD_CRON, tag, period, hook_exe [,hook_args]\n");
  EXPECT_EQ(
      parse("STARTD_CRON_JOBLIST = a\nuse FEATURE : StartdCronPeriodic(tag, 60, /bin/hook, -v)\n"),
      0);
  // The new tag is appended to the job list that the source had set, and the tag becomes part of
  // the other knob names.
  EXPECT_EQ(knob("STARTD_CRON_JOBLIST"), "a tag");
  EXPECT_EQ(knob("STARTD_CRON_tag_PERIOD"), "60");
  EXPECT_EQ(knob("STARTD_CRON_tag_EXECUTABLE"), "/bin/hook");
  EXPECT_EQ(knob("STARTD_CRON_tag_ARGS"), "-v");
}

TEST_F(MetaknobUseTest, ArgumentsReplaceTheirReferences) {
  // For "a, b , c": $(2) is the trimmed second argument, $(2+) is everything from the second on
  // with its inner blanks kept, $(0) is the whole text, $(0#) the count and $(3?) tells whether
  // the argument exists. Text after a colon is the default for a missing argument. Empty items
  // don't count, so in "a,,b" the second argument is b. Replaced text is scanned again: $(1)
  // becomes $(2) and then y. References that aren't numbers are left for later expansion.
  const struct {
    const char* arguments;
    const char* text;
    const char* substituted;
  } cases[] = {
      {"a, b , c", "$(2)", "b"},
      {"a, b , c", "$(2+)", "b , c"},
      {"a, b , c", "$(2#)", "b , c"},
      {"a, b , c", "[$(0)]", "[a, b , c]"},
      {"a, b , c", "$(0#)", "3"},
      {"a, b , c", "$(0+)", "3"},
      {"a, b , c", "$(4:none)", "none"},
      {"a, b , c", "$(4?) $(3?)", "0 1"},
      {"a, b , c", "[$(4)]", "[]"},
      {"a, b , c", "$(4+:rest)", "rest"},
      {"a,,b", "$(2)", "b"},
      {"a,,b", "$(0#)", "2"},
      {"", "$(0#) [$(1)] $(1?)", "0 [] 0"},
      {"x", "$($(1)_LIST) $(DOLLAR) $(A)", "$(x_LIST) $(DOLLAR) $(A)"},
      {"$(2), y", "$(1)", "y"},
  };
  for (const auto& c : cases) {
    char* result = substitute_use_arguments(c.text, c.arguments);
    ASSERT_NE(result, nullptr) << c.text;
    EXPECT_STREQ(result, c.substituted) << c.arguments << " / " << c.text;
    // The result is allocated for the caller, who must free it.
    free(result);
  }
  // An argument that refers to itself would never end.
  EXPECT_EQ(substitute_use_arguments("$(1)", "$(1)"), nullptr);
}

// Two things end runaway templates: a cap on argument replacements and a limit on how deeply uses
// may nest. Both end in KNOB_TEMPLATE_TOO_DEEP, which parse_knob_stream passes on unchanged.
TEST_F(MetaknobUseTest, UsesNestTwentyDeep) {
  // A self-referring argument stops after 1000 replacements.
  EXPECT_EQ(parse("use FEATURE : PartitionableSlot($(1))\n"), KNOB_TEMPLATE_TOO_DEEP);
  EXPECT_EQ(messages(),
            (std::vector<std::string>{
                "Error: use FEATURE: PartitionableSlot nesting too deep\n",
                "Error \"main.conf\", Line 1: at use FEATURE:PartitionableSlot($(1))\n"}));

  // In a submit description, templates may be knobs of the table, and may
  // use themselves.
  start(KNOB_TABLE_KEEP_META | KNOB_TABLE_SUBMIT_MODE);
  EXPECT_EQ(parse_more("LOOP.A = use LOOP : A\nuse LOOP : A\n"), KNOB_TEMPLATE_TOO_DEEP);
  // LOOP.A is looked up twenty times before the limit stops it. Each of these levels adds its own
  // message as the failure travels outwards, and the parser adds one for the source line, which
  // makes 21.
  const std::vector<std::string> reported = messages();
  ASSERT_EQ(reported.size(), 21u);
  EXPECT_EQ(reported[0], "ERROR: use LOOP: A nesting too deep\n");
  EXPECT_EQ(reported[19], "ERROR: use LOOP: A nesting too deep\n");
  EXPECT_EQ(reported[20], "Error \"main.conf\", Line 2: at use LOOP:A\n");
  EXPECT_EQ(knob_use_count("LOOP.A", table), 20);

  // Twenty templates deep is fine when the twentieth uses no other.
  start(KNOB_TABLE_KEEP_META | KNOB_TABLE_SUBMIT_MODE);
  std::string text;
  // Builds T.L1 to T.L19, each using the next one. T.L20 is added after the loop as a plain
  // assignment; the parser splits that line at its first '=', so the template's text is "LEVEL =
  // 20".
  for (int i = 1; i < 20; ++i) {
    text += "T.L" + std::to_string(i) + " = use T : L" + std::to_string(i + 1) + "\n";
  }
  text += "T.L20 = LEVEL = 20\nuse T : L1\n";
  EXPECT_EQ(parse_more(text), 0);
  EXPECT_EQ(knob("LEVEL"), "20");
}

// A knob set by a template keeps two positions: line is that of the use statement in the source,
// and template_line is the line within the template, counted from 0.
TEST_F(MetaknobUseTest, StoredKnobsNameTheirTemplateAndLine) {
  EXPECT_EQ(parse("use ROLE : Personal\nAFTER = 1\n"), 0);
  const auto meta = [&](const char* name) {
    return knob_meta_of(table, find_knob_item(name, nullptr, table));
  };
  const int personal = metaknob_index("ROLE", "Personal");
  // metaknob_index answers with a negative number for an unknown name, and -1 would also match
  // knobs that came from no template.
  ASSERT_GE(personal, 0);
  EXPECT_EQ(meta("QUARLO_HOST")->template_index, personal);
  EXPECT_EQ(meta("QUARLO_HOST")->template_line, 0);
  EXPECT_EQ(meta("RunBenchmarks")->template_line, 3);
  EXPECT_EQ(meta("RunBenchmarks")->line, 1);
  EXPECT_EQ(meta("AFTER")->template_index, -1);
  EXPECT_EQ(meta("AFTER")->line, 2);
  // Applying a template marks the source record while it runs. The mark must be taken off again,
  // or AFTER and later knobs would be credited to the template.
  EXPECT_EQ(source.template_index, -1);
}

// Walks the compiled-in templates by index, so a newly added one is tested without being listed.
// One that requires arguments needs a row in the table below, or it fails here.
TEST_F(MetaknobUseTest, EveryTemplateAppliesWithTheArgumentsItDocuments) {
  const struct {
    const char* name;  // CATEGORY:Name
    const char* arguments;
  } documented[] = {
      {"FEATURE:AssignAccountingGroup", "/etc/groups.map"},
      {"FEATURE:ChildCollector", "9620"},
      {"FEATURE:ContinuousCronHook", "STARTD_CRON, tag, /bin/hook"},
      {"FEATURE:OneShotCronHook", "SCHEDD_CRON, tag, /bin/hook, -v"},
      {"FEATURE:PeriodicCronHook", "STARTD_CRON, tag, 60, /bin/hook"},
      {"FEATURE:ScheddCronContinuous", "tag, /bin/hook"},
      {"FEATURE:ScheddCronOneShot", "tag, /bin/hook"},
      {"FEATURE:ScheddCronPeriodic", "tag, 60, /bin/hook"},
      {"FEATURE:ScheddUsermapFile", "Groups, /etc/map"},
      {"FEATURE:SetJobAttrFromUsermap", "AcctGroup, Owner, Groups, /etc/map"},
      {"FEATURE:StartdCronContinuous", "tag, /bin/hook"},
      {"FEATURE:StartdCronOneShot", "tag, /bin/hook"},
      {"FEATURE:StartdCronPeriodic", "tag, 60, /bin/hook"},
      {"EXPERIMENTAL:HAD", "h1 h2"},
      {"EXPERIMENTAL:HADFixedPort", "h1, r1"},
      {"EXPERIMENTAL:HADReplication", "h1, r1, 1, 2"},
      {"EXPERIMENTAL:HADSharedPort", "h1, r1"},
      {"POLICY:PREEMPT_IF", "Memory > 2"},
      {"POLICY:WANT_HOLD_IF", "MemoryUsage > Memory, 5, too big"},
  };
  int applied = 0;
  for (int index = 0; index < kMetaknobCount; ++index) {
    const std::string full = metaknob_at(index)->name;
    // The compiled-in name has the form CATEGORY:Name, and splitting it at the colon gives the two
    // arguments of apply_use_statement.
    const std::string category = full.substr(0, full.find(':'));
    std::string item = full.substr(full.find(':') + 1);
    for (const auto& d : documented) {
      if (full == d.name) item += std::string("(") + d.arguments + ")";
    }
    // The UPGRADE templates list knob names, which are no statements.
    const int expected = category == "UPGRADE" ? KNOB_TEMPLATE_INVALID : 0;
    // A fresh table for each template keeps the knobs and messages of one from influencing the
    // next.
    start();
    EXPECT_EQ(apply_use_statement(source, 1, category.c_str(), item.c_str(), table, context),
              expected)
        << item << ": " << table.error_stack->messageAt(0);
    applied += expected == 0;
  }
  // Pins the number of UPGRADE templates at five. Change it when one is added or removed.
  EXPECT_EQ(applied, kMetaknobCount - 5);
}

// An error statement ends the parse with a negative code: "error 3" and "@error -4" give -3 and
// -4, and without a number it is -1. References in the message are expanded, so $(A) prints as 1.
// A warning is reported and parsing goes on. With '=' the same word is an ordinary knob name.
TEST_F(MetaknobUseTest, ErrorAndWarningStatements) {
  EXPECT_EQ(parse("A = 1\nerror 3 : stop $(A)\nB = 1\n"), -3);
  EXPECT_EQ(knob("B"), std::nullopt);
  EXPECT_EQ(messages().back(), "Error \"main.conf\", Line 2: stop 1\n");
  EXPECT_EQ(table.error_stack->codeAt(0), -3);
  EXPECT_EQ(parse("error : plain\n"), -1);
  EXPECT_EQ(parse("@error -4 : negative\n"), -4);
  EXPECT_EQ(parse("warning : careful\nB = 1\n"), 0);
  EXPECT_EQ(knob("B"), "1");
  EXPECT_EQ(knob("warning"), std::nullopt);
  EXPECT_EQ(messages().back(), "Warning \"main.conf\", Line 1: careful\n");
  EXPECT_EQ(parse("error = not a statement\n"), 0);
  EXPECT_EQ(knob("error"), "not a statement");

  // In template text a warning is also an assignment, and an error is -1.
  start();
  EXPECT_EQ(parse_knob_text(source, 1, "warning : look\nA = 1\n", table, context), 0);
  EXPECT_EQ(knob("warning"), "look");
  EXPECT_EQ(knob("A"), "1");
  EXPECT_EQ(messages().back(), "Warning : look\n");
  EXPECT_EQ(parse_knob_text(source, 1, "error : broken\nB = 1\n", table, context), -1);
  EXPECT_EQ(knob("B"), std::nullopt);
  EXPECT_EQ(messages().back(), "Error : broken\n");
}

// The rows share one table, so the values stored by the good rows can be checked after the loop. A
// line without an operator, a bad name, a bad condition or an if left open makes the text invalid.
TEST_F(MetaknobUseTest, TemplateTextIsParsedLineByLine) {
  start();
  const struct {
    const char* text;
    int result;
  } cases[] = {
      {"# comment\n\n  A = 1\n", 0},
      {"if true\nB = 2\nelse\nB = 3\nendif\n", 0},
      {"NONAME\n", KNOB_TEMPLATE_INVALID},
      {"A B\n", KNOB_TEMPLATE_INVALID},
      {"bad!name = 1\n", KNOB_TEMPLATE_INVALID},
      {"if maybe\nendif\n", KNOB_TEMPLATE_INVALID},
      {"else\n", KNOB_TEMPLATE_INVALID},
      {"if true\nC = 1\n", KNOB_TEMPLATE_INVALID},
      {"use ROLE Execute\n", KNOB_TEMPLATE_INVALID},
      {"D := 4\n", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_knob_text(source, 1, c.text, table, context), c.result) << c.text;
  }
  EXPECT_EQ(knob("A"), "1");
  EXPECT_EQ(knob("B"), "2");
  // The colon is taken as the operator and the rest of the line as the value, so "D := 4" stores
  // "= 4".
  EXPECT_EQ(knob("D"), "= 4");
  // Execute is a known template, so what refuses it here is the depth alone: text at the limit may
  // not use another template.
  EXPECT_EQ(parse_knob_text(source, KNOB_USE_DEPTH_LIMIT, "use ROLE : Execute\n", table, context),
            KNOB_TEMPLATE_TOO_DEEP);
}

TEST(UseLineToTemplateRefTest, RemoteRequestsBecomeReferences) {
  // One known template becomes $CATEGORY.Name in the letter case it was typed in. A list of
  // templates or an unknown name gives null. An assignment gives its bare name, trimmed of blanks
  // and tabs, and null if that name is empty.
  const struct {
    const char* line;
    const char* reference;  // nullptr for none
  } cases[] = {
      {"use ROLE : Execute", "$ROLE.Execute"},
      {"  USE role:execute  ", "$role.execute"},
      {"use ROLE : Nonesuch", nullptr},
      {"use ROLE : Execute, Submit", nullptr},
      {"use ROLE Execute", nullptr},
      {"NAME = value", "NAME"},
      {"  NAME\t= value", "NAME"},
      {"no assignment", nullptr},
      {" = no name", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    char* reference = use_line_to_template_ref(c.line);
    if (c.reference) {
      EXPECT_STREQ(reference, c.reference) << c.line;
    } else {
      EXPECT_EQ(reference, nullptr) << c.line;
    }
    // The caller owns the result, and free accepts the null of the rows without a reference.
    free(reference);
  }
}

// A submit-description handler of our own: records the lines it gets and
// refuses those that say so.
struct RecordingHandler {
  std::vector<std::string> lines;

  // Static so that it fits the plain function pointer of KnobLineHandler; the object arrives
  // through the user pointer. A refusal leaves errmsg empty, while a stop fills it and returns 7,
  // which lets the test tell the parser's text from the handler's.
  static int handle(void* user, KnobSource&, KnobTable&, const char* line, std::string& errmsg) {
    auto* self = static_cast<RecordingHandler*>(user);
    self->lines.emplace_back(line);
    if (strstr(line, "refuse")) return -1;
    if (strstr(line, "stop")) {
      errmsg = "stopped";
      return 7;
    }
    return 0;
  }
};

// The handler gets the lines that are neither assignments nor template uses, and the parse goes on
// as long as it returns 0.
TEST_F(MetaknobUseTest, SubmitDescriptionsHandOtherLinesToTheirHandler) {
  RecordingHandler recorder;
  const KnobLineHandler handler{&RecordingHandler::handle, &recorder};
  const unsigned submit = KNOB_TABLE_KEEP_META | KNOB_TABLE_SUBMIT_MODE;
  EXPECT_EQ(
      parse("+Extra = 1\n-Gone = 2\nqueue 5\nA : 1\narguments\nB x = 2\nC = 3\n", submit, &handler),
      0);
  EXPECT_EQ(knob("MY.Extra"), "1");
  EXPECT_EQ(knob("MY.Gone"), "");
  EXPECT_EQ(knob("C"), "3");
  EXPECT_EQ(knob("A"), std::nullopt);
  // The recorder keeps collecting over later parses, so this comparison has to come before them.
  EXPECT_EQ(recorder.lines, (std::vector<std::string>{"queue 5", "A : 1", "arguments", "B x = 2"}));

  EXPECT_EQ(parse("queue refuse\nD = 1\n", submit, &handler), -1);
  // The parser supplies this text because the handler returned -1 without writing one.
  EXPECT_EQ(errmsg, "invalid queue statement.");
  EXPECT_EQ(messages().back(), "Error \"main.conf\", Line 1: cannot parse: queue refuse\n");
  EXPECT_EQ(knob("D"), std::nullopt);
  // Any text the handler wrote is kept here, and its own result comes back instead of -1.
  EXPECT_EQ(parse("queue stop\n", submit, &handler), 7);
  EXPECT_EQ(errmsg, "stopped");

  // Templates in a submit description: the table's own first, then the
  // compiled-in ones; '+' names in template text too.
  EXPECT_EQ(parse("ROLE.Execute @=END\n+Role = exec\nEND_X = 1\n@END\nuse ROLE : Execute, Submit\n",
                  submit, &handler),
            0);
  EXPECT_EQ(knob("MY.Role"), "exec");
  EXPECT_EQ(knob("END_X"), "1");
  // ROLE.Execute in the table hides the compiled-in template of that name, so STARTD is missing
  // from the list. Submit is not in the table and still comes from the compiled-in set.
  EXPECT_EQ(knob("DAEMON_LIST"), "MASTER SCHEDD");
  EXPECT_EQ(knob_use_count("ROLE.Execute", table), 1);
  EXPECT_EQ(parse("use ROLE : Nonesuch\n", submit, &handler), -1);
  EXPECT_EQ(messages().front(), "ERROR: use ROLE: does not recognise Nonesuch\n");
}

}  // namespace
}  // namespace metaknob_use_test
}  // namespace quarlo
