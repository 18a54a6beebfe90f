/*
 * Reads JSON text into expression trees by recursive descent. Strings, texts and files are wrapped
 * in a LexerSource and the lexer is bound to it; then ParseValue looks at the pending token and
 * passes braces to ParseRecord and brackets to ParseList, which call it back for their contents.
 * These methods share the lexer's one pending token and the nesting count, so a nested call must
 * leave the token after its value unconsumed. A returned tree belongs to the caller.
 */
#include "jovalin/text_forms/json_parse.h"

#include <new>
#include <vector>

#include "jovalin/expressions/errors.h"
#include "jovalin/expressions/exprlist.h"
#include "jovalin/expressions/jovalin.h"
#include "jovalin/expressions/literal.h"
#include "jovalin/support/case_blind_names.h"
#include "jovalin/text_forms/parser.h"

namespace jovalin {

namespace {

const char kRecordPrefix[] = "while parsing jovalin:  ";
const char kListPrefix[] = "while parsing expression list:  ";

// Restores the nesting count however a nested parse ends.
class NestingGuard {
 public:
  // Counts first and is tested after, so with kMaxNesting at 1000 the 1000th open container passes
  // and the 1001st is refused. Records and lists share the one count.
  explicit NestingGuard(int32_t& nesting) : nesting_(nesting) { ++nesting_; }
  ~NestingGuard() { --nesting_; }
  bool TooDeep() const { return nesting_ > JovalinJsonParser::kMaxNesting; }

