/*
 * Splits GraphQL source text into tokens, one per call of Next, which skips ignored characters and
 * then chooses a reader by the first byte. The readers share pos_ and leave it just past the
 * token. Line and column are kept up to date along the way: NewLine resets them and CountWide
 * corrects the column for multi-byte characters, so code that moves pos_ over such text must call
 * them. Errors leave through Fail, which throws, so no reader returns a partial token.
 */
#include "graphql/lexer.h"

#include <fmt/format.h>

#include <vector>

#include "graphql/error.h"

namespace graphql {
namespace {

// Plain ASCII ranges, independent of the locale. Bytes of multi-byte characters do not match, so
// names are ASCII only.
bool IsNameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsNameContinue(char c) { return IsNameStart(c) || IsDigit(c); }

// Returns null for kinds without a fixed spelling, which is how TokenKindDesc tells the two groups
// apart.
const char* PunctText(TokenKind k) {
  switch (k) {
    case TokenKind::Bang:
      return "!";
    case TokenKind::Dollar:
      return "$";
    case TokenKind::Amp:
      return "&";
    case TokenKind::ParenL:
      return "(";
    case TokenKind::ParenR:
      return ")";
    case TokenKind::Spread:
      return "...";
    case TokenKind::Colon:
      return ":";
    case TokenKind::Equals:
      return "=";
    case TokenKind::At:
      return "@";
    case TokenKind::BracketL:
      return "[";
    case TokenKind::BracketR:
      return "]";
    case TokenKind::BraceL:
      return "{";
    case TokenKind::Pipe:
      return "|";
    case TokenKind::BraceR:
      return "}";
    default:
      return nullptr;
  }
}

}  // namespace

std::string TokenKindDesc(TokenKind k) {
  if (const char* p = PunctText(k)) return fmt::format("\"{}\"", p);
  switch (k) {
    case TokenKind::Sof:
      return "<SOF>";
    case TokenKind::Eof:
      return "<EOF>";
    case TokenKind::Name:
      return "Name";
    case TokenKind::Int:
      return "Int";
    case TokenKind::Float:
      return "Float";
    case TokenKind::String:
      return "String";
    case TokenKind::BlockString:
      return "BlockString";
    default:
      return "?";
  }
}

// Adds the text for kinds whose text varies: a name gives Name "foo", while an opening brace gives
// just "{" in quotes.
std::string TokenDesc(const Token& t) {
  std::string d = TokenKindDesc(t.kind);
  switch (t.kind) {
    case TokenKind::Name:
    case TokenKind::Int:
    case TokenKind::Float:
    case TokenKind::String:
    case TokenKind::BlockString:
      return d + " \"" + t.value + "\"";
    default:
      return d;
  }
}

namespace {
// Bytes that a UTF-16 column does not count: continuation bytes, less one for each
// four-byte sequence (two code units).
size_t Utf16Surplus(unsigned char c) { return (c & 0xC0) == 0x80 ? 1 : 0; }
// Example: a two-byte character has one continuation byte, so 2 - 1 = 1 column. A four-byte one
// has three, less this one, so 4 - 2 = 2 columns.
size_t Utf16Deficit(unsigned char c) { return c >= 0xF0 ? 1 : 0; }

// The location of pos counted from the start of the source (rarely needed, out of line).
[[gnu::noinline]] ast::Location LocFromStart(std::string_view src, size_t pos) {
  uint32_t line = 1;
  size_t ls = 0, surplus = 0;
  for (size_t i = 0; i < pos; ++i) {
    // A CR followed by LF is not counted here, because the LF then ends the line; a CR alone does
    // end it.
    if (src[i] == '\n' || (src[i] == '\r' && (i + 1 >= src.size() || src[i + 1] != '\n'))) {
      ++line;
      ls = i + 1;
      surplus = 0;
    } else {
      auto c = static_cast<unsigned char>(src[i]);
      surplus += Utf16Surplus(c);
      // On a four-byte character this runs at the lead byte and can take surplus below zero. The
      // unsigned wrap is harmless, as the three continuation bytes bring it back up.
      surplus -= Utf16Deficit(c);
    }
  }
  return {line, static_cast<uint32_t>(pos - ls + 1 - surplus)};
}
}  // namespace

// Columns count UTF-16 code units, as the reference implementation's do.
ast::Location Lexer::LocAt(size_t pos) const {
  // pos is always at or after the current line start while lexing, and every multi-byte
  // character before it on the line has moved columnOrigin_.
  if (pos >= lineStart_) return {line_, static_cast<uint32_t>(pos - columnOrigin_ + 1)};
  // line_ and columnOrigin_ describe only the current line, so an earlier position has to be
  // counted afresh.
  return LocFromStart(src_, pos);
}

// Call it after pos_ has moved past the whole line break; otherwise the break itself would take up
// columns of the new line.
void Lexer::NewLine() {
  ++line_;
  lineStart_ = pos_;
  columnOrigin_ = pos_;
}

// Moves the origin forward instead of adjusting each column. After a two-byte character at the
// start of a line at offset 0, the origin is 1, so the next byte at offset 2 gets column 2 - 1 + 1
// = 2. ASCII bytes change nothing.
void Lexer::CountWide(unsigned char c) {
  columnOrigin_ += Utf16Surplus(c);
  columnOrigin_ -= Utf16Deficit(c);
}

// Does not return. Callers rely on that and carry on without a return or break after it.
void Lexer::Fail(size_t pos, const std::string& msg) const {
  Error e;
  e.message = "Syntax Error: " + msg;
  e.locations.push_back(LocAt(pos));
  throw GraphQLException(std::move(e));
}

namespace {
// Describes a character for error messages: printable ASCII in quotes, anything else by code
// point. A double quote is put in single quotes to stay readable.
std::string PrintCharAt(std::string_view s, size_t pos) {
  if (pos >= s.size()) return "<EOF>";
  unsigned char c = static_cast<unsigned char>(s[pos]);
  if (c >= 0x20 && c < 0x7f) {
    if (c == '"') return "'\"'";
    return fmt::format("\"{}\"", static_cast<char>(c));
  }
  // Decode one UTF-8 sequence for the U+XXXX form.
  uint32_t cp = c;
  // The lead byte tells how many continuation bytes follow. For C3 A9 the start value is 3, and (3
  // << 6) | 0x29 gives U+00E9.
  int extra = 0;
  if (c >= 0xf0)
    cp = c & 0x07, extra = 3;
  else if (c >= 0xe0)
    cp = c & 0x0f, extra = 2;
  else if (c >= 0xc0)
    cp = c & 0x1f, extra = 1;
  // Stops at the end of the source, so a sequence that is cut off does not read past it.
  for (int i = 1; i <= extra && pos + i < s.size(); ++i) cp = (cp << 6) | (s[pos + i] & 0x3f);
  return fmt::format("U+{:04X}", cp);
}
}  // namespace

Token Lexer::Next() {
  const size_t n = src_.size();
  // Commas, comments and byte order marks are ignored like blanks. The loop ends at the first byte
  // that can start a token, or at the end of the source.
  while (pos_ < n) {
    char c = src_[pos_];
    if (c == ' ' || c == '\t' || c == ',') {
      ++pos_;
    } else if (c == '\n') {
      ++pos_;
      NewLine();
    } else if (c == '\r') {
      ++pos_;
      // CR LF is one line break, so both bytes go before the line is counted.
      if (pos_ < n && src_[pos_] == '\n') ++pos_;
      NewLine();
    } else if (c == '#') {
      // Stops in front of the line break and leaves it to the next round. The column still
      // matters, because a comment can be the last thing in the source and the Eof token is then
      // located behind it.
      for (; pos_ < n && src_[pos_] != '\n' && src_[pos_] != '\r'; ++pos_)
        CountWide(static_cast<unsigned char>(src_[pos_]));
    } else if (static_cast<unsigned char>(c) == 0xEF && pos_ + 2 < n &&
               static_cast<unsigned char>(src_[pos_ + 1]) == 0xBB &&
               static_cast<unsigned char>(src_[pos_ + 2]) == 0xBF) {
      pos_ += 3;
      // The mark takes three bytes but one UTF-16 unit, so the origin moves by the other two.
      columnOrigin_ += 2;
    } else {
      break;
    }
  }
  Token t;
  t.start = pos_;
  // Taken before any reader runs, so a block string over several lines is located at its opening
  // quotes.
  t.loc = LocAt(pos_);
  if (pos_ >= n) {
    t.kind = TokenKind::Eof;
    return t;
  }
  const size_t start = pos_;
  char c = src_[pos_];
  auto punct = [&](TokenKind k) {
    t.kind = k;
    ++pos_;
    return t;
  };
  switch (c) {
    case '!':
      return punct(TokenKind::Bang);
    case '$':
      return punct(TokenKind::Dollar);
    case '&':
      return punct(TokenKind::Amp);
    case '(':
      return punct(TokenKind::ParenL);
    case ')':
      return punct(TokenKind::ParenR);
    case ':':
      return punct(TokenKind::Colon);
    case '=':
      return punct(TokenKind::Equals);
    case '@':
      return punct(TokenKind::At);
    case '[':
      return punct(TokenKind::BracketL);
    case ']':
      return punct(TokenKind::BracketR);
    case '{':
      return punct(TokenKind::BraceL);
    case '|':
      return punct(TokenKind::Pipe);
    case '}':
      return punct(TokenKind::BraceR);
    case '.':
      if (pos_ + 2 < n + 0 && src_.substr(pos_, 3) == "...") {
        t.kind = TokenKind::Spread;
        pos_ += 3;
        return t;
      }
      // One or two dots are not a token and end in the unexpected character error below.
      break;
    case '"':
      // Must be tested before an ordinary string, which would read the first two quotes as an
      // empty string.
      if (src_.substr(pos_, 3) == "\"\"\"") {
        ReadBlockString(start, t);
      } else {
        ReadString(start, t);
      }
      return t;
    case '\'':
      Fail(pos_, "Unexpected single quote character ('), did you mean to use a double quote (\")?");
    default:
      break;
  }
  if (IsNameStart(c)) {
    while (pos_ < n && IsNameContinue(src_[pos_])) ++pos_;
    t.kind = TokenKind::Name;
    t.value.assign(src_.substr(start, pos_ - start));
    return t;
  }
  if (IsDigit(c) || c == '-') {
    ReadNumber(start, t);
    return t;
  }
  Fail(pos_, fmt::format("Unexpected character: {}.", PrintCharAt(src_, pos_)));
}

// Checks the number's form and keeps its source text without converting it, so no range or
// precision is lost here. For "-0.5e+3" it takes the sign, the single 0, the fraction and the
// exponent, and reports a Float.
void Lexer::ReadNumber(size_t start, Token& t) {
  const size_t n = src_.size();
  bool isFloat = false;
  if (src_[pos_] == '-') ++pos_;
  // A leading zero must stand alone: "0" and "0.5" pass, "01" fails at the 1.
  if (pos_ < n && src_[pos_] == '0') {
    ++pos_;
    if (pos_ < n && IsDigit(src_[pos_]))
      Fail(pos_,
           fmt::format("Invalid number, unexpected digit after 0: {}.", PrintCharAt(src_, pos_)));
  } else {
    if (pos_ >= n || !IsDigit(src_[pos_]))
      Fail(pos_,
           fmt::format("Invalid number, expected digit but got: {}.", PrintCharAt(src_, pos_)));
    while (pos_ < n && IsDigit(src_[pos_])) ++pos_;
  }
  if (pos_ < n && src_[pos_] == '.') {
    isFloat = true;
    ++pos_;
    if (pos_ >= n || !IsDigit(src_[pos_]))
      Fail(pos_,
           fmt::format("Invalid number, expected digit but got: {}.", PrintCharAt(src_, pos_)));
    while (pos_ < n && IsDigit(src_[pos_])) ++pos_;
  }
  if (pos_ < n && (src_[pos_] == 'e' || src_[pos_] == 'E')) {
    isFloat = true;
    ++pos_;
    if (pos_ < n && (src_[pos_] == '+' || src_[pos_] == '-')) ++pos_;
    if (pos_ >= n || !IsDigit(src_[pos_]))
      Fail(pos_,
           fmt::format("Invalid number, expected digit but got: {}.", PrintCharAt(src_, pos_)));
    while (pos_ < n && IsDigit(src_[pos_])) ++pos_;
  }
  // Keeps a number from running into what follows, so "12ab" and "1.2.3" are errors and not two
  // tokens.
  if (pos_ < n && (src_[pos_] == '.' || IsNameStart(src_[pos_])))
    Fail(pos_, fmt::format("Invalid number, expected digit but got: {}.", PrintCharAt(src_, pos_)));
  t.kind = isFloat ? TokenKind::Float : TokenKind::Int;
  t.value.assign(src_.substr(start, pos_ - start));
}

// Returns UINT32_MAX if a digit is invalid or the source ends. Callers ask for at most four
// digits, so a real value is at most 0xFFFF and cannot be mistaken for that.
uint32_t Lexer::ReadHex(size_t pos, int count) const {
  uint32_t v = 0;
  for (int i = 0; i < count; ++i) {
    if (pos + i >= src_.size()) return UINT32_MAX;
    char c = src_[pos + i];
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      return UINT32_MAX;
    v = v * 16 + static_cast<uint32_t>(d);
  }
  return v;
}

// Does not check its input; callers have to rule out surrogates and values above 0x10FFFF first.
// U+20AC takes the three-byte branch and gives E2 82 AC.
void Lexer::AppendUtf8(std::string& out, uint32_t cp) const {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Expects pos_ on the opening quote and collects the decoded text, so the token's value has its
// escapes already replaced.
void Lexer::ReadString(size_t /*start*/, Token& t) {
  const size_t n = src_.size();
  ++pos_;
  std::string out;
  while (pos_ < n) {
    unsigned char c = static_cast<unsigned char>(src_[pos_]);
    if (c == '"') {
      ++pos_;
      t.kind = TokenKind::String;
      t.value = std::move(out);
      return;
    }
    // An ordinary string may not span lines. Leaving the loop here leads to the unterminated
    // error, located at the line break.
    if (c == '\n' || c == '\r') break;
    if (c == '\\') {
      if (pos_ + 1 >= n) break;
      char e = src_[pos_ + 1];
      switch (e) {
        case '"':
          out += '"';
          pos_ += 2;
          // Inside the switch, continue goes on with the outer loop and so skips the plain copy of
          // the character at its end.
          continue;
        case '\\':
          out += '\\';
          pos_ += 2;
          continue;
        case '/':
          out += '/';
          pos_ += 2;
          continue;
        case 'b':
          out += '\b';
          pos_ += 2;
          continue;
        case 'f':
          out += '\f';
          pos_ += 2;
          continue;
        case 'n':
          out += '\n';
          pos_ += 2;
          continue;
        case 'r':
          out += '\r';
          pos_ += 2;
          continue;
        case 't':
          out += '\t';
          pos_ += 2;
          continue;
        case 'u': {
          if (pos_ + 2 < n && src_[pos_ + 2] == '{') {
            size_t p = pos_ + 3;
            uint32_t cp = 0;
            size_t digits = 0;
            // Eight hex digits just fill 32 bits, so cp cannot overflow. A ninth digit stops the
            // loop without a closing brace and is rejected below.
            while (p < n && src_[p] != '}' && digits < 8) {
              uint32_t d = ReadHex(p, 1);
              if (d == UINT32_MAX) break;
              cp = cp * 16 + d;
              ++p;
              ++digits;
            }
            if (p < n && src_[p] == '}' && digits > 0 && cp <= 0x10FFFF &&
                !(cp >= 0xD800 && cp <= 0xDFFF)) {
              AppendUtf8(out, cp);
              pos_ = p + 1;
              continue;
            }
            // The message shows the escape up to and including the character that stopped the
            // scan, limited to the end of the source.
            size_t end = std::min(n, p + 1);
            Fail(pos_, fmt::format("Invalid Unicode escape sequence: \"{}\".",
                                   src_.substr(pos_, end - pos_)));
          }
          uint32_t cp = ReadHex(pos_ + 2, 4);
          if (cp == UINT32_MAX)
            Fail(pos_, fmt::format("Invalid Unicode escape sequence: \"{}\".",
                                   src_.substr(pos_, std::min<size_t>(6, n - pos_))));
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            // Surrogate pair written as two escapes.
            if (pos_ + 11 < n + 0 && src_[pos_ + 6] == '\\' && src_[pos_ + 7] == 'u') {
              // The second escape starts 6 bytes on, so its digits are at offset 8, and the pair
              // takes 12 bytes in all.
              uint32_t lo = ReadHex(pos_ + 8, 4);
              if (lo != UINT32_MAX && lo >= 0xDC00 && lo <= 0xDFFF) {
                // Each half carries 10 bits. For D83D and DE00 this is 0x10000 + (0x3D << 10) +
                // 0x200 = 0x1F600.
                AppendUtf8(out, 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00));
                pos_ += 12;
                continue;
              }
            }
            Fail(pos_,
                 fmt::format("Invalid Unicode escape sequence: \"{}\".", src_.substr(pos_, 6)));
          }
          // A low half is only valid right after a high one, and such pairs were consumed above.
          if (cp >= 0xDC00 && cp <= 0xDFFF)
            Fail(pos_,
                 fmt::format("Invalid Unicode escape sequence: \"{}\".", src_.substr(pos_, 6)));
          AppendUtf8(out, cp);
          pos_ += 6;
          continue;
        }
        default:
          Fail(pos_,
               fmt::format("Invalid character escape sequence: \"{}\".", src_.substr(pos_, 2)));
      }
    }
    // Every other source character stands for itself, control characters included.
    if (c >= 0x80) CountWide(c);
    out += static_cast<char>(c);
    ++pos_;
  }
  Fail(pos_, "Unterminated string.");
}

