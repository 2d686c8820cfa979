/*
 * Turns GraphQL source text, both operations and schema definitions, into an ast::Document by
 * recursive descent. Parse builds a Parser, which pulls tokens from the Lexer into tok_, the one
 * token of lookahead by which the methods choose their branch. A method expects tok_ on the first
 * token of its construct and leaves it on the first token after it. Finished definitions go into
 * one vector per kind, while doc.definitions keeps their order in the source. A syntax error is
 * thrown from whatever depth it is found at, and Parse turns it into the error side of its result.
 */
#include "graphql/parser.h"

#include <fmt/format.h>

#include "graphql/lexer.h"

namespace graphql {
namespace {

using ast::Location;

class Parser {
 public:
  // Reads the first token at once, so tok_ is ready for every method. This can already throw,
  // which is why Parse constructs the parser inside its try block.
  Parser(std::string_view src, const ParseOptions& o) : lexer_(src), opts_(o) { Advance(); }

  ast::Document ParseDocument() {
    ast::Document doc;
    // A source that is empty or holds only comments is an error, as a document needs at least one
    // definition.
    if (tok_.kind == TokenKind::Eof) Unexpected();
    while (tok_.kind != TokenKind::Eof) ParseDefinition(doc);
    return doc;
  }

 private:
  // Bounds recursion, and with it the stack: selection sets, types, lists and object values all
  // count towards one depth. With maxDepth 2, { a { b { c } } } fails at the third opening brace.
  // When the constructor throws, its destructor does not run and depth_ stays one too high, which
  // has no effect because the exception ends the parse.
  struct DepthGuard {
    explicit DepthGuard(Parser& p) : p_(p) {
      if (++p_.depth_ > p_.opts_.maxDepth) {
        p_.Fail(p_.tok_.loc, fmt::format("Document exceeds the maximum nesting depth of {}.",
                                         p_.opts_.maxDepth));
      }
    }
    ~DepthGuard() { --p_.depth_; }
    Parser& p_;
  };

  void Advance() {
    tok_ = lexer_.Next();
    // A maxTokens of 0 means no limit. The end of the source is not held against the limit: with
    // 3, the text { a } passes although its end is the fourth token read.
    if (opts_.maxTokens && ++tokens_ > opts_.maxTokens && tok_.kind != TokenKind::Eof)
      Fail(tok_.loc,
           fmt::format("Document contains more than {} tokens. Parsing aborted.", opts_.maxTokens));
  }
  [[noreturn]] void Fail(Location loc, const std::string& msg) {
    Error e;
    e.message = "Syntax Error: " + msg;
    e.locations.push_back(loc);
    throw GraphQLException(std::move(e));
  }
  [[noreturn]] void Unexpected() { Fail(tok_.loc, fmt::format("Unexpected {}.", TokenDesc(tok_))); }
  bool Peek(TokenKind k) const { return tok_.kind == k; }
  // Takes the token only if it is of this kind. It serves for optional punctuation and, as a loop
  // condition, for closing brackets.
  bool Skip(TokenKind k) {
    if (tok_.kind != k) return false;
    Advance();
    return true;
  }
  Token Expect(TokenKind k) {
    if (tok_.kind != k)
      Fail(tok_.loc, fmt::format("Expected {}, found {}.", TokenKindDesc(k), TokenDesc(tok_)));
    // Moved out first, because Advance overwrites tok_.
    Token t = std::move(tok_);
    Advance();
    return t;
  }
  // Keywords are ordinary Name tokens, recognised only where the grammar expects them, so a field
  // may be called type or query.
  bool PeekKeyword(std::string_view kw) const {
    return tok_.kind == TokenKind::Name && tok_.value == kw;
  }
  bool SkipKeyword(std::string_view kw) {
    if (!PeekKeyword(kw)) return false;
    Advance();
    return true;
  }
  void ExpectKeyword(std::string_view kw) {
    if (!SkipKeyword(kw))
      Fail(tok_.loc, fmt::format("Expected \"{}\", found {}.", kw, TokenDesc(tok_)));
  }
  std::string ParseName() { return Expect(TokenKind::Name).value; }

