/*
 * Turns expression text into a tree of Node objects. A Lexer hands out one Token at a time and
 * stops at "}}" or the end of the text; the Parser keeps the current token in tok_ and descends by
 * precedence from || through &&, equality and relational comparisons, "!" and postfix access down
 * to literals, identifiers, calls and parentheses, with every binary operator associating to the
 * left. Depth is limited twice: Make refuses nodes whose tree depth passes kMaxNesting, and level_
 * counts the recursion through parentheses, "!", brackets and calls. Every error names a 1-based
 * byte position.
 */
#include "jix/exprparser/parser.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "base/format.h"
#include "jix/exprparser/number.h"
#include "jix/exprparser/text.h"

namespace jix::exprparser {
namespace {

enum class Tok {
  kEnd,  // "}}" or the end of the text
  kIdent,
  kNumber,
  kString,
  kLParen,
  kRParen,
  kLBracket,
  kRBracket,
  kComma,
  kDot,
  kDotStar,
  kNot,
  kLess,
  kLessEqual,
  kGreater,
  kGreaterEqual,
  kEqual,
  kNotEqual,
  kAnd,
  kOr,
};

// offset is 0-based; messages and node positions use offset + 1.
struct Token {
  Tok kind = Tok::kEnd;
  size_t offset = 0;      // 0-based start in the text
  std::string_view text;  // as written
  // For numbers and strings, the value the lexer already decoded; is_float picks the kind of
  // number node.
  Value literal;          // numbers and strings
  bool is_float = false;
};

bool IsIdentStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
// A '-' after the first character belongs to the identifier, so "foo-bar" is one name.
bool IsIdentChar(char c) { return IsIdentStart(c) || (c >= '0' && c <= '9') || c == '-'; }

// How a token is named in messages.
std::string Describe(const Token& t) {
  // The end token has empty text at the real end of the text, and "}}" when it stopped there.
  if (t.kind == Tok::kEnd) return t.text.empty() ? "end of expression" : "\"}}\"";
  return base::Quote(t.text);
}

class Lexer {
 public:
  explicit Lexer(std::string_view src) : src_(src) {}

  // At the end of the text an empty kEnd token is returned, and every later call returns one
  // again.
  base::Result<Token> Next() {
    while (pos_ < src_.size() && IsSpace(src_[pos_])) ++pos_;
    Token t;
    t.offset = pos_;
    if (pos_ >= src_.size()) return t;
    const char c = src_[pos_];
    const char n = pos_ + 1 < src_.size() ? src_[pos_ + 1] : '\0';
    // Lexing stops here; text after "}}" is never read.
    if (c == '}' && n == '}') return Take(Tok::kEnd, 2);
    if (IsIdentStart(c)) {
      size_t end = pos_ + 1;
      while (end < src_.size() && IsIdentChar(src_[end])) ++end;
      return Take(Tok::kIdent, end - pos_);
    }
    // A '-' always starts a number, as there is no unary minus: "-x" fails as an invalid number.
    if (c == '-' || (c >= '0' && c <= '9')) return Number();
    if (c == '\'') return String();
    switch (c) {
      case '(':
        return Take(Tok::kLParen, 1);
      case ')':
        return Take(Tok::kRParen, 1);
      case '[':
        return Take(Tok::kLBracket, 1);
      case ']':
        return Take(Tok::kRBracket, 1);
      case ',':
        return Take(Tok::kComma, 1);
      case '.':
        return n == '*' ? Take(Tok::kDotStar, 2) : Take(Tok::kDot, 1);
      case '!':
        return n == '=' ? Take(Tok::kNotEqual, 2) : Take(Tok::kNot, 1);
      case '<':
        return n == '=' ? Take(Tok::kLessEqual, 2) : Take(Tok::kLess, 1);
      case '>':
        return n == '=' ? Take(Tok::kGreaterEqual, 2) : Take(Tok::kGreater, 1);
      case '=':
        if (n == '=') return Take(Tok::kEqual, 2);
        break;
      case '&':
        if (n == '&') return Take(Tok::kAnd, 2);
        break;
      case '|':
        if (n == '|') return Take(Tok::kOr, 2);
        break;
      default:
        break;
    }
    // The unexpected character is quoted as its whole UTF-8 sequence; the position is its byte
    // offset plus one.
    size_t end = pos_;
    text::DecodeRune(src_, &end);
    return base::Fail(
        base::Error::New(base::Sprintf("unexpected character %s at position %d",
                                       base::Quote(src_.substr(pos_, end - pos_)), pos_ + 1)));
  }

 private:
  static bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  }

  Token Take(Tok kind, size_t length) {
    Token t;
    t.kind = kind;
    t.offset = pos_;
    t.text = src_.substr(pos_, length);
    pos_ += length;
    return t;
  }

