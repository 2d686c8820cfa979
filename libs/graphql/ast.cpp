/*
 * Turns syntax tree nodes back into GraphQL source text and errors into their JSON form. Both
 * Print overloads are recursive at heart: a value is appended piece by piece to one shared output
 * string, while a type reference is built from the text of its inner type. String values take one
 * of two routes, quoted with escapes or as a block string, depending on the flag stored in the
 * node. Nothing here keeps state between calls.
 */
#include "graphql/ast.h"

#include <fmt/format.h>

#include "graphql/error.h"

namespace graphql::ast {

// The names are string literals, so the returned pointer stays valid and must not be freed.
const char* OperationTypeName(OperationType t) {
  switch (t) {
    case OperationType::Query:
      return "query";
    case OperationType::Mutation:
      return "mutation";
    case OperationType::Subscription:
      return "subscription";
  }
  // Reached only when t holds a value outside the enumerators.
  return "query";
}

namespace {
void PrintString(std::string& out, const std::string& s) {
  out += '"';
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    // C1 controls (U+0080..U+009F, UTF-8 C2 80..C2 9F) are escaped like C0 ones.
    if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) <= 0x9F &&
        static_cast<unsigned char>(s[i + 1]) >= 0x80) {
      out += fmt::format("\\u{:04X}", static_cast<unsigned char>(s[++i]));
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        // Bytes from 0x80 up pass through unchanged, which keeps other multi-byte UTF-8 characters
        // whole.
        if (c < 0x20 || c == 0x7f)
          out += fmt::format("\\u{:04X}", c);
        else
          out += static_cast<char>(c);
    }
  }
  out += '"';
}

// A block string laid out as the reference printer does: on lines of its own when it has
// several lines, is long, or ends in a way that would run into the closing quotes.
void PrintBlockString(std::string& out, const std::string& value) {
  std::string escaped;
  size_t lines = 1, units = 0;
  bool restIndented = true;  // every line after the first is empty or starts with white space
  for (size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    // Three quotes would end the block, so they are written with a backslash in front. Skipping
    // two here plus the loop's own step passes all three.
    if (c == '"' && value.compare(i, 3, "\"\"\"") == 0) {
      escaped += "\\\"\"\"";
      i += 2;
      units += 3;
      continue;
    }
    if (c == '\n') {
      ++lines;
      // A newline at the very end counts as followed by an empty line, so it leaves restIndented
      // true.
      const char next = i + 1 < value.size() ? value[i + 1] : '\n';
      if (next != '\n' && next != ' ' && next != '\t') restIndented = false;
    }
    const auto b = static_cast<unsigned char>(c);
    // Length is counted in UTF-16 units: continuation bytes add 0, a four-byte lead adds 2, other
    // leads add 1. An emoji of four bytes thus counts 2.
    units += (b & 0xC0) == 0x80 ? 0 : b >= 0xF0 ? 2 : 1;
    escaped += c;
  }
  // Block string parsing ignores the first line when it finds the common indent. For "a", newline,
  // "  b", starting on a new line makes "a" count with indent 0, so "b" keeps its two spaces.
  const bool forceLeadingNewLine = lines > 1 && restIndented;
  const bool trailingTripleQuotes = escaped.ends_with("\\\"\"\"");
  const bool forceTrailingNewLine =
      (value.ends_with('"') && !trailingTripleQuotes) || value.ends_with('\\');
  const bool multipleLines = lines > 1 || units > 70 || forceTrailingNewLine ||
                             forceLeadingNewLine || trailingTripleQuotes;
  // A single line that starts with white space stays beside the opening quotes, since on a line of
  // its own that white space would be stripped as indentation.
  const bool skipLeadingNewLine =
      lines == 1 && !value.empty() && (value[0] == ' ' || value[0] == '\t');
  out += "\"\"\"";
  if ((multipleLines && !skipLeadingNewLine) || forceLeadingNewLine) out += '\n';
  out += escaped;
  if (multipleLines || forceTrailingNewLine) out += '\n';
  out += "\"\"\"";
}

// Lists and objects recurse into their elements, so the depth of the call stack follows the
// nesting of the value.
void PrintTo(std::string& out, const Value& v) {
  switch (v.kind) {
    case Value::Kind::Variable:
      out += '$';
      out += v.text;
      break;
    case Value::Kind::Int:
    case Value::Kind::Float:
    case Value::Kind::Enum:
      out += v.text;
      break;
    case Value::Kind::String:
      if (v.block) {
        PrintBlockString(out, v.text);
      } else {
        PrintString(out, v.text);
      }
      break;
    case Value::Kind::Boolean:
      out += v.boolean ? "true" : "false";
      break;
    case Value::Kind::Null:
      out += "null";
      break;
    case Value::Kind::List:
      out += '[';
      for (size_t i = 0; i < v.list.size(); ++i) {
        if (i) out += ", ";
        PrintTo(out, v.list[i]);
      }
      out += ']';
      break;
    case Value::Kind::Object:
      out += '{';
      for (size_t i = 0; i < v.fields.size(); ++i) {
        if (i) out += ", ";
        out += v.fields[i].name;
        out += ": ";
        PrintTo(out, v.fields[i].value);
      }
      out += '}';
      break;
  }
}
}  // namespace

std::string Print(const Value& v) {
  std::string out;
  PrintTo(out, v);
  return out;
}

// List and NonNull nodes must have a non-null inner node, as it is dereferenced unchecked. The
// type [Int!]! is built inside out: Int, Int!, [Int!], [Int!]!.
std::string Print(const TypeNode& t) {
  switch (t.kind) {
    case TypeNode::Kind::Named:
      return t.name;
    case TypeNode::Kind::List:
      return "[" + Print(*t.of) + "]";
    case TypeNode::Kind::NonNull:
      return Print(*t.of) + "!";
  }
  return {};
}

}  // namespace graphql::ast

namespace graphql {

// The message is written even when empty; locations, path and extensions appear only when present.
// An empty but non-null path is still written.
Json Error::ToJson() const {
  Json j = Json::object();
  j["message"] = message;
  if (!locations.empty()) {
    Json locs = Json::array();
    for (const auto& l : locations) locs.push_back(Json{{"line", l.line}, {"column", l.column}});
    j["locations"] = std::move(locs);
  }
  if (!path.is_null()) j["path"] = path;
  if (!extensions.is_null()) j["extensions"] = extensions;
  return j;
}

}  // namespace graphql