  // Chooses the parser for one definition. A description has to be read before the keyword that
  // shows whether one is allowed, so it is handed on together with the start location.
  void ParseDefinition(ast::Document& doc) {
    if (Peek(TokenKind::BraceL)) return ParseOperation(doc);
    bool hasDesc = Peek(TokenKind::String) || Peek(TokenKind::BlockString);
    std::optional<std::string> desc;
    // Taken before the description, so a described definition is located at its description.
    Location start = tok_.loc;
    if (hasDesc) {
      desc = tok_.value;
      Advance();
    }
    if (Peek(TokenKind::Name)) {
      // Refers to the text of the current token and so holds only until the next Advance; the
      // extend branch therefore takes a new reference.
      const std::string& kw = tok_.value;
      if (kw == "schema") return ParseSchema(doc, std::move(desc), start, false);
      if (kw == "scalar" || kw == "type" || kw == "interface" || kw == "union" || kw == "enum" ||
          kw == "input")
        return ParseTypeDef(doc, std::move(desc), start, false);
      if (kw == "directive") return ParseDirectiveDef(doc, std::move(desc), start);
      // The keywords that may have a description are dealt with above, so any other name after one
      // ends here. The error points at the description, not at the name.
      if (hasDesc)
        Fail(start, "Unexpected description, descriptions are supported only on type definitions.");
      if (kw == "query" || kw == "mutation" || kw == "subscription") return ParseOperation(doc);
      if (kw == "fragment") return ParseFragment(doc);
      if (kw == "extend") {
        Advance();
        // start still points at the word extend, while tok_ is on the keyword after it, as
        // ParseSchema and ParseTypeDef expect.
        if (PeekKeyword("schema")) return ParseSchema(doc, std::nullopt, start, true);
        if (Peek(TokenKind::Name)) {
          const std::string& k2 = tok_.value;
          if (k2 == "scalar" || k2 == "type" || k2 == "interface" || k2 == "union" ||
              k2 == "enum" || k2 == "input")
            return ParseTypeDef(doc, std::nullopt, start, true);
        }
        Unexpected();
      }
    }
    Unexpected();
  }

  void ParseOperation(ast::Document& doc) {
    ast::OperationDefinition op;
    op.loc = tok_.loc;
    // The short form, a bare selection set, has no name, variables or directives, and leaves the
    // operation type at its default.
    if (Peek(TokenKind::BraceL)) {
      op.selectionSet = ParseSelectionSet();
    } else {
      Token t = Expect(TokenKind::Name);
      if (t.value == "query")
        op.operation = ast::OperationType::Query;
      else if (t.value == "mutation")
        op.operation = ast::OperationType::Mutation;
      else if (t.value == "subscription")
        op.operation = ast::OperationType::Subscription;
      else
        Fail(t.loc, fmt::format("Unexpected {}.", TokenDesc(t)));
      if (Peek(TokenKind::Name)) {
        op.nameLoc = tok_.loc;
        op.name = ParseName();
      }
      if (Skip(TokenKind::ParenL)) {
        // The body runs before the closing parenthesis is looked for, so an empty list, as in
        // query (), is an error. The other do loops here demand one item in the same way.
        do {
          op.variables.push_back(ParseVariableDef());
        } while (!Skip(TokenKind::ParenR));
      }
      op.directives = ParseDirectives(false);
      op.selectionSet = ParseSelectionSet();
    }
    // The size before push_back is the index the operation is about to get, so the two lines must
    // stay in this order. The other definition kinds do the same.
    doc.definitions.push_back({ast::Document::DefKind::Operation, doc.operations.size(), op.loc});
    doc.operations.push_back(std::move(op));
  }

  ast::VariableDefinition ParseVariableDef() {
    ast::VariableDefinition v;
    v.loc = tok_.loc;
    Expect(TokenKind::Dollar);
    v.nameLoc = tok_.loc;
    v.name = ParseName();
    Expect(TokenKind::Colon);
    v.type = ParseType();
    // true makes the default a constant: it cannot refer to another variable.
    if (Skip(TokenKind::Equals)) v.defaultValue = ParseValue(true);
    v.directives = ParseDirectives(true);
    return v;
  }