  base::Result<Token> Number() {
    const std::string_view rest = src_.substr(pos_);
    const NumberScan scan = ScanNumber(rest);
    size_t length = scan.length;
    // A literal must not run straight into letters, digits or a point ("010", "1.", "0x",
    // "1e+5", "5abc"): such text is no number of the language.
    const bool runs_on = length < rest.size() && (IsIdentChar(rest[length]) || rest[length] == '.');
    // For "5abc" the scan stops after 1 byte, so the run is widened to "5abc" for the message;
    // when nothing scanned, at least one byte is quoted.
    if (length == 0 || runs_on) {
      while (length < rest.size() && (IsIdentChar(rest[length]) || rest[length] == '.')) ++length;
      return base::Fail(base::Error::New(
          base::Sprintf("invalid number %s at position %d",
                        base::Quote(rest.substr(0, std::max<size_t>(length, 1))), pos_ + 1)));
    }
    const std::string_view literal = rest.substr(0, length);
    const NumberValue value = ParseNumber(literal, scan);
    // Every kOutOfRange result is reported with this message.
    if (value.type == NumberValue::kOutOfRange) {
      return base::Fail(base::Error::New(base::Sprintf(
          "integer %s at position %d is outside the 32-bit range", literal, pos_ + 1)));
    }
    Token t = Take(Tok::kNumber, length);
    t.is_float = value.type == NumberValue::kFloat;
    t.literal = t.is_float ? Value::Float(value.f) : Value::Int(value.i);
    return t;
  }

  base::Result<Token> String() {
    std::string value;
    size_t i = pos_ + 1;
    while (true) {
      // A doubled quote inside a string is one quote, so 'it''s' becomes it's; there are no other
      // escapes, and the token's text keeps the quotes as written.
      const size_t quote = src_.find('\'', i);
      if (quote == std::string_view::npos) {
        return base::Fail(base::Error::New(
            base::Sprintf("unterminated string starting at position %d", pos_ + 1)));
      }
      value.append(src_.substr(i, quote - i));
      if (quote + 1 < src_.size() && src_[quote + 1] == '\'') {
        value.push_back('\'');
        i = quote + 2;
        continue;
      }
      // The token spans from the opening quote through the closing one.
      Token t = Take(Tok::kString, quote + 1 - pos_);
      t.literal = Value::Str(std::move(value));
      return t;
    }
  }

  std::string_view src_;
  size_t pos_ = 0;
};

class Parser {
 public:
  explicit Parser(std::string_view src) : lexer_(src) {}

  base::Result<std::unique_ptr<Node>> Parse() {
    // Loads the first token, so tok_ is always the next token not yet consumed.
    if (auto err = Advance()) return base::Fail(err);
    auto root = ParseOr();
    if (!root) return root;
    // Anything left before "}}" or the end is an error; "a b" fails at b.
    if (tok_.kind != Tok::kEnd) return base::Fail(Unexpected());
    return root;
  }

 private:
  using NodeResult = base::Result<std::unique_ptr<Node>>;

  base::Error Advance() {
    auto next = lexer_.Next();
    if (!next) return next.error();
    tok_ = std::move(*next);
    return {};
  }

  base::Error Unexpected() const {
    if (tok_.kind == Tok::kEnd) {
      return base::Error::New(
          base::Sprintf("unexpected %s at position %d", Describe(tok_), tok_.offset + 1));
    }
    return base::Error::New(
        base::Sprintf("unexpected token %s at position %d", Describe(tok_), tok_.offset + 1));
  }

  base::Error Expect(Tok kind, std::string_view what) {
    if (tok_.kind != kind) {
      return base::Error::New(base::Sprintf("expected %s but found %s at position %d", what,
                                            Describe(tok_), tok_.offset + 1));
    }
    return Advance();
  }

  // Builds a node over `children`, refusing trees deeper than kMaxNesting.
  NodeResult Make(NodeKind kind, size_t offset, std::vector<std::unique_ptr<Node>> children) {
    // A node's depth is 1 plus that of its deepest child.
    auto node = std::make_unique<Node>();
    node->kind = kind;
    node->position = offset + 1;
    int depth = 1;
    for (const auto& child : children) depth = std::max(depth, child->depth + 1);
    if (depth > kMaxNesting) return base::Fail(TooDeep(offset));
    node->depth = static_cast<uint16_t>(depth);
    node->children = std::move(children);
    return node;
  }

  static base::Error TooDeep(size_t offset) {
    return base::Error::New(base::Sprintf("expression nested deeper than %d levels at position %d",
                                          kMaxNesting, offset + 1));
  }

