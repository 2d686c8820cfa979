// Tokeniser of GraphQL source text (punctuators, names, numbers, strings, block strings);
// skips white space, commas, comments and a byte-order mark. Internal to the parser.
//
// One Lexer reads one source; not shared between threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "graphql/ast.h"

namespace graphql {

enum class TokenKind {
  Sof,
  Eof,
  Bang,
  Dollar,
  Amp,
  ParenL,
  ParenR,
  Spread,
  Colon,
  Equals,
  At,
  BracketL,
  BracketR,
  BraceL,
  Pipe,
  BraceR,
  Name,
  Int,
  Float,
  String,
  BlockString
};

struct Token {
  TokenKind kind = TokenKind::Sof;
  std::string value;  // name, number text or decoded string
  ast::Location loc;
  size_t start = 0;
};

// "Name", "\"{\"", "<EOF>", as in syntax error messages.
std::string TokenKindDesc(TokenKind k);
std::string TokenDesc(const Token& t);

class Lexer {
 public:
  explicit Lexer(std::string_view source) : src_(source) {}
  // Reads the next significant token; throws GraphQLException on a syntax error.
  Token Next();

 private:
  [[noreturn]] void Fail(size_t pos, const std::string& msg) const;
  ast::Location LocAt(size_t pos) const;
  void NewLine();                   // pos_ starts a new line
  void CountWide(unsigned char c);  // c, a byte of the current line, is passed
  void ReadString(size_t start, Token& t);
  void ReadBlockString(size_t start, Token& t);
  void ReadNumber(size_t start, Token& t);
  uint32_t ReadHex(size_t pos, int n) const;
  void AppendUtf8(std::string& out, uint32_t cp) const;

  std::string_view src_;
  size_t pos_ = 0;
  uint32_t line_ = 1;
  size_t lineStart_ = 0;
  // Where column 1 would be if the line before pos_ were all one-unit characters: the line
  // start moved on by the bytes that are not UTF-16 code units of their own.
  size_t columnOrigin_ = 0;
};

// Block string value: common indentation and blank first/last lines removed.
std::string DedentBlockString(std::string_view raw);

}  // namespace graphql