  // Builds the type from the inside out: [Int!]! becomes non-null of list of non-null of Int. At
  // most one exclamation mark is taken per level, so a second is left for the caller to refuse.
  std::shared_ptr<const ast::TypeNode> ParseType() {
    DepthGuard g(*this);
    auto t = std::make_shared<ast::TypeNode>();
    t->loc = tok_.loc;
    if (Skip(TokenKind::BracketL)) {
      t->kind = ast::TypeNode::Kind::List;
      t->of = ParseType();
      Expect(TokenKind::BracketR);
    } else {
      t->name = ParseName();
    }
    if (Peek(TokenKind::Bang)) {
      auto nn = std::make_shared<ast::TypeNode>();
      nn->loc = t->loc;
      nn->kind = ast::TypeNode::Kind::NonNull;
      nn->of = std::move(t);
      Advance();
      return nn;
    }
    return t;
  }

  ast::SelectionSet ParseSelectionSet() {
    DepthGuard g(*this);
    ast::SelectionSet s;
    s.loc = tok_.loc;
    Expect(TokenKind::BraceL);
    do {
      s.selections.push_back(ParseSelection());
    } while (!Skip(TokenKind::BraceR));
    return s;
  }

  // Reads a field, a fragment spread or an inline fragment; the last two both start with three
  // dots.
  ast::Selection ParseSelection() {
    ast::Selection sel;
    sel.loc = tok_.loc;
    if (Skip(TokenKind::Spread)) {
      // After the dots, a name other than "on" is a fragment spread. Anything else is an inline
      // fragment, whose type condition may be missing, as in ... @include(if: $x) { a }.
      if (PeekKeyword("on") || !Peek(TokenKind::Name)) {
        sel.kind = ast::Selection::Kind::InlineFragment;
        if (SkipKeyword("on")) {
          sel.typeConditionLoc = tok_.loc;
          sel.typeCondition = ParseName();
        }
        sel.directives = ParseDirectives(false);
        sel.selectionSet = ParseSelectionSet();
      } else {
        sel.kind = ast::Selection::Kind::FragmentSpread;
        sel.nameLoc = tok_.loc;
        sel.name = ParseName();
        sel.directives = ParseDirectives(false);
      }
      return sel;
    }
    sel.kind = ast::Selection::Kind::Field;
    sel.nameLoc = tok_.loc;
    // Only the next token tells whether this is an alias. In small: pic the first name becomes the
    // alias, and name and nameLoc are then taken from pic.
    std::string first = ParseName();
    if (Skip(TokenKind::Colon)) {
      sel.alias = std::move(first);
      sel.nameLoc = tok_.loc;
      sel.name = ParseName();
    } else {
      sel.name = std::move(first);
    }
    sel.arguments = ParseArguments(false);
    sel.directives = ParseDirectives(false);
    // Braces must hold at least one selection, so an empty selectionSet means that the field had
    // none.
    if (Peek(TokenKind::BraceL)) sel.selectionSet = ParseSelectionSet();
    return sel;
  }

  // Returns an empty list when there is no parenthesis. isConst is passed on to each value.
  std::vector<ast::Argument> ParseArguments(bool isConst) {
    std::vector<ast::Argument> args;
    if (!Skip(TokenKind::ParenL)) return args;
    do {
      ast::Argument a;
      a.loc = tok_.loc;
      a.name = ParseName();
      Expect(TokenKind::Colon);
      a.value = ParseValue(isConst);
      args.push_back(std::move(a));
    } while (!Skip(TokenKind::ParenR));
    return args;
  }

  std::vector<ast::Directive> ParseDirectives(bool isConst) {
    std::vector<ast::Directive> ds;
    while (Peek(TokenKind::At)) {
      ast::Directive d;
      d.loc = tok_.loc;
      Advance();
      d.name = ParseName();
      d.arguments = ParseArguments(isConst);
      ds.push_back(std::move(d));
    }
    return ds;
  }