  // Guards the recursion of the descent itself (parentheses and "!" make no nodes of their
  // own depth, or not enough of it).
  struct Nest {
    // Each guarded recursion raises level_ for its scope, and the destructor lowers it on every
    // return path. "((((x))))" yields one variable node of depth 1 but raises level_ to 4.
    explicit Nest(int* level) : level(level) { ++*level; }
    ~Nest() { --*level; }
    int* level;
  };

  template <class Operand, class OpOf>
  NodeResult ParseBinary(Operand operand, OpOf op_of) {
    auto left = (this->*operand)();
    if (!left) return left;
    while (true) {
      // "a == b == c" yields ((a == b) == c); each binary node takes its left operand's position.
      auto op = op_of(tok_.kind);
      if (!op) return left;
      const size_t offset = (*left)->position - 1;
      if (auto err = Advance()) return base::Fail(err);
      auto right = (this->*operand)();
      if (!right) return right;
      std::vector<std::unique_ptr<Node>> children;
      children.push_back(std::move(*left));
      children.push_back(std::move(*right));
      const NodeKind kind = op->first;
      auto node = Make(kind, offset, std::move(children));
      if (!node) return node;
      (*node)->compare = op->second.compare;
      (*node)->logical = op->second.logical;
      left = std::move(node);
    }
  }

  // Carries the operator for either node kind; ParseBinary copies both fields, and the one that
  // does not apply keeps its default.
  struct Ops {
    CompareOp compare = CompareOp::kEqual;
    LogicalOp logical = LogicalOp::kAnd;
  };
  using OpMatch = std::optional<std::pair<NodeKind, Ops>>;

  NodeResult ParseOr() {
    return ParseBinary(&Parser::ParseAnd, [](Tok t) -> OpMatch {
      if (t == Tok::kOr) return std::pair{NodeKind::kLogical, Ops{.logical = LogicalOp::kOr}};
      return std::nullopt;
    });
  }

  NodeResult ParseAnd() {
    return ParseBinary(&Parser::ParseEquality, [](Tok t) -> OpMatch {
      if (t == Tok::kAnd) return std::pair{NodeKind::kLogical, Ops{.logical = LogicalOp::kAnd}};
      return std::nullopt;
    });
  }

  NodeResult ParseEquality() {
    return ParseBinary(&Parser::ParseRelational, [](Tok t) -> OpMatch {
      if (t == Tok::kEqual) return std::pair{NodeKind::kComparison, Ops{CompareOp::kEqual}};
      if (t == Tok::kNotEqual) return std::pair{NodeKind::kComparison, Ops{CompareOp::kNotEqual}};
      return std::nullopt;
    });
  }

  NodeResult ParseRelational() {
    return ParseBinary(&Parser::ParseUnary, [](Tok t) -> OpMatch {
      switch (t) {
        case Tok::kLess:
          return std::pair{NodeKind::kComparison, Ops{CompareOp::kLess}};
        case Tok::kLessEqual:
          return std::pair{NodeKind::kComparison, Ops{CompareOp::kLessEqual}};
        case Tok::kGreater:
          return std::pair{NodeKind::kComparison, Ops{CompareOp::kGreater}};
        case Tok::kGreaterEqual:
          return std::pair{NodeKind::kComparison, Ops{CompareOp::kGreaterEqual}};
        default:
          return std::nullopt;
      }
    });
  }

  NodeResult ParseUnary() {
    if (tok_.kind != Tok::kNot) return ParsePostfix();
    Nest nest(&level_);
    // Checked before advancing, so the error points at the "!" that goes too deep.
    if (level_ > kMaxNesting) return base::Fail(TooDeep(tok_.offset));
    const size_t offset = tok_.offset;
    if (auto err = Advance()) return base::Fail(err);
    // Recursing here lets "!!x" nest two kNot nodes.
    auto operand = ParseUnary();
    if (!operand) return operand;
    std::vector<std::unique_ptr<Node>> children;
    children.push_back(std::move(*operand));
    return Make(NodeKind::kNot, offset, std::move(children));
  }

