#include "graphql/ast.h"

#include <fmt/format.h>

#include "graphql/error.h"

namespace graphql::ast {

const char* OperationTypeName(OperationType t) {
  switch (t) {
    case OperationType::Query: return "query";
    case OperationType::Mutation: return "mutation";
    case OperationType::Subscription: return "subscription";
  }
  return "query";
}

namespace {
void PrintString(std::string& out, const std::string& s) {
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{:04X}", c);
        else out += static_cast<char>(c);
    }
  }
  out += '"';
}

void PrintTo(std::string& out, const Value& v) {
  switch (v.kind) {
    case Value::Kind::Variable: out += '$'; out += v.text; break;
    case Value::Kind::Int:
    case Value::Kind::Float:
    case Value::Kind::Enum: out += v.text; break;
    case Value::Kind::String:
      if (v.block) {
        out += "\"\"\"";
        out += v.text;
        out += "\"\"\"";
      } else {
        PrintString(out, v.text);
      }
      break;
    case Value::Kind::Boolean: out += v.boolean ? "true" : "false"; break;
    case Value::Kind::Null: out += "null"; break;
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

std::string Print(const TypeNode& t) {
  switch (t.kind) {
    case TypeNode::Kind::Named: return t.name;
    case TypeNode::Kind::List: return "[" + Print(*t.of) + "]";
    case TypeNode::Kind::NonNull: return Print(*t.of) + "!";
  }
  return {};
}

}  // namespace graphql::ast

namespace graphql {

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