  // Reads one value. isConst goes down into lists and objects, so [1, $x] is refused as a default
  // just as $x is.
  ast::Value ParseValue(bool isConst) {
    ast::Value v;
    v.loc = tok_.loc;
    switch (tok_.kind) {
      case TokenKind::BracketL: {
        DepthGuard g(*this);
        Advance();
        v.kind = ast::Value::Kind::List;
        while (!Skip(TokenKind::BracketR)) v.list.push_back(ParseValue(isConst));
        return v;
      }
      case TokenKind::BraceL: {
        DepthGuard g(*this);
        Advance();
        v.kind = ast::Value::Kind::Object;
        while (!Skip(TokenKind::BraceR)) {
          ast::ObjectField f;
          f.loc = tok_.loc;
          f.name = ParseName();
          Expect(TokenKind::Colon);
          f.value = ParseValue(isConst);
          v.fields.push_back(std::move(f));
        }
        return v;
      }
      case TokenKind::Int:
        v.kind = ast::Value::Kind::Int;
        // Numbers stay as text, so range is not checked here and no digits are lost.
        v.text = std::move(tok_.value);
        Advance();
        return v;
      case TokenKind::Float:
        v.kind = ast::Value::Kind::Float;
        v.text = std::move(tok_.value);
        Advance();
        return v;
      case TokenKind::String:
      case TokenKind::BlockString:
        v.kind = ast::Value::Kind::String;
        // Must be read before Advance replaces the token.
        v.block = tok_.kind == TokenKind::BlockString;
        v.text = std::move(tok_.value);
        Advance();
        return v;
      case TokenKind::Name:
        // These two and null are plain names to the lexer; any other name is taken as an enum
        // value.
        if (tok_.value == "true" || tok_.value == "false") {
          v.kind = ast::Value::Kind::Boolean;
          v.boolean = tok_.value == "true";
        } else if (tok_.value == "null") {
          v.kind = ast::Value::Kind::Null;
        } else {
          v.kind = ast::Value::Kind::Enum;
          v.text = std::move(tok_.value);
        }
        Advance();
        return v;
      case TokenKind::Dollar:
        // Reads one token further only to name the variable in the message, while the location
        // stays at the dollar sign.
        if (isConst) {
          Advance();
          if (Peek(TokenKind::Name))
            Fail(v.loc, fmt::format("Unexpected variable \"${}\" in constant value.", tok_.value));
          Fail(v.loc, fmt::format("Unexpected {}.", TokenKindDesc(TokenKind::Dollar)));
        }
        Advance();
        v.kind = ast::Value::Kind::Variable;
        v.text = ParseName();
        return v;
      default:
        Unexpected();
    }
  }

  void ParseFragment(ast::Document& doc) {
    ast::FragmentDefinition f;
    f.loc = tok_.loc;
    ExpectKeyword("fragment");
    // A fragment called "on" could not be spread, because ... on starts an inline fragment.
    if (PeekKeyword("on")) Unexpected();
    f.nameLoc = tok_.loc;
    f.name = ParseName();
    ExpectKeyword("on");
    f.typeConditionLoc = tok_.loc;
    f.typeCondition = ParseName();
    f.directives = ParseDirectives(false);
    f.selectionSet = ParseSelectionSet();
    doc.definitions.push_back({ast::Document::DefKind::Fragment, doc.fragments.size(), f.loc});
    doc.fragments.push_back(std::move(f));
  }

  std::optional<std::string> ParseDescription() {
    if (Peek(TokenKind::String) || Peek(TokenKind::BlockString)) {
      std::string d = std::move(tok_.value);
      Advance();
      return d;
    }
    return std::nullopt;
  }

