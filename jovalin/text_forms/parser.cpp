/*
 * Builds expression trees and records from the classic text by recursive descent with one token of
 * lookahead. An entry point sets up a source, binds the lexer to it and starts at ParseRecord or
 * ParseExpression; from there control runs down through the binary, unary and postfix levels to
 * ParsePrimary, which climbs back into ParseExpression for nested parts. Each level hands up a
 * Built, a tree with its height, and deletes its partial trees when it fails. Nesting in progress
 * and finished height are bounded separately. The lexer holds one current value, so names and
 * literals are taken out before the next token is lexed.
 */
#include "jovalin/text_forms/parser.h"

#include <algorithm>
#include <memory>

#include "jovalin/expressions/attrrefs.h"
#include "jovalin/expressions/errors.h"
#include "jovalin/expressions/exprlist.h"
#include "jovalin/expressions/fnCall.h"
#include "jovalin/expressions/jovalin.h"
#include "jovalin/expressions/literal.h"
#include "jovalin/expressions/operations.h"
#include "jovalin/support/lenient_semantics.h"

namespace jovalin {

namespace {

// Two-operand operators by token: precedence level (1 loosest) and the
// operator kind built.
struct BinaryOperator {
  int level;
  int kind;
};

// A token that is no two-operand operator gets level 0, which ends the loop in ParseBinary. The
// kinds are cast to Operation::OpKind there, so these numbers must stay equal to that enum's
// values.
BinaryOperator BinaryOperatorOf(int32_t token) {
  switch (token) {
    case LEX_LOGICAL_OR: return {1, 17};
    case LEX_LOGICAL_AND: return {2, 18};
    case LEX_BITWISE_OR: return {3, 20};
    case LEX_BITWISE_XOR: return {4, 21};
    case LEX_BITWISE_AND: return {5, 22};
    case LEX_EQUAL: return {6, 4};
    case LEX_NOT_EQUAL: return {6, 3};
    case LEX_META_EQUAL: return {6, 7};
    case LEX_META_NOT_EQUAL: return {6, 8};
    case LEX_LESS_THAN: return {7, 1};
    case LEX_LESS_OR_EQUAL: return {7, 2};
    case LEX_GREATER_THAN: return {7, 6};
    case LEX_GREATER_OR_EQUAL: return {7, 5};
    case LEX_LEFT_SHIFT: return {8, 23};
    case LEX_RIGHT_SHIFT: return {8, 24};
    case LEX_URIGHT_SHIFT: return {8, 25};
    case LEX_PLUS: return {9, 11};
    case LEX_MINUS: return {9, 12};
    case LEX_MULTIPLY: return {10, 13};
    case LEX_DIVIDE: return {10, 14};
    case LEX_MODULUS: return {10, 15};
    default: return {0, 0};
  }
}

// 0 means the token is no prefix operator and stops the loop in ParseUnary, so no prefix kind may
// be 0. Plus and minus are in both tables; the position decides, as ParseUnary looks before an
// operand and ParseBinary after one.
int UnaryKindOf(int32_t token) {
  switch (token) {
    case LEX_PLUS: return 9;
    case LEX_MINUS: return 10;
    case LEX_BITWISE_NOT: return 19;
    case LEX_LOGICAL_NOT: return 16;
    default: return 0;
  }
}

// Folds ASCII letters only, so the result does not depend on the locale. The last comparison
// rejects a longer name: "absTimes" matches all 7 characters of "absTime", but its size is 8.
bool EqualsNoCase(const std::string& a, const char* b) {
  size_t i = 0;
  for (; b[i]; ++i) {
    if (i >= a.size()) return false;
    unsigned char c = static_cast<unsigned char>(a[i]);
    if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
    unsigned char d = static_cast<unsigned char>(b[i]);
    if (d >= 'A' && d <= 'Z') d += 'a' - 'A';
    if (c != d) return false;
  }
  return i == a.size();
}

// The literal of a value token, made straight from the token's value.
Literal* LiteralOf(int32_t token, const TokenValue& tv) {
  Literal* literal = nullptr;
  switch (token) {
    case LEX_INTEGER_VALUE:
    case LEX_REAL_VALUE: {
      Value value;
      if (token == LEX_INTEGER_VALUE) {
        value.AssignInt(tv.intValue);
      } else {
        value.AssignReal(tv.realValue);
      }
      // The size suffix travels beside the number as its factor; the value itself is not scaled
      // here.
      return Literal::FromValue(value, tv.factor);
    }
    case LEX_BOOLEAN_VALUE: literal = literal_from_bool(tv.boolValue); break;
    case LEX_STRING_VALUE: literal = literal_from_string(tv.strValue); break;
    case LEX_UNDEFINED_VALUE: return Literal::UndefinedLiteral();
    // Stands for the error literal, but would take any other token as well, so callers pass
    // literal tokens only.
    default: {
      Value value;
      value.AssignError();
      return Literal::FromValue(value);
    }
  }
  if (!literal) RecordError(ERR_MEM_ALLOC, "");
  return literal;
}

void DeleteAll(std::vector<ExprTree*>& trees) {
  for (ExprTree* t : trees) delete t;
  trees.clear();
}

// Counts the ParseExpression calls in progress.
class DepthGuard {
 public:
  // Counting in a constructor and destructor keeps depth right on every early return of
  // ParseExpression.
  explicit DepthGuard(int32_t& d) : depth(d) { ++depth; }
  ~DepthGuard() { --depth; }
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;