 private:
  int32_t& nesting_;
};

}  // namespace

// In this mode the lexer reads null as the undefined value and applies JSON escapes; the classic
// word undefined becomes an identifier, which ParseValue refuses.
JovalinJsonParser::JovalinJsonParser() { SetJsonMode(true); }

JovalinJsonParser::~JovalinJsonParser() { SetJsonMode(false); }

bool JovalinJsonParser::Fail(const char* text, int32_t kind) {
  RecordError(ERR_PARSE_ERROR, std::string(text) + TokenName(kind));
  return false;
}

// ---- records ----

bool JovalinJsonParser::ParseRecord(Jovalin& record, bool full) {
  record.RemoveAll();
  NestingGuard guard(nesting);
  int32_t kind = ConsumeToken();
  if (kind != LEX_OPEN_BRACE) {
    RecordError(ERR_PARSE_ERROR, "putative JSON did not begin with open brace");
    return false;
  }
  if (guard.TooDeep()) {
    RecordError(ERR_PARSE_ERROR, std::string(kRecordPrefix) + "nested too deeply");
    return false;
  }
  if (PeekToken() != LEX_CLOSE_BRACE) {
    for (;;) {
      kind = ConsumeToken();
      if (kind == LEX_COMMA) continue;
      if (kind != LEX_STRING_VALUE) {
        return Fail("while parsing jovalin:  expected LEX_STRING_VALUE  but got ", kind);
      }
      // Moved out now, because reading the colon resets the current value and would clear the
      // name.
      std::string name = std::move(CurrentValue().strValue);
      // ConsumeInPlace is a shortcut for text in memory; when it gives false it has changed
      // nothing, and ConsumeToken reads the token the general way.
      kind = ConsumeInPlace(':') ? LEX_COLON : ConsumeToken();
      if (kind != LEX_COLON) {
        return Fail("while parsing jovalin:  expected LEX_COLON  but got ", kind);
      }
      ExprTree* tree = ParseValue();
      if (!tree) return false;
      // The record owns the tree once the insert succeeds; after a refusal it is still ours to
      // delete.
      if (!record.InsertExpr(std::move(name), tree)) {
        delete tree;
        return false;
      }
      kind = ConsumeInPlace(',') ? LEX_COMMA : PeekToken();
      // The comma was either consumed in place or only peeked at, and the loop below serves both
      // cases by taking whatever commas are still pending. In {"a":1,,} it stops at the brace.
      if (kind == LEX_COMMA) {
        while (PeekToken() == LEX_COMMA) ConsumeToken();
        if (PeekToken() == LEX_CLOSE_BRACE) break;
        continue;
      }
      if (kind == LEX_CLOSE_BRACE) break;
      return Fail("while parsing jovalin:  expected LEX_COMMA or LEX_CLOSE_BRACE but got ", kind);
    }
  }
  ConsumeToken();  // the closing brace
  // Nested records are parsed with full false, since their parent's text follows. A NUL character
  // also counts as the end of input.
  if (full) {
    kind = ConsumeToken();
    if (kind != LEX_END_OF_INPUT) {
      return Fail("while parsing jovalin:  expected LEX_END_OF_INPUT for full parse but got ",
                  kind);
    }
  }
  return true;
}

// The lexer reads no further than the closing brace of a record (it fetches
// the byte after a one-character token only when the next token is asked
// for), so the source already stands just after the record and nothing has
// to be given back to it.
bool JovalinJsonParser::ParseRecordSourceInto(LexerSource* source, Jovalin& record, bool full) {
  // Binding drops the pending token and held character of an earlier parse, so one parser can read
  // many texts in turn.
  Initialize(source);
  if (ParseRecord(record, full)) return true;
  record.RemoveAll();
  return false;
}

Jovalin* JovalinJsonParser::ParseRecordSource(LexerSource* source, bool full) {
  Jovalin* record = new (std::nothrow) Jovalin;
  if (!record) {
    RecordError(ERR_MEM_ALLOC, "");
    return nullptr;
  }
  if (ParseRecordSourceInto(source, *record, full)) return record;
  delete record;
  return nullptr;
}

// The offset moves on failure too, to where the source then stands. With "{} {}" and offset 0, the
// first call sets it to 2 and the second to 5.
Jovalin* JovalinJsonParser::ParseRecordString(const std::string& text, int32_t& offset) {
  StringLexerSource source(&text, offset);
  Jovalin* record = ParseRecordSource(&source, false);
  offset = source.Position();
  return record;
}

// An int32_t variable as second argument selects the offset form above; a literal 0 cannot bind to
// that reference, so it converts to bool and selects this one.
Jovalin* JovalinJsonParser::ParseRecordString(const std::string& text, bool full) {
  StringLexerSource source(&text);
  return ParseRecordSource(&source, full);
}

Jovalin* JovalinJsonParser::ParseRecordText(const char* text, int32_t& offset) {
  CharLexerSource source(text, offset);
  Jovalin* record = ParseRecordSource(&source, false);
  offset = source.Position();
  return record;
}

Jovalin* JovalinJsonParser::ParseRecordText(const char* text, bool full) {
  CharLexerSource source(text);
  return ParseRecordSource(&source, full);
}

Jovalin* JovalinJsonParser::ParseRecordFile(FILE* file, bool full) {
  FileLexerSource source(file);
  return ParseRecordSource(&source, full);
}

bool JovalinJsonParser::ParseRecordStringInto(const std::string& text, Jovalin& record,
                                              int32_t& offset) {
  StringLexerSource source(&text, offset);
  const bool ok = ParseRecordSourceInto(&source, record, false);
  offset = source.Position();
  return ok;
}

bool JovalinJsonParser::ParseRecordStringInto(const std::string& text, Jovalin& record, bool full) {
  StringLexerSource source(&text);
  return ParseRecordSourceInto(&source, record, full);
}

bool JovalinJsonParser::ParseRecordTextInto(const char* text, Jovalin& record, int32_t& offset) {
  CharLexerSource source(text, offset);
  const bool ok = ParseRecordSourceInto(&source, record, false);
  offset = source.Position();
  return ok;
}

bool JovalinJsonParser::ParseRecordTextInto(const char* text, Jovalin& record, bool full) {
  CharLexerSource source(text);
  return ParseRecordSourceInto(&source, record, full);
}

bool JovalinJsonParser::ParseRecordFileInto(FILE* file, Jovalin& record, bool full) {
  FileLexerSource source(file);
  return ParseRecordSourceInto(&source, record, full);
}

// ---- values ----

ExprTree* JovalinJsonParser::ParseMarkedExpr(const std::string& text) {
  if (!exprParser) exprParser = std::make_unique<JovalinParser>();
  // The marker takes six characters in front and two behind: /Expr(a + 1)/ has 13, so 5 are copied
  // from position 6. A separate parser reads them, which leaves this lexer's mode and position
  // alone.
  exprText.assign(text, 6, text.size() - 8);
  return exprParser->ParseExprString(exprText, /*full=*/true);
}

ExprTree* JovalinJsonParser::ParseValue() {
  const int32_t kind = PeekToken();
  // Read in place: consuming a peeked token lexes nothing.
  const TokenValue& token = CurrentValue();
  Value value;
  switch (kind) {
    case LEX_INTEGER_VALUE:
      ConsumeToken();
      value.AssignInt(token.intValue);
      // The factor is 0 here, as the lexer sets it only outside JSON mode: 5K gives the integer 5
      // and then an identifier.
      return Literal::FromValue(value, token.factor);
    case LEX_REAL_VALUE:
      ConsumeToken();
      value.AssignReal(token.realValue);
      return Literal::FromValue(value, token.factor);
    case LEX_BOOLEAN_VALUE:
      ConsumeToken();
      value.AssignBool(token.boolValue);
      return Literal::FromValue(value);
    case LEX_UNDEFINED_VALUE: ConsumeToken(); return Literal::UndefinedLiteral();
    case LEX_STRING_VALUE: {
      ConsumeToken();
      const std::string& text = token.strValue;
      // quotedExpr depends on how the input spelled the string, so "/Expr(x)/" with bare slashes
      // stays a plain string. The length is tested before size() - 2 is formed, which would wrap
      // for very short text.
      if (token.quotedExpr && text.size() >= 8 && EqualNoCase(text.substr(0, 6), "/Expr(") &&
          text.compare(text.size() - 2, 2, ")/") == 0) {
        return ParseMarkedExpr(text);
      }
      return literal_from_string(text);
    }
    case LEX_OPEN_BOX: return ParseList();
    case LEX_OPEN_BRACE: {
      Jovalin* record = new (std::nothrow) Jovalin;
      if (!record) {
        RecordError(ERR_MEM_ALLOC, "");
        return nullptr;
      }
      if (ParseRecord(*record, false)) return record;
      delete record;
      return nullptr;
    }
    default: return nullptr;
  }
}

ExprTree* JovalinJsonParser::ParseList() {
  NestingGuard guard(nesting);
  int32_t kind = ConsumeToken();
  if (kind != LEX_OPEN_BOX) {
    Fail("while parsing expression list:  expected LEX_OPEN_BOX but got ", kind);
    return nullptr;
  }
  if (guard.TooDeep()) {
    RecordError(ERR_PARSE_ERROR, std::string(kListPrefix) + "nested too deeply");
    return nullptr;
  }
  ExprList::Items items;
  // The items belong to this call until a list takes them, so a failure has to delete them.
  auto fail = [&items](int32_t at) -> ExprTree* {
    for (ExprTree* item : items) delete item;
    RecordError(ERR_PARSE_ERROR,
                std::string("while parsing expression list:  expected LEX_CLOSE_BOX or "
                            "LEX_COMMA but got ") +
                    TokenName(at));
    return nullptr;
  };
  if (PeekToken() != LEX_CLOSE_BOX) {
    for (;;) {
      const int32_t start = PeekToken();
      ExprTree* item = ParseValue();
      // The kind was noted before the parse because a failure inside a nested value leaves the
      // lexer further on. In [1,] the closing bracket stands where an element must begin, so the
      // parse ends here.
      if (!item) return fail(start);
      items.push_back(item);
      if (ConsumeInPlace(',')) continue;
      kind = PeekToken();
      if (kind == LEX_COMMA) {
        ConsumeToken();
        continue;
      }
      if (kind == LEX_CLOSE_BOX) break;
      return fail(kind);
    }
  }
  ConsumeToken();  // the closing bracket
  ExprList* list = ExprList::FromVector(items);
  if (!list) {
    for (ExprTree* item : items) delete item;
    return nullptr;
  }
  return list;
}

// The lexer keeps the pointer, so ParseNextExpr can go on in the same source for as long as the
// caller keeps it alive.
ExprTree* JovalinJsonParser::ParseExprSource(LexerSource* source, bool) {
  Initialize(source);
  return ParseValue();
}

ExprTree* JovalinJsonParser::ParseExprString(const std::string& text, bool full) {
  StringLexerSource source(&text);
  return ParseExprSource(&source, full);
}

bool JovalinJsonParser::ParseExprSourceInto(LexerSource* source, ExprTree*& tree, bool full) {
  tree = ParseExprSource(source, full);
  return tree != nullptr;
}

bool JovalinJsonParser::ParseExprStringInto(const std::string& text, ExprTree*& tree, bool full) {
  tree = ParseExprString(text, full);
  return tree != nullptr;
}

// Does not rebind, so a pending token is kept. After 1 has been read from "1, 2", the caller has
// to take the comma with ConsumeNextToken before asking for 2.
ExprTree* JovalinJsonParser::ParseNextExpr() { return WasInitialized() ? ParseValue() : nullptr; }

int32_t JovalinJsonParser::ConsumeNextToken() {
  return WasInitialized() ? ConsumeToken() : LEX_TOKEN_ERROR;
}

int32_t JovalinJsonParser::PeekNextToken() {
  return WasInitialized() ? PeekToken() : LEX_TOKEN_ERROR;
}

}  // namespace jovalin