  // Reads a schema definition or, with ext, an extension. The caller has already consumed the
  // description and the word extend.
  void ParseSchema(ast::Document& doc, std::optional<std::string> desc, Location start, bool ext) {
    ast::SchemaDefinition s;
    s.description = std::move(desc);
    s.extension = ext;
    s.loc = start;
    ExpectKeyword("schema");
    s.directives = ParseDirectives(true);
    // An extension may consist of directives alone, but it has to add something; a definition
    // needs its braces.
    if (ext && !Peek(TokenKind::BraceL)) {
      if (s.directives.empty()) Unexpected();
    } else {
      Expect(TokenKind::BraceL);
      do {
        Token t = Expect(TokenKind::Name);
        ast::OperationType op;
        if (t.value == "query")
          op = ast::OperationType::Query;
        else if (t.value == "mutation")
          op = ast::OperationType::Mutation;
        else if (t.value == "subscription")
          op = ast::OperationType::Subscription;
        else
          Fail(t.loc, fmt::format("Unexpected {}.", TokenDesc(t)));
        Expect(TokenKind::Colon);
        // Locations and operation types grow in step, so one index serves both. This location is
        // that of the type name, hence it is taken before ParseName moves on.
        s.operationTypeLocs.push_back(tok_.loc);
        s.operationTypes.emplace_back(op, ParseName());
      } while (!Skip(TokenKind::BraceR));
    }
    doc.definitions.push_back({ast::Document::DefKind::Schema, doc.schemas.size(), s.loc});
    doc.schemas.push_back(std::move(s));
  }

  // Serves arguments in parentheses and input fields in braces alike. Without the opening token
  // the list is empty; with it, at least one value must follow.
  std::vector<ast::InputValueDefinition> ParseInputValues(TokenKind open, TokenKind close) {
    std::vector<ast::InputValueDefinition> out;
    if (!Skip(open)) return out;
    do {
      ast::InputValueDefinition iv;
      iv.description = ParseDescription();
      iv.loc = tok_.loc;
      iv.name = ParseName();
      Expect(TokenKind::Colon);
      iv.type = ParseType();
      if (Skip(TokenKind::Equals)) iv.defaultValue = ParseValue(true);
      iv.directives = ParseDirectives(true);
      out.push_back(std::move(iv));
    } while (!Skip(close));
    return out;
  }

  void ParseTypeDef(ast::Document& doc, std::optional<std::string> desc, Location start, bool ext) {
    ast::TypeDefinition t;
    t.description = std::move(desc);
    t.extension = ext;
    t.loc = start;
    // The keyword is copied, since tok_ moves on while it is still needed to choose the branch.
    std::string kw = ParseName();
    t.name = ParseName();
    bool hasBody = false;
    if (kw == "scalar") {
      t.kind = ast::TypeDefinition::Kind::Scalar;
      t.directives = ParseDirectives(true);
    } else if (kw == "type" || kw == "interface") {
      t.kind =
          kw == "type" ? ast::TypeDefinition::Kind::Object : ast::TypeDefinition::Kind::Interface;
      if (SkipKeyword("implements")) {
        // A leading ampersand is optional, so that a list over several lines can start each line
        // alike; the pipes of unions and directive locations work the same way.
        Skip(TokenKind::Amp);
        do {
          t.interfaceLocs.push_back(tok_.loc);
          t.interfaces.push_back(ParseName());
        } while (Skip(TokenKind::Amp));
        // Naming an interface is enough for an extension, as in extend type A implements B.
        hasBody = true;
      }
      t.directives = ParseDirectives(true);
      if (Skip(TokenKind::BraceL)) {
        hasBody = true;
        do {
          ast::FieldDefinition f;
          f.description = ParseDescription();
          f.loc = tok_.loc;
          f.name = ParseName();
          f.arguments = ParseInputValues(TokenKind::ParenL, TokenKind::ParenR);
          Expect(TokenKind::Colon);
          f.type = ParseType();
          f.directives = ParseDirectives(true);
          t.fields.push_back(std::move(f));
        } while (!Skip(TokenKind::BraceR));
      }
    } else if (kw == "union") {
      t.kind = ast::TypeDefinition::Kind::Union;
      t.directives = ParseDirectives(true);
      if (Skip(TokenKind::Equals)) {
        hasBody = true;
        Skip(TokenKind::Pipe);
        do {
          t.unionMemberLocs.push_back(tok_.loc);
          t.unionMembers.push_back(ParseName());
        } while (Skip(TokenKind::Pipe));
      }
    } else if (kw == "enum") {
      t.kind = ast::TypeDefinition::Kind::Enum;
      t.directives = ParseDirectives(true);
      if (Skip(TokenKind::BraceL)) {
        hasBody = true;
        do {
          ast::EnumValueDefinition ev;
          ev.description = ParseDescription();
          ev.loc = tok_.loc;
          // ParseValue reads these three as a boolean or null, so an enum value with such a name
          // could never be written in a query.
          if (PeekKeyword("true") || PeekKeyword("false") || PeekKeyword("null"))
            Fail(tok_.loc, fmt::format("{} is reserved and cannot be used for an enum value.",
                                       TokenDesc(tok_)));
          ev.name = ParseName();
          ev.directives = ParseDirectives(true);
          t.values.push_back(std::move(ev));
        } while (!Skip(TokenKind::BraceR));
      }
    } else {
      // Only "input" is left, because ParseDefinition passes on no other keyword.
      t.kind = ast::TypeDefinition::Kind::InputObject;
      t.directives = ParseDirectives(true);
      // Looks without taking, because ParseInputValues consumes the opening brace itself.
      if (Peek(TokenKind::BraceL)) {
        hasBody = true;
        t.inputFields = ParseInputValues(TokenKind::BraceL, TokenKind::BraceR);
      }
    }
    // An extension must bring a body or a directive. A plain definition may have neither, so type
    // A on its own is accepted.
    if (ext && !hasBody && t.directives.empty()) Unexpected();
    doc.definitions.push_back({ast::Document::DefKind::Type, doc.types.size(), t.loc});
    doc.types.push_back(std::move(t));
  }