 private:
  int32_t& depth;
};

}  // namespace

// Returns false every time, so a caller can record the message and leave in one statement. The
// text after the token name closes a bracket opened in the message, as in "(got" ... ")".
bool JovalinParser::Fail(const std::string& text, int32_t kind, const char* after) {
  RecordError(ERR_PARSE_ERROR, text + Lexer::TokenName(kind) + after);
  return false;
}

// The nesting count alone does not bound a tree: 1+1+1+1 is read by a loop at a single nesting
// level, yet its tree grows by one level per operator. A height equal to kMaxTreeHeight still
// passes. On failure the tree remains the caller's to delete.
bool JovalinParser::CheckHeight(int height) {
  if (height <= kMaxTreeHeight) return true;
  return Fail("expression nested deeper than " + std::to_string(kMaxTreeHeight) + " levels at ",
              lexer.PeekToken());
}

void JovalinParser::SetOldSyntax(bool on) {
  oldSyntax = on;
  lexer.SetOldSyntax(on);
}

// Before any source is bound the answer is 0, which is LEX_TOKEN_ERROR, and the lexer is left
// alone.
int32_t JovalinParser::PeekToken(TokenValue* value) {
  return lexer.WasInitialized() ? lexer.PeekToken(value) : 0;
}

int32_t JovalinParser::ConsumeToken(TokenValue* value) {
  return lexer.WasInitialized() ? lexer.ConsumeToken(value) : 0;
}

// Every entry point that starts on new input passes through here. callerSource records whether
// ParseNextExpr may read on: it may after a source supplied by the caller, and not after one of
// the parser's own.
void JovalinParser::Bind(LexerSource* source, bool callerSource) {
  lexer.Initialize(source);
  nextFromCallerSource = callerSource;
}

// ---- entry points: records -------------------------------------------------

bool JovalinParser::ParseRecordInto(Jovalin& record, bool full) {
  if (ParseRecord(record, full, nullptr)) return true;
  // Attributes stored before the error are dropped, so a failed parse leaves an empty record and
  // not half of one.
  record.RemoveAll();
  return false;
}

bool JovalinParser::ParseRecordStringInto(const std::string& text, Jovalin& record, bool full) {
  stringSource.Rebind(&text, 0);
  Bind(&stringSource, false);
  return ParseRecordInto(record, full);
}

bool JovalinParser::ParseRecordTextInto(const char* text, Jovalin& record, bool full) {
  charSource.Rebind(text, 0);
  Bind(&charSource, false);
  return ParseRecordInto(record, full);
}

bool JovalinParser::ParseRecordFileInto(FILE* file, Jovalin& record, bool full) {
  fileSource.Rebind(file);
  Bind(&fileSource, false);
  return ParseRecordInto(record, full);
}

bool JovalinParser::ParseRecordSourceInto(LexerSource* source, Jovalin& record, bool full) {
  Bind(source, true);
  return ParseRecordInto(record, full);
}

// offset goes in as the place to start and comes back as the source's position, after a failure
// too. The parse is not a full one, since a full parse would refuse text that follows the closing
// bracket.
bool JovalinParser::ParseRecordStringIntoAt(const std::string& text, Jovalin& record,
                                            int32_t& offset) {
  stringSource.Rebind(&text, offset);
  Bind(&stringSource, false);
  bool ok = ParseRecordInto(record, false);
  offset = stringSource.Position();
  return ok;
}

bool JovalinParser::ParseRecordTextIntoAt(const char* text, Jovalin& record, int32_t& offset) {
  charSource.Rebind(text, offset);
  Bind(&charSource, false);
  bool ok = ParseRecordInto(record, false);
  offset = charSource.Position();
  return ok;
}

namespace {
// Runs a parse into a new record; the record is dropped when it fails.
template <typename ParseInto>
Jovalin* NewRecord(ParseInto parseInto) {
  // The nothrow form turns a failed allocation into a null pointer, which is reported as
  // ERR_MEM_ALLOC like the other failures here.
  std::unique_ptr<Jovalin> record(new (std::nothrow) Jovalin);
  if (!record) {
    RecordError(ERR_MEM_ALLOC, "");
    return nullptr;
  }
  if (!parseInto(*record)) return nullptr;
  return record.release();
}
}  // namespace

Jovalin* JovalinParser::ParseRecordString(const std::string& text, bool full) {
  return NewRecord([&](Jovalin& r) { return ParseRecordStringInto(text, r, full); });
}

Jovalin* JovalinParser::ParseRecordText(const char* text, bool full) {
  return NewRecord([&](Jovalin& r) { return ParseRecordTextInto(text, r, full); });
}

Jovalin* JovalinParser::ParseRecordFile(FILE* file, bool full) {
  return NewRecord([&](Jovalin& r) { return ParseRecordFileInto(file, r, full); });
}

Jovalin* JovalinParser::ParseRecordSource(LexerSource* source, bool full) {
  return NewRecord([&](Jovalin& r) { return ParseRecordSourceInto(source, r, full); });
}

Jovalin* JovalinParser::ParseRecordStringAt(const std::string& text, int32_t& offset) {
  return NewRecord([&](Jovalin& r) { return ParseRecordStringIntoAt(text, r, offset); });
}

Jovalin* JovalinParser::ParseRecordTextAt(const char* text, int32_t& offset) {
  return NewRecord([&](Jovalin& r) { return ParseRecordTextIntoAt(text, r, offset); });
}

// ---- entry points: expressions ----------------------------------------------

bool JovalinParser::ParseExprInto(ExprTree*& tree, bool full) {
  Built built;
  bool ok = ParseExpression(built, full);
  // Assigned on failure too, because a full parse that fails only at its end check leaves a
  // finished tree, which then belongs to the caller. The pointer held before is overwritten, not
  // deleted.
  tree = built.tree;
  return ok;
}

bool JovalinParser::ParseExprStringInto(const std::string& text, ExprTree*& tree, bool full) {
  stringSource.Rebind(&text, 0);
  Bind(&stringSource, false);
  return ParseExprInto(tree, full);
}

bool JovalinParser::ParseExprTextInto(const char* text, ExprTree*& tree, bool full) {
  charSource.Rebind(text, 0);
  Bind(&charSource, false);
  return ParseExprInto(tree, full);
}

bool JovalinParser::ParseExprSourceInto(LexerSource* source, ExprTree*& tree, bool full) {
  Bind(source, true);
  return ParseExprInto(tree, full);
}

ExprTree* JovalinParser::ParseExprString(const std::string& text, bool full) {
  ExprTree* tree = nullptr;
  if (ParseExprStringInto(text, tree, full)) return tree;
  // The tree can be set although the parse failed: a full parse of "1 2" builds the literal 1,
  // then meets another integer instead of the end.
  delete tree;
  return nullptr;
}

ExprTree* JovalinParser::ParseExprText(const char* text, bool full) {
  ExprTree* tree = nullptr;
  if (ParseExprTextInto(text, tree, full)) return tree;
  delete tree;
  return nullptr;
}

ExprTree* JovalinParser::ParseExprSource(LexerSource* source, bool full) {
  ExprTree* tree = nullptr;
  if (ParseExprSourceInto(source, tree, full)) return tree;
  delete tree;
  return nullptr;
}

// Reads the next expression from the caller's source without binding it again. The previous parse
// may have peeked one token beyond its expression; the lexer still holds that token and this call
// starts with it. The source must therefore stay alive between calls.
ExprTree* JovalinParser::ParseNextExpr() {
  if (!lexer.WasInitialized() || !nextFromCallerSource) return nullptr;
  Built built;
  if (ParseExpression(built, false)) return built.tree;
  delete built.tree;
  return nullptr;
}

// ---- grammar -------------------------------------------------------------------

// Expression: LogicalOr, optionally "?" Expression ":" Expression, or "?" ":"
// Expression. On failure out.tree is null, except when only the end check of
// a full parse failed: then the tree is left there for the caller.
bool JovalinParser::ParseExpression(Built& out, bool full) {
  // out stays empty until the whole expression is read, so a failure on the way never shows the
  // caller a tree that has been deleted.
  out = Built();
  DepthGuard guard(depth);
  // Parentheses, subscripts, call arguments, list elements and nested records all come back
  // through this method, so this one test bounds their recursion.
  if (depth > kMaxNesting) return false;

  Built first;
  if (!ParseBinary(1, first)) return false;
  Built result = first;
  if (lexer.PeekToken() == LEX_QMARK) {
    lexer.ConsumeToken();
    Built second;
    // With "a ?: b" there is no middle operand: second.tree stays null and goes to
    // Operation::Create that way.
    if (lexer.PeekToken() == LEX_COLON) {
      lexer.ConsumeToken();
    } else {
      if (!ParseExpression(second, false)) {
        delete first.tree;
        return false;
      }
      int32_t kind = lexer.ConsumeToken();
      if (kind != LEX_COLON) {
        delete first.tree;
        delete second.tree;
        return Fail("expected LEX_COLON, but got ", kind);
      }
    }
    Built third;
    // The last operand is a whole expression, which makes the operator group to the right: a ? b :
    // c ? d : e reads as a ? b : (c ? d : e).
    if (!ParseExpression(third, false)) {
      delete first.tree;
      delete second.tree;
      return false;
    }
    result.height = 1 + std::max({first.height, second.height, third.height});
    result.tree = Operation::Create(Operation::TernaryOp, first.tree, second.tree, third.tree);
    if (!result.tree || !CheckHeight(result.height)) {
      // Once created, the node owns its operands and deleting it is enough. Without a node the
      // three operands still belong to this method.
      if (result.tree) {
        delete result.tree;
      } else {
        delete first.tree;
        delete second.tree;
        delete third.tree;
      }
      return false;
    }
  }
  out = result;
  if (full) {
    // The tree has already been handed to out, so a leftover token fails the parse without
    // destroying it.
    int32_t kind = lexer.ConsumeToken();
    if (kind != LEX_END_OF_INPUT)
      return Fail("expected LEX_END_OF_INPUT on full parse, but got ", kind);
  }
  return true;
}

// The left-associative two-operand levels, by precedence climbing: an
// operand is parsed with the operators of the levels above minLevel.
bool JovalinParser::ParseBinary(int minLevel, Built& out) {
  Built left;
  if (!ParseUnary(left)) return false;
  for (;;) {
    int32_t token = lexer.PeekToken();
    BinaryOperator op = BinaryOperatorOf(token);
    if (op.level == 0 || op.level < minLevel) break;
    lexer.ConsumeToken();
    Built right;
    // Asking for the level above the operator's own gives left grouping. In a - b - c the right
    // side is read from level 10 up, so it stops at the second minus and the loop builds (a - b) -
    // c. In a + b * c the same call takes in b * c as one operand.
    if (!ParseBinary(op.level + 1, right)) {
      delete left.tree;
      return false;
    }
    int height = 1 + std::max(left.height, right.height);
    ExprTree* node =
        Operation::Create(static_cast<Operation::OpKind>(op.kind), left.tree, right.tree, nullptr);
    if (!node) {
      delete left.tree;
      delete right.tree;
      return false;
    }
    // The node has taken both operands over, so from here on deleting it releases them as well.
    left.tree = node;
    left.height = height;
    if (!CheckHeight(height)) {
      delete node;
      return false;
    }
  }
  out = left;
  return true;
}

// A run of prefix operators is read in a loop rather than by recursion, so a
// long run cannot exhaust the stack before the height bound refuses it.
bool JovalinParser::ParseUnary(Built& out) {
  std::vector<int> kinds;
  while (int kind = UnaryKindOf(lexer.PeekToken())) {
    lexer.ConsumeToken();
    kinds.push_back(kind);
    // The extra 1 is the operand still to come, which is at least one level high. No tree exists
    // yet, so there is nothing to delete.
    if (!CheckHeight(static_cast<int>(kinds.size()) + 1)) return false;
  }
  Built operand;
  if (!ParsePostfix(operand)) return false;
  // The operator nearest the operand must be applied first, hence the reverse order: for -!x the
  // list holds minus then not, and the tree becomes -(!x).
  for (auto kind = kinds.rbegin(); kind != kinds.rend(); ++kind) {
    ExprTree* node =
        Operation::Create(static_cast<Operation::OpKind>(*kind), operand.tree, nullptr, nullptr);
    if (!node) {
      delete operand.tree;
      return false;
    }
    operand.tree = node;
    ++operand.height;
    if (!CheckHeight(operand.height)) {
      delete operand.tree;
      return false;
    }
  }
  out = operand;
  return true;
}

// Subscripts and selections bind tighter than prefix operators and apply from left to right, each
// wrapping the tree so far. For a.b.c the height goes 1, 2, 3.
bool JovalinParser::ParsePostfix(Built& out) {
  Built tree;
  if (!ParsePrimary(tree)) return false;
  for (;;) {
    int32_t token = lexer.PeekToken();
    if (token == LEX_OPEN_BOX) {
      lexer.ConsumeToken();
      Built index;
      if (!ParseExpression(index, false)) {
        delete tree.tree;
        return false;
      }
      ExprTree* node = Operation::Create(Operation::SubscriptOp, tree.tree, index.tree, nullptr);
      if (!node) {
        delete tree.tree;
        delete index.tree;
        return false;
      }
      tree.tree = node;
      tree.height = 1 + std::max(tree.height, index.height);
      // The bracket is consumed before the height is looked at, and the index already belongs to
      // the node, so one delete covers both failures.
      if (lexer.ConsumeToken() != LEX_CLOSE_BOX || !CheckHeight(tree.height)) {
        delete tree.tree;
        return false;
      }
    } else if (token == LEX_SELECTION) {
      lexer.ConsumeToken();
      int32_t kind = lexer.ConsumeToken();
      if (kind != LEX_IDENTIFIER) {
        delete tree.tree;
        return Fail("second argument of selector must be an identifier (got", kind, ")");
      }
      // The name is still in the lexer's current value here, since nothing has been lexed since
      // the identifier was consumed.
      ExprTree* node = AttributeReference::Create(tree.tree, lexer.CurrentValue().strValue, false);
      if (!node) {
        delete tree.tree;
        return false;
      }
      tree.tree = node;
      ++tree.height;
      if (!CheckHeight(tree.height)) {
        delete tree.tree;
        return false;
      }
    } else {
      break;
    }
  }
  out = tree;
  return true;
}

bool JovalinParser::ParsePrimary(Built& out) {
  out = Built();
  int32_t token = lexer.PeekToken();
  // Read in place: valid until the next token is lexed.
  TokenValue& tv = lexer.CurrentValue();
  switch (token) {
    case LEX_INTEGER_VALUE:
    case LEX_REAL_VALUE:
    case LEX_BOOLEAN_VALUE:
    case LEX_STRING_VALUE:
    case LEX_UNDEFINED_VALUE:
    case LEX_ERROR_VALUE: {
      // Consuming a token that was already peeked lexes nothing, so tv still describes this
      // literal.
      lexer.ConsumeToken();
      out.tree = LiteralOf(token, tv);
      out.height = 1;
      return out.tree != nullptr;
    }
    case LEX_IDENTIFIER: {
      lexer.ConsumeToken();
      std::string name = std::move(tv.strValue);  // the peek below lexes anew
      // A name is a call when the next token is an opening parenthesis. That token is only peeked,
      // because ParseArgumentList consumes it.
      if (lexer.PeekToken() == LEX_OPEN_PAREN) return ParseFunctionCall(name, out);
      out.tree = AttributeReference::Create(nullptr, std::move(name), false);
      out.height = 1;
      return out.tree != nullptr;
    }
    case LEX_SELECTION: {
      lexer.ConsumeToken();
      int32_t kind = lexer.ConsumeToken();
      if (kind != LEX_IDENTIFIER) {
        return Fail("need identifier in selection expression (got", kind, ")");
      }
      // The leading selection has no scope tree and is marked by the last argument, true, where a
      // plain name passes false.
      out.tree = AttributeReference::Create(nullptr, lexer.CurrentValue().strValue, true);
      out.height = 1;
      return out.tree != nullptr;
    }
    case LEX_OPEN_BOX: {
      std::unique_ptr<Jovalin> record(new (std::nothrow) Jovalin);
      if (!record) {
        RecordError(ERR_MEM_ALLOC, "");
        return false;
      }
      int height = 0;
      // ParseRecord consumes the opening bracket itself. Passing a height makes it measure and
      // check the nested record; the entry points pass null.
      if (!ParseRecord(*record, false, &height)) return false;
      out.tree = record.release();
      out.height = height;
      return true;
    }
    case LEX_OPEN_PAREN: {
      lexer.ConsumeToken();
      Built inner;
      if (!ParseExpression(inner, false)) return false;
      int32_t kind = lexer.ConsumeToken();
      if (kind != LEX_CLOSE_PAREN) {
        delete inner.tree;
        return Fail("exptected LEX_CLOSE_PAREN, but got ", kind);
      }
      // Parentheses become a node of their own, so they count towards the height: (1) is 2 levels
      // high.
      out.tree = Operation::Create(Operation::ParenthesesOp, inner.tree, nullptr, nullptr);
      if (!out.tree) {
        delete inner.tree;
        return false;
      }
      out.height = inner.height + 1;
      if (!CheckHeight(out.height)) {
        delete out.tree;
        out.tree = nullptr;
        return false;
      }
      return true;
    }
    case LEX_OPEN_BRACE: return ParseExprList(out, false);
    default: return false;
  }
}

// On failure the arguments read so far are deleted and the vector is empty. An empty list gives
// height 0, so a call without arguments ends up 1 high.
bool JovalinParser::ParseArgumentList(std::vector<ExprTree*>& arguments, int& height) {
  height = 0;
  int32_t kind = lexer.ConsumeToken();
  if (kind != LEX_OPEN_PAREN) return Fail("expected LEX_OPEN_PAREN but got ", kind);
  if (lexer.PeekToken() == LEX_CLOSE_PAREN) {
    lexer.ConsumeToken();
    return true;
  }
  for (;;) {
    Built argument;
    if (!ParseExpression(argument, false)) {
      DeleteAll(arguments);
      return false;
    }
    arguments.push_back(argument.tree);
    height = std::max(height, argument.height);
    kind = lexer.PeekToken();
    // Lenient semantics also accept a semicolon between arguments. An argument must follow either
    // separator, so f(1,) fails in ParseExpression.
    if (kind == LEX_COMMA || (kind == LEX_SEMICOLON && LenientSemanticsOn())) {
      lexer.ConsumeToken();
      continue;
    }
    if (kind == LEX_CLOSE_PAREN) {
      lexer.ConsumeToken();
      return true;
    }
    DeleteAll(arguments);
    return Fail("expected LEX_COMMA or LEX_CLOSE_PAREN but got ", kind);
  }
}

// absTime("...") and relTime("...") with one string literal become time
// literals when they are read.
bool JovalinParser::ParseFunctionCall(const std::string& name, Built& out) {
  std::vector<ExprTree*> arguments;
  int height = 0;
  if (!ParseArgumentList(arguments, height)) return false;
  bool absTime = EqualsNoCase(name, "absTime");
  // The names match in any letter case. Anything but one plain string literal stays an ordinary
  // call: absTime(x) does, and so does a string in extra parentheses, as its node is an operation.
  if ((absTime || EqualsNoCase(name, "relTime")) && arguments.size() == 1 &&
      arguments[0]->NodeKind() == ExprTree::LiteralNode) {
    std::string text;
    if (static_cast<const Literal*>(arguments[0])->GetValue().IsStringValue(text)) {
      ExprTree* literal = absTime ? Literal::AbsTimeFromText(text) : Literal::RelTimeFromText(text);
      // Text that gives no time literal fails the whole parse; there is no fallback to a call.
      if (!literal) {
        DeleteAll(arguments);
        return false;
      }
      DeleteAll(arguments);
      out.tree = literal;
      // The literal replaces the call, so the argument's level is not added.
      out.height = 1;
      return true;
    }
  }
  out.tree = FunctionCall::MakeFunctionCall(name, arguments);
  out.height = height + 1;
  if (!out.tree) return false;
  if (!CheckHeight(out.height)) {
    delete out.tree;
    out.tree = nullptr;
    return false;
  }
  return true;
}

// Most attributes are a single literal: one that the next token (";" or
// "]") ends is made without the climb through the expression levels, which
// would give the same literal (null when it could not be made). False, with
// nothing read, for any other value and where the nesting bound must be
// checked on the way.
bool JovalinParser::ParseLoneLiteral(Built& out) {
  const int32_t token = lexer.PeekToken();
  if (!IsLiteralToken(token)) return false;
  // The depth test is the one ParseExpression would make after counting itself. The peek above is
  // needed before the lexer can look further. "a = 5;" passes, while in "a = 5 + 1;" the following
  // byte is a plus and the general path takes over.
  if (depth + 1 > kMaxNesting || !lexer.FollowingTokenStartsWith(';', ']')) return false;
  lexer.ConsumeToken();
  // True is returned even when this is null, because the token has been consumed and no other path
  // could read it again.
  out.tree = LiteralOf(token, lexer.CurrentValue());
  out.height = 1;
  return true;
}

// One "name = expression" of a record, the token of its name consumed
// already (kind); the value's height raises tallest.
bool JovalinParser::ParseAttribute(Jovalin& record, int& tallest, int32_t kind) {
  if (kind != LEX_IDENTIFIER)
    return Fail("while parsing jovalin:  expected LEX_IDENTIFIER  but got ", kind);
  // Moved out now, since lexing a further token replaces the current value.
  std::string name = std::move(lexer.CurrentValue().strValue);
  kind = lexer.ConsumeInPlace('=') ? LEX_BOUND_TO : lexer.ConsumeToken();
  if (kind != LEX_BOUND_TO)
    return Fail("while parsing jovalin:  expected LEX_BOUND_TO  but got ", kind);
  Built value;
  // When the shortcut applied, a null tree is the failure. When it did not, nothing was consumed
  // and the ordinary climb reads the value from its first token.
  if (ParseLoneLiteral(value) ? !value.tree : !ParseExpression(value, false)) return false;
  // The record owns the tree only after a successful insert.
  if (!record.InsertExpr(std::move(name), value.tree)) {
    delete value.tree;
    return false;
  }
  tallest = std::max(tallest, value.height);
  return true;
}

// Reads "[", the attributes and "]". In "[a=1;b=2]" held in memory, the first attribute goes
// through ParseAttribute, the semicolon is passed in place, b=2 is taken by ConsumeLoneAttribute,
// and the peeked "]" ends the loop. Where the in-place steps do not apply, the same grammar is
// read token by token.
bool JovalinParser::ParseRecord(Jovalin& record, bool full, int* height) {
  record.RemoveAll();
  int tallest = 0;
  if (lexer.ConsumeToken() != LEX_OPEN_BOX) return false;
  if (lexer.PeekToken() != LEX_CLOSE_BOX) {
    // After a ";" passed in place nothing of what follows has been read:
    // an attribute that is a lone literal is then read where it stands.
    bool afterSemicolon = false;
    for (;;) {
      if (afterSemicolon) {
        afterSemicolon = false;
        Lexer::LoneAttribute attribute;
        // The lexer requires that its last token be consumed, which the semicolon passed in place
        // ensures. The depth test keeps the nesting bound the same as on the general path.
        if (depth + 1 <= kMaxNesting && lexer.ConsumeLoneAttribute(attribute)) {
          // A string's text is a view of the source's bytes and is not in the lexer's current
          // value, so the two cases take their data from different places.
          ExprTree* literal =
              attribute.kind == LEX_STRING_VALUE
                  ? literal_from_string(attribute.text.data(), attribute.text.size())
                  : LiteralOf(attribute.kind, lexer.CurrentValue());
          if (!literal) {
            // LiteralOf records its own failure for strings and booleans, but this string did not
            // go through it.
            if (attribute.kind == LEX_STRING_VALUE) RecordError(ERR_MEM_ALLOC, "");
            return false;
          }
          if (!record.InsertExpr(std::string(attribute.name), literal)) {
            delete literal;
            return false;
          }
          tallest = std::max(tallest, 1);
        } else {
          while (lexer.PeekToken() == LEX_SEMICOLON) lexer.ConsumeToken();
          // Semicolons before the closing bracket are allowed, so "[a=1;]" ends here.
          if (lexer.PeekToken() == LEX_CLOSE_BOX) break;
          if (!ParseAttribute(record, tallest, lexer.ConsumeToken())) return false;
        }
      } else {
        int32_t kind = lexer.ConsumeToken();
        if (kind == LEX_SEMICOLON) continue;
        if (!ParseAttribute(record, tallest, kind)) return false;
      }
      // This works only over memory and with the last token consumed. When the value was read by
      // the general path, the token after it has already been peeked, and the code below handles
      // it.
      if (lexer.ConsumeInPlace(';')) {
        afterSemicolon = true;
        continue;
      }
      int32_t kind = lexer.PeekToken();
      if (kind == LEX_SEMICOLON) {
        while (lexer.PeekToken() == LEX_SEMICOLON) lexer.ConsumeToken();
        if (lexer.PeekToken() == LEX_CLOSE_BOX) break;
        continue;
      }
      if (kind == LEX_CLOSE_BOX) break;
      return Fail("while parsing jovalin:  expected LEX_SEMICOLON or LEX_CLOSE_BOX but got ", kind);
    }
  }
  lexer.ConsumeToken();  // the "]"
  // An empty record is 1 high, and otherwise it is one more than its tallest value. On failure the
  // record is left to the caller, who owns it.
  if (height) {
    *height = tallest + 1;
    if (!CheckHeight(*height)) return false;
  }
  if (full) {
    int32_t kind = lexer.ConsumeToken();
    if (kind != LEX_END_OF_INPUT) {
      return Fail("while parsing jovalin:  expected LEX_END_OF_INPUT for full parse but got ",
                  kind);
    }
  }
  return true;
}

// An empty list is 1 high; {1,{2}} is 3, as the inner list is 2. Unlike ParseExpression, a failed
// end check here deletes the tree.
bool JovalinParser::ParseExprList(Built& out, bool full) {
  out = Built();
  int32_t kind = lexer.ConsumeToken();
  if (kind != LEX_OPEN_BRACE) {
    return Fail("while parsing expression list:  expected LEX_OPEN_BRACE but got ", kind);
  }
  std::vector<ExprTree*> elements;
  int tallest = 0;
  if (lexer.PeekToken() != LEX_CLOSE_BRACE) {
    for (;;) {
      // Kept for the message: it names the token where the failed element began, not the one where
      // the inner parse stopped.
      int32_t start = lexer.PeekToken();
      Built element;
      if (!ParseExpression(element, false)) {
        DeleteAll(elements);
        return Fail(
            "while parsing expression list:  expected LEX_CLOSE_BRACE or LEX_COMMA but got ",
            start);
      }
      elements.push_back(element.tree);
      tallest = std::max(tallest, element.height);
      kind = lexer.PeekToken();
      if (kind == LEX_COMMA) {
        lexer.ConsumeToken();
        // A comma calls for another element, so "{1,}" fails when ParseExpression meets the
        // closing brace.
        continue;
      }
      if (kind == LEX_CLOSE_BRACE) break;
      DeleteAll(elements);
      return Fail("while parsing expression list:  expected LEX_CLOSE_BRACE or LEX_COMMA but got ",
                  kind);
    }
  }
  lexer.ConsumeToken();  // the "}"
  ExprList* list = ExprList::FromVector(elements);
  if (!list) {
    // Without a list the elements still belong to this method; after success the list owns them,
    // and the failures below delete only the list.
    DeleteAll(elements);
    return false;
  }
  out.tree = list;
  out.height = tallest + 1;
  if (!CheckHeight(out.height)) {
    delete list;
    out.tree = nullptr;
    return false;
  }
  if (full) {
    kind = lexer.ConsumeToken();
    if (kind != LEX_END_OF_INPUT) {
      delete list;
      out.tree = nullptr;
      return Fail(
          "while parsing expression list:  expected LEX_END_OF_INPUT for full parse but got ",
          kind);
    }
  }
  return true;
}

}  // namespace jovalin
