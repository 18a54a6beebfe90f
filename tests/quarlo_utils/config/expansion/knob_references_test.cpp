/*
 * These tests drive the scanner that finds the next knob reference in a text, through two entry
 * points. One overload cuts a writable buffer into left, name, body and right; the other only
 * reports offsets and leaves the text whole. A rule picks which reference forms are candidates,
 * and an optional filter then decides whether a candidate is taken or passed over. Filters keep
 * state from one scan to the next, such as skip counts or the last argument parsed, so several
 * tests reuse one filter on purpose.
 */
#include "quarlo_utils/config/expansion/knob_references.h"

#include <gtest/gtest.h>

#include <string>

namespace quarlo {
namespace {

struct Cut {
  int kind;
  std::string left, name, body, right;
};

// Takes the text by value because the scan writes terminators into the buffer it is given. The
// pieces point into that copy, so they are turned into strings before it goes away. Kind 0 returns
// early, since the pointers may still be null and a string cannot be built from null.
Cut cut(KnobReferenceRule rule, ConfigMacroBodyCheck* filter, std::string text) {
  char *left = nullptr, *name = nullptr, *body = nullptr, *right = nullptr;
  const int kind = next_knob_reference(rule, filter, text.data(), 0, left, name, body, right);
  if (!kind) return {0, "", "", "", ""};
  return {kind, left, name, body, right};
}

TEST(KnobReferenceScan, FindsEachKindAndCutsTheTextInPlace) {
  const struct {
    KnobReferenceRule rule;
    const char* text;
    int kind;
    const char* left;
    const char* body;
    const char* right;
  } cases[] = {
      {KnobReferenceRule::ordinary, "a $(B) c", -1, "a ", "B", " c"},
      {KnobReferenceRule::ordinary, "$(B:x $y,\\:z(q)w) c", -1, "", "B:x $y,\\:z(q)w", " c"},
      {KnobReferenceRule::ordinary, "$ENV(HOME:/x)", 1, "", "HOME:/x", ""},
      {KnobReferenceRule::ordinary, "$CHOICE(1, a b)", 4, "", "1, a b", ""},
      {KnobReferenceRule::ordinary, "$DIRNAME(P)", 11, "", "P", ""},
      {KnobReferenceRule::ordinary, "$Fpnqx(P)", 12, "", "P", ""},
      {KnobReferenceRule::ordinary, "$F(P)", 12, "", "P", ""},
      {KnobReferenceRule::ordinary, "$Fz(P) $env(P) $ENVX(P) $$(P)", 0, "", "", ""},
      {KnobReferenceRule::ordinary, "$(A$(B))", -1, "$(A", "B", ")"},
      {KnobReferenceRule::ordinary, "$$ENV(X) $(Y)", -1, "$$ENV(X) ", "Y", ""},
      {KnobReferenceRule::double_dollar, "$(A) $$(B:c) $$([x])", -2, "$(A) ", "B:c", " $$([x])"},
      {KnobReferenceRule::double_dollar, "$$([a + (b)]) z", -2, "", "[a + (b)]", " z"},
      {KnobReferenceRule::use_arguments, "$ENV(X) $(1?:a=b) $(2)", -1, "$ENV(X) ", "1?:a=b",
       " $(2)"},
      {KnobReferenceRule::use_arguments, "$(A) $(0#)", -1, "$(A) ", "0#", ""},
  };
  // Pieces are compared only when something was found. In "$(A$(B))" the inner reference comes
  // first: left is "$(A", body is "B" and right is ")".
  for (const auto& c : cases) {
    const Cut found = cut(c.rule, nullptr, c.text);
    EXPECT_EQ(found.kind, c.kind) << c.text;
    if (found.kind) {
      EXPECT_EQ(found.left, c.left) << c.text;
      EXPECT_EQ(found.body, c.body) << c.text;
      EXPECT_EQ(found.right, c.right) << c.text;
    }
  }
  // The name starts just after the dollar sign and runs on to the end of the body, with no cut at
  // the parenthesis between them.
  EXPECT_EQ(cut(KnobReferenceRule::ordinary, nullptr, "x $INT(3) y").name, "INT(3");
}

TEST(KnobReferenceScan, OffsetsAndTheDoubleDollarScan) {
  const std::string text = "ab$(NAME:dflt)cd";
  KnobReferencePositions at;
  // Offsets count from the start of the text: the dollar is at 2, the body at 4, the default just
  // after the colon at 9, and end is one past the closing parenthesis at 13.
  ASSERT_EQ(next_knob_reference(KnobReferenceRule::ordinary, nullptr, text, 0, at), -1);
  EXPECT_EQ(at.start, 2u);
  EXPECT_EQ(at.body, 4u);
  EXPECT_EQ(at.default_start, 9u);
  EXPECT_EQ(at.end, 14u);
  // Starting at 3 is already past the dollar sign, so the same reference is no longer seen.
  EXPECT_EQ(next_knob_reference(KnobReferenceRule::ordinary, nullptr, text, 3, at), 0);

  std::string dd = "$(X) $$(NAME:dflt) tail";
  char *left = nullptr, *body = nullptr, *right = nullptr;
  ASSERT_TRUE(next_dollar_dollar_reference(dd.data(), 0, left, body, right));
  EXPECT_STREQ(left, "$(X) ");
  EXPECT_STREQ(body, "NAME:dflt");
  EXPECT_STREQ(right, " tail");
  std::string none = "$(X) $$(unclosed";
  EXPECT_FALSE(next_dollar_dollar_reference(none.data(), 0, left, body, right));
}

TEST(KnobReferenceFilters, DecideWhatAPassLeavesAlone) {
  NoDollarBody no_dollar;
  EXPECT_EQ(cut(KnobReferenceRule::ordinary, &no_dollar, "$(DOLLAR) $(dollar) $(DOLLARS)").body,
            "DOLLARS");
  DollarOnlyBody dollar_only;
  EXPECT_EQ(cut(KnobReferenceRule::ordinary, &dollar_only, "$(A) $ENV(DOLLAR) $(Dollar)").left,
            "$(A) $ENV(DOLLAR) ");

  // Either spelling of the knob's own name is accepted, whatever its case and with or without a
  // default, while the longer name AB is not.
  SelfOnlyBody self("L.A", 3, "A", 1);
  EXPECT_EQ(cut(KnobReferenceRule::ordinary, &self, "$(AB) $ENV(A) $(l.a:x)").body, "l.a:x");
  EXPECT_EQ(cut(KnobReferenceRule::ordinary, &self, "$(AB) $Fp(a)").body, "a");
  EXPECT_EQ(cut(KnobReferenceRule::ordinary, &self, "$(AB) $INT(A) $(B)").kind, 0);

  const KnobNameSet names{"skip"};
  SkipKnobsBody skip(&names);
  EXPECT_EQ(
      cut(KnobReferenceRule::ordinary, &skip, "$(SKIP:x) $INT(A) $DIRNAME(skip) $ENV(SKIP)").kind,
      1);
  // Three candidates were passed over before $ENV, which is taken although its argument is in the
  // set. The count is never reset between scans, so the next one raises it to 4.
  EXPECT_EQ(skip.skipCount(), 3);
  EXPECT_EQ(cut(KnobReferenceRule::ordinary, &skip, "$(DOLLAR) $(KEEP)").body, "KEEP");
  EXPECT_EQ(skip.skipCount(), 4);

  MetaArgOnlyBody meta;
  EXPECT_EQ(cut(KnobReferenceRule::use_arguments, &meta, "$(A) $(12?:none)").body, "12?:none");
  EXPECT_EQ(meta.index, 12);
  EXPECT_TRUE(meta.test);
  EXPECT_FALSE(meta.rest);
  // In "12?:none" the digits, the question mark and the colon fill offsets 0 to 3, so the default
  // begins at 4. The next scan must overwrite these fields, hence the 0 below.
  EXPECT_EQ(meta.default_offset, 4);
  EXPECT_EQ(cut(KnobReferenceRule::use_arguments, &meta, "$(3+)").body, "3+");
  EXPECT_EQ(meta.index, 3);
  EXPECT_TRUE(meta.rest);
  EXPECT_EQ(meta.default_offset, 0);
}

TEST(KnobNames, LegalNamesAndMetaArguments) {
  EXPECT_TRUE(is_knob_name("A.b_c/9"));
  EXPECT_FALSE(is_knob_name(""));
  EXPECT_FALSE(is_knob_name(nullptr));
  EXPECT_FALSE(is_knob_name("A-B"));
  EXPECT_FALSE(is_knob_name("A B"));
  EXPECT_FALSE(is_knob_name("\xc3\xa9"));
  EXPECT_TRUE(text_has_meta_argument("x $(A) $(1)"));
  EXPECT_FALSE(text_has_meta_argument("x $(A) $ (1) $$"));
  EXPECT_FALSE(text_has_meta_argument(nullptr));
}

}  // namespace
}  // namespace quarlo