  void ParseDirectiveDef(ast::Document& doc, std::optional<std::string> desc, Location start) {
    static const char* const kLocations[] = {"QUERY",
                                             "MUTATION",
                                             "SUBSCRIPTION",
                                             "FIELD",
                                             "FRAGMENT_DEFINITION",
                                             "FRAGMENT_SPREAD",
                                             "INLINE_FRAGMENT",
                                             "VARIABLE_DEFINITION",
                                             "SCHEMA",
                                             "SCALAR",
                                             "OBJECT",
                                             "FIELD_DEFINITION",
                                             "ARGUMENT_DEFINITION",
                                             "INTERFACE",
                                             "UNION",
                                             "ENUM",
                                             "ENUM_VALUE",
                                             "INPUT_OBJECT",
                                             "INPUT_FIELD_DEFINITION"};
    ast::DirectiveDefinition d;
    d.description = std::move(desc);
    d.loc = start;
    ExpectKeyword("directive");
    Expect(TokenKind::At);
    d.name = ParseName();
    d.arguments = ParseInputValues(TokenKind::ParenL, TokenKind::ParenR);
    // The word is optional, and SkipKeyword both tests for it and consumes it.
    d.repeatable = SkipKeyword("repeatable");
    ExpectKeyword("on");
    Skip(TokenKind::Pipe);
    do {
      Token t = Expect(TokenKind::Name);
      bool ok = false;
      // The match is exact, including case, so field or an unknown word is refused at its own
      // location.
      for (const char* l : kLocations) ok = ok || t.value == l;
      if (!ok) Fail(t.loc, fmt::format("Unexpected {}.", TokenDesc(t)));
      d.locations.push_back(std::move(t.value));
    } while (Skip(TokenKind::Pipe));
    doc.definitions.push_back({ast::Document::DefKind::Directive, doc.directives.size(), d.loc});
    doc.directives.push_back(std::move(d));
  }

  Lexer lexer_;
  // Held by reference, so the options must outlive the parser; Parse keeps both within one call.
  const ParseOptions& opts_;
  Token tok_;
  int depth_ = 0;
  size_t tokens_ = 0;
};

}  // namespace

// Returns the finished document as shared and read-only, or the first syntax error, with no
// partial document. Only GraphQLException is turned into a result; other exceptions, such as a
// failed allocation, reach the caller.
tl::expected<std::shared_ptr<const ast::Document>, Error> Parse(std::string_view source,
                                                                const ParseOptions& options) {
  try {
    Parser p(source, options);
    return std::make_shared<const ast::Document>(p.ParseDocument());
  } catch (GraphQLException& e) {
    return tl::unexpected(std::move(e.error));
  }
}

}  // namespace graphql