  NodeResult ParsePostfix() {
    auto node = ParsePrimary();
    if (!node) return node;
    while (true) {
      const size_t offset = (*node)->position - 1;
      std::vector<std::unique_ptr<Node>> children;
      // ".*" wraps the node in kArrayDeref; further postfix access applies to that result.
      if (tok_.kind == Tok::kDotStar) {
        if (auto err = Advance()) return base::Fail(err);
        children.push_back(std::move(*node));
        node = Make(NodeKind::kArrayDeref, offset, std::move(children));
      } else if (tok_.kind == Tok::kDot) {
        if (auto err = Advance()) return base::Fail(err);
        // The name must lex as an identifier, so "a.true" is accepted while "a.1" is an error.
        if (tok_.kind != Tok::kIdent) {
          return base::Fail(base::Error::New(
              base::Sprintf("expected a property name after \".\" but found %s at position %d",
                            Describe(tok_), tok_.offset + 1)));
        }
        // Property names are stored in lower case.
        std::string name = text::LowerAscii(tok_.text);
        if (auto err = Advance()) return base::Fail(err);
        children.push_back(std::move(*node));
        node = Make(NodeKind::kObjectDeref, offset, std::move(children));
        if (node) (*node)->text = std::move(name);
      } else if (tok_.kind == Tok::kLBracket) {
        Nest nest(&level_);
        if (level_ > kMaxNesting) return base::Fail(TooDeep(tok_.offset));
        if (auto err = Advance()) return base::Fail(err);
        // Any full expression may serve as the index, as in a['b'] or a[0].
        auto index = ParseOr();
        if (!index) return index;
        if (auto err = Expect(Tok::kRBracket, "\"]\"")) return base::Fail(err);
        children.push_back(std::move(*node));
        children.push_back(std::move(*index));
        node = Make(NodeKind::kIndexAccess, offset, std::move(children));
      } else {
        return node;
      }
      // Make refuses nodes that are too deep; the loop ends with that error.
      if (!node) return node;
    }
  }

  NodeResult Literal(NodeKind kind, Value value) {
    // A node without children has depth 1; its value is stored before the parser moves past the
    // token.
    auto node = Make(kind, tok_.offset, {});
    (*node)->literal = std::move(value);
    if (auto err = Advance()) return base::Fail(err);
    return node;
  }

  NodeResult ParsePrimary() {
    switch (tok_.kind) {
      case Tok::kNumber:
        return Literal(tok_.is_float ? NodeKind::kFloat : NodeKind::kInteger, tok_.literal);
      case Tok::kString:
        return Literal(NodeKind::kString, tok_.literal);
      case Tok::kLParen: {
        Nest nest(&level_);
        if (level_ > kMaxNesting) return base::Fail(TooDeep(tok_.offset));
        if (auto err = Advance()) return base::Fail(err);
        auto inner = ParseOr();
        if (!inner) return inner;
        if (auto err = Expect(Tok::kRParen, "\")\"")) return base::Fail(err);
        return inner;
      }
      case Tok::kIdent:
        return Identifier();
      default:
        return base::Fail(Unexpected());
    }
  }

  NodeResult Identifier() {
    const std::string_view name = tok_.text;
    const size_t offset = tok_.offset;
    // The keywords are recognised in lower case only; `TRUE` is a variable.
    if (name == "null") return Literal(NodeKind::kNull, Value());
    if (name == "true") return Literal(NodeKind::kBoolean, Value::Bool(true));
    if (name == "false") return Literal(NodeKind::kBoolean, Value::Bool(false));
    if (auto err = Advance()) return base::Fail(err);
    // An identifier not followed by "(" is a variable, stored lower-cased and mapped to a context
    // name.
    if (tok_.kind != Tok::kLParen) {
      auto node = Make(NodeKind::kVariable, offset, {});
      (*node)->text = text::LowerAscii(name);
      (*node)->context = ContextNameOf((*node)->text);
      return node;
    }
    Nest nest(&level_);
    if (level_ > kMaxNesting) return base::Fail(TooDeep(tok_.offset));
    if (auto err = Advance()) return base::Fail(err);
    std::vector<std::unique_ptr<Node>> args;
    // "f()" takes the else branch and just consumes ")"; a trailing comma as in "f(a,)" fails
    // because ParseOr then meets ")".
    if (tok_.kind != Tok::kRParen) {
      while (true) {
        auto arg = ParseOr();
        if (!arg) return arg;
        args.push_back(std::move(*arg));
        if (tok_.kind == Tok::kComma) {
          if (auto err = Advance()) return base::Fail(err);
          continue;
        }
        if (auto err = Expect(Tok::kRParen, "\",\" or \")\"")) return base::Fail(err);
        break;
      }
    } else if (auto err = Advance()) {
      return base::Fail(err);
    }
    // The call node keeps the name as written, and FunctionOf is given it unchanged.
    auto node = Make(NodeKind::kFunctionCall, offset, std::move(args));
    if (!node) return node;
    (*node)->text = std::string(name);
    (*node)->function = FunctionOf(name);
    return node;
  }

  Lexer lexer_;
  Token tok_;
  int level_ = 0;
};

}  // namespace

// Each call builds a fresh Parser and Lexer over the text.
base::Result<std::unique_ptr<Node>> ParseExpression(std::string_view text) {
  return Parser(text).Parse();
}

}  // namespace jix::exprparser