// Gathers the raw text first and removes the indentation at the end, because the common indent is
// known only once every line has been read.
void Lexer::ReadBlockString(size_t /*start*/, Token& t) {
  const size_t n = src_.size();
  pos_ += 3;
  std::string raw;
  while (pos_ < n) {
    char c = src_[pos_];
    if (c == '"' && src_.substr(pos_, 3) == "\"\"\"") {
      pos_ += 3;
      t.kind = TokenKind::BlockString;
      t.value = DedentBlockString(raw);
      return;
    }
    // The one escape in a block string. Any other backslash stays in the text as it is, so \n
    // remains two characters.
    if (c == '\\' && src_.substr(pos_, 4) == "\\\"\"\"") {
      raw += "\"\"\"";
      pos_ += 4;
      continue;
    }
    if (c == '\n' || c == '\r') {
      // Every kind of line break becomes a single LF, the only one DedentBlockString splits on.
      raw += '\n';
      ++pos_;
      if (c == '\r' && pos_ < n && src_[pos_] == '\n') ++pos_;
      NewLine();
      continue;
    }
    CountWide(static_cast<unsigned char>(c));
    raw += c;
    ++pos_;
  }
  Fail(pos_, "Unterminated string.");
}

// Removes the indentation shared by all lines after the first, then drops blank lines at both
// ends. The lines "", "    a", "      b" and "  " have a common indent of 4 and give "a\n  b".
std::string DedentBlockString(std::string_view raw) {
  std::vector<std::string_view> lines;
  size_t s = 0;
  // Runs one step past the last character so that the final line is stored too; empty input gives
  // one empty line.
  for (size_t i = 0; i <= raw.size(); ++i) {
    if (i == raw.size() || raw[i] == '\n') {
      lines.push_back(raw.substr(s, i - s));
      s = i + 1;
    }
  }
  auto indentOf = [](std::string_view l) {
    size_t i = 0;
    while (i < l.size() && (l[i] == ' ' || l[i] == '\t')) ++i;
    return i;
  };
  // SIZE_MAX means no line has set an indent yet. The first line is left out because it begins
  // right behind the opening quotes.
  size_t common = SIZE_MAX;
  for (size_t i = 1; i < lines.size(); ++i) {
    size_t ind = indentOf(lines[i]);
    // Lines of only blanks do not count, or a short one would lower the indent for the rest.
    if (ind == lines[i].size()) continue;
    common = std::min(common, ind);
  }
  if (common != SIZE_MAX) {
    // A blank line can be shorter than the common indent, and substr would throw for a start
    // beyond its end.
    for (size_t i = 1; i < lines.size(); ++i)
      lines[i] = lines[i].substr(std::min(common, lines[i].size()));
  }
  // If every line is blank, first reaches last and the result is empty. Blank lines between others
  // are kept.
  size_t first = 0, last = lines.size();
  while (first < last && indentOf(lines[first]) == lines[first].size()) ++first;
  while (last > first && indentOf(lines[last - 1]) == lines[last - 1].size()) --last;
  std::string out;
  for (size_t i = first; i < last; ++i) {
    if (i > first) out += '\n';
    out.append(lines[i]);
  }
  return out;
}

}  // namespace graphql
