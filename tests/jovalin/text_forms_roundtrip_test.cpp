// Every text form reads back what it wrote: random records whose names read
// as keywords and whose reals are the awkward ones (the largest and smallest
// normal, subnormals, 0.1 + 0.2, negative zero, random bit patterns) come
// back equal, bit for bit, from the classic form in both syntaxes (bracketed
// and as "name = value" lines), from JSON and from XML. A golden table pins
// the texts that always read back: they are written exactly as before.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "jovalin/expressions/errors.h"
#include "jovalin/expressions/jovalin.h"
#include "jovalin/expressions/literal.h"
#include "jovalin/expressions/unparse.h"
#include "jovalin/text_forms/json_parse.h"
#include "jovalin/text_forms/json_unparse.h"
#include "jovalin/text_forms/parser.h"
#include "jovalin/text_forms/xml_parse.h"
#include "jovalin/text_forms/xml_unparse.h"

namespace jovalin {
namespace text_forms_roundtrip_test {
namespace {

enum class Form { ClassicNew, ClassicOldBracketed, ClassicOldLines, Json, JsonOneLine, Xml };

const char* FormName(Form form) {
  switch (form) {
    case Form::ClassicNew: return "classic new syntax";
    case Form::ClassicOldBracketed: return "classic old syntax, bracketed";
    case Form::ClassicOldLines: return "classic old syntax, lines";
    case Form::Json: return "JSON";
    case Form::JsonOneLine: return "JSON, one line";
    case Form::Xml: return "XML";
  }
  return "?";
}

std::string Write(Form form, const Jovalin& record) {
  std::string text;
  switch (form) {
    case Form::ClassicNew: JovalinUnParser().Unparse(text, &record); break;
    case Form::ClassicOldBracketed:
    case Form::ClassicOldLines: {
      JovalinUnParser writer;
      writer.SetOldSyntax(true, form == Form::ClassicOldBracketed);
      writer.Unparse(text, &record);
      break;
    }
    case Form::Json: JovalinJsonUnParser().Unparse(text, &record); break;
    case Form::JsonOneLine: JovalinJsonUnParser(true).Unparse(text, &record); break;
    case Form::Xml: JovalinXMLUnParser().Unparse(text, &record); break;
  }
  return text;
}

std::unique_ptr<Jovalin> Read(Form form, const std::string& text) {
  switch (form) {
    case Form::ClassicNew:
      return std::unique_ptr<Jovalin>(JovalinParser().ParseRecordString(text, true));
    case Form::ClassicOldBracketed: {
      JovalinParser parser;
      parser.SetOldSyntax(true);
      return std::unique_ptr<Jovalin>(parser.ParseRecordString(text, true));
    }
    case Form::ClassicOldLines: {
      auto record = std::make_unique<Jovalin>();
      std::size_t start = 0;
      for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
        if (nl == start) continue;  // the empty record's single line end
        if (!record->InsertAssignmentText(text.substr(start, nl - start))) return nullptr;
      }
      return start == text.size() ? std::move(record) : nullptr;
    }
    case Form::Json:
    case Form::JsonOneLine:
      return std::unique_ptr<Jovalin>(JovalinJsonParser().ParseRecordString(text, true));
    case Form::Xml: return std::unique_ptr<Jovalin>(JovalinXMLParser().ParseRecordString(text));
  }
  return nullptr;
}

// Equal values, reals compared bit for bit (so -0.0 is not 0.0).
::testing::AssertionResult SameLiteral(const ExprTree* a, const ExprTree* b) {
  if (!a || !b || a->NodeKind() != ExprTree::LiteralNode ||
      b->NodeKind() != ExprTree::LiteralNode) {
    return ::testing::AssertionFailure() << "not two literals";
  }
  const Value& x = static_cast<const Literal*>(a)->GetValue();
  const Value& y = static_cast<const Literal*>(b)->GetValue();
  if (x.GetType() != y.GetType()) return ::testing::AssertionFailure() << "types differ";
  double r = 0, s = 0;
  if (x.IsRealValue(r) && y.IsRealValue(s)) {
    if (std::memcmp(&r, &s, sizeof r) == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << std::hexfloat << r << " came back as " << s;
  }
  if (x.SameAs(y)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "values differ";
}

// Records made of literal attributes, with what each form can carry.
class RecordGenerator {
 public:
  explicit RecordGenerator(uint32_t seed) : rng_(seed) {}

  std::unique_ptr<Jovalin> Make(Form form) {
    auto record = std::make_unique<Jovalin>();
    const int count = Pick(8);
    for (int i = 0; i < count; ++i) {
      std::string name = Name(form);
      ExprTree* value = Literal(form);
      if (!record->InsertExpr(name, value)) delete value;
    }
    return record;
  }

  static const std::vector<double>& SpecialReals() {
    static const std::vector<double> reals = {DBL_MAX,
                                              -DBL_MAX,
                                              DBL_MIN,
                                              -DBL_MIN,
                                              std::numeric_limits<double>::denorm_min(),
                                              -std::numeric_limits<double>::denorm_min(),
                                              DBL_MIN / 3,
                                              0.1 + 0.2,
                                              -0.0,
                                              0.0,
                                              0.1,
                                              1.0 / 3,
                                              100.0,
                                              2.5,
                                              1e20,
                                              1e-300,
                                              9007199254740993.0,
                                              123456789012345678.0,
                                              std::nextafter(1.0, 2.0)};
    return reals;
  }

 private:
  int Pick(int n) { return static_cast<int>(rng_() % static_cast<uint32_t>(n)); }

  // Keywords in any case, plain names, and (where the form can carry them)
  // names that need quoting.
  std::string Name(Form form) {
    static const char* const keywords[] = {"true", "false", "undefined", "error", "is", "isnt"};
    std::string name;
    switch (Pick(form == Form::ClassicOldLines ? 2 : 3)) {
      case 0:
        name = keywords[Pick(6)];
        for (char& c : name) {
          if (Pick(2)) c = static_cast<char>(c - 'a' + 'A');
        }
        return name;
      case 1: name = "a" + std::to_string(Pick(1000)); return name;
      default: {
        // Printable bytes; the old syntax has no escape but the quote's.
        const bool old = form == Form::ClassicOldBracketed;
        const int length = 1 + Pick(6);
        for (int i = 0; i < length; ++i) {
          char c = static_cast<char>(' ' + Pick(95));
          if (old && c == '\\') c = '/';
          name += c;
        }
        return name;
      }
    }
  }

  ExprTree* Literal(Form form) {
    switch (Pick(5)) {
      case 0: return literal_from_real(Real());
      case 1: return literal_from_real(Real());
      case 2: {
        static const int64_t edges[] = {0, -1, INT64_MIN, INT64_MAX, 4711};
        return literal_from_integer(Pick(2) ? edges[Pick(5)] : static_cast<int64_t>(rng_()));
      }
      case 3: return literal_from_bool(Pick(2) != 0);
      default: return literal_from_string(Text(form));
    }
  }

  double Real() {
    if (Pick(2)) return SpecialReals()[Pick(static_cast<int>(SpecialReals().size()))];
    // A random finite bit pattern, subnormals included.
    for (;;) {
      const uint64_t bits = (static_cast<uint64_t>(rng_()) << 32) | rng_();
      double r;
      std::memcpy(&r, &bits, sizeof r);
      if (std::isfinite(r)) return r;
    }
  }

  std::string Text(Form form) {
    std::string text;
    const int length = Pick(12);
    for (int i = 0; i < length; ++i) {
      if (form == Form::ClassicOldBracketed || form == Form::ClassicOldLines) {
        // The old syntax reads bytes as they stand, its line breaks excepted.
        char c = static_cast<char>(' ' + Pick(95));
        if (c == '\\') c = '/';
        text += c;
      } else {
        text += static_cast<char>(1 + Pick(255));  // every byte but NUL
      }
    }
    return text;
  }

  std::mt19937 rng_;
};

TEST(TextForms, RandomRecordsReadBackEqualInEveryForm) {
  for (Form form : {Form::ClassicNew, Form::ClassicOldBracketed, Form::ClassicOldLines, Form::Json,
                    Form::JsonOneLine, Form::Xml}) {
    RecordGenerator generator(20261212);
    for (int round = 0; round < 400; ++round) {
      std::unique_ptr<Jovalin> record = generator.Make(form);
      const std::string text = Write(form, *record);
      std::unique_ptr<Jovalin> back = Read(form, text);
      ASSERT_NE(back, nullptr) << FormName(form) << ":\n" << text << "\n" << LastErrorText;
      Jovalin::AttrList attrs;
      record->CollectAttrs(attrs);
      ASSERT_EQ(back->size(), attrs.size()) << FormName(form) << ":\n" << text;
      for (const auto& [name, tree] : attrs) {
        ASSERT_TRUE(SameLiteral(tree, back->LookupOwnExpr(name)))
            << FormName(form) << ", attribute " << name << ":\n"
            << text;
      }
    }
  }
}

// Expressions whose references are named like keywords read back as the same
// expression in the classic form and inside JSON's and XML's expression texts.
TEST(TextForms, KeywordNamedReferencesReadBackInEveryForm) {
  JovalinParser parser;
  std::unique_ptr<ExprTree> expr(
      parser.ParseExprString("'true' + 'ERROR' * s.'Undefined' - 'IS'.'isnt'", true));
  ASSERT_NE(expr, nullptr);
  Jovalin record;
  record.InsertExpr("Sum", expr.release());
  for (Form form : {Form::ClassicNew, Form::ClassicOldBracketed, Form::Json, Form::Xml}) {
    const std::string text = Write(form, record);
    std::unique_ptr<Jovalin> back = Read(form, text);
    ASSERT_NE(back, nullptr) << FormName(form) << ":\n" << text << "\n" << LastErrorText;
    EXPECT_TRUE(back->IsIdentical(record)) << FormName(form) << ":\n" << text;
  }
}

// Texts that always read back are written as they always were; only a double
// the traditional format would change gets its 17th digit.
TEST(TextForms, RealsKeepTheirTraditionalTextWheneverItReadsBack) {
  struct Golden {
    double r;
    const char* general;   // old syntax and JSON
    const char* exponent;  // new syntax and XML
  };
  const Golden table[] = {
      {100, "100.0", "1.000000000000000E+02"},
      {2.5, "2.5", "2.500000000000000E+00"},
      {0.1, "0.1", "1.000000000000000E-01"},
      {1e20, "1E+20", "1.000000000000000E+20"},
      {-1.25e-7, "-1.25E-07", "-1.250000000000000E-07"},
      {1.0 / 3, "0.3333333333333333", "3.333333333333333E-01"},
      {1700130030.25, "1700130030.25", "1.700130030250000E+09"},
      {DBL_MIN, "2.2250738585072014E-308", "2.2250738585072014E-308"},
      {0.1 + 0.2, "0.30000000000000004", "3.0000000000000004E-01"},
      {DBL_MAX, "1.7976931348623157E+308", "1.7976931348623157E+308"},
      {std::numeric_limits<double>::denorm_min(), "4.940656458412465E-324",
       "4.940656458412465E-324"},
      {9007199254740993.0, "9007199254740992.0", "9.007199254740992E+15"},
      {123456789012345678.0, "1.2345678901234568E+17", "1.2345678901234568E+17"},
  };
  for (const Golden& g : table) {
    Jovalin record;
    record.InsertReal("R", g.r);
    const std::string general = std::string("R = ") + g.general + "\n";
    EXPECT_EQ(Write(Form::ClassicOldLines, record), general) << g.general;
    EXPECT_EQ(Write(Form::ClassicNew, record), std::string("[ R = ") + g.exponent + " ]");
    EXPECT_EQ(Write(Form::JsonOneLine, record), std::string("{\"R\": ") + g.general + "}");
    EXPECT_EQ(Write(Form::Xml, record),
              std::string("<c><a n=\"R\"><r>") + g.exponent + "</r></a></c>");
  }
}

}  // namespace
}  // namespace text_forms_roundtrip_test
}  // namespace jovalin
