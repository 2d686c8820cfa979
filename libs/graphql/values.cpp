/*
 * Turns GraphQL input into coerced Json, and leaf results back into output values or text.
 * Variables come first: CoerceVariableValues checks raw JSON against the declared types by way of
 * CoerceImpl. Its result then feeds CoerceArgumentValues, which has ValueFromAST walk each
 * argument literal and insert variable values without coercing them a second time. Both walks peel
 * off NonNull, then List, then InputObject, and end in a leaf parser, one for JSON and one for
 * literals. Failures travel as ScalarError from the leaves, and become an onError call, a nullopt
 * or a GraphQLException further up.
 */
#include "graphql/values.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>

#include "graphql/suggest.h"

namespace graphql {
namespace {

// Integers go through dump() so that all 64 bits keep their digits: as a double, 9007199254740993
// would print as 9007199254740992. Floats take JavaScript's form, so 1.0 gives "1" and not "1.0".
std::string NumberText(const Json& v) {
  if (v.is_number_float()) return JsNumber(v.get<double>());
  return v.dump();
}

// What JavaScript's Number() makes of a string, without its trimming of white space:
// decimal literals (also "Infinity") and unsigned 0x/0o/0b integers; nullopt for NaN.
[[gnu::noinline]] std::optional<double> JsStringToNumber(const std::string& s) {
  size_t i = 0, n = s.size();
  // Moves the shared cursor i past the digits valid in the base and returns how many there were;
  // zero means no digit stood at i. In base 10 an 'e' has the value 14 and so ends the run, which
  // leaves the exponent for the code below.
  auto digitsOf = [&](int base) {
    size_t from = i;
    while (i < n) {
      char c = s[i];
      int d = c >= '0' && c <= '9'   ? c - '0'
              : c >= 'a' && c <= 'f' ? c - 'a' + 10
              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                     : 99;
      if (d >= base) break;
      ++i;
    }
    return i - from;
  };
  // Needs at least one character after the prefix. A bare "0x" falls through to the decimal rules,
  // which stop at the 'x' and give nullopt. A signed "-0x10" ends the same way, because its first
  // character is not '0'.
  if (n > 2 && s[0] == '0') {
    char p = s[1];
    int base = p == 'x' || p == 'X' ? 16 : p == 'o' || p == 'O' ? 8 : p == 'b' || p == 'B' ? 2 : 0;
    if (base) {
      i = 2;
      if (digitsOf(base) == 0 || i != n) return std::nullopt;
      double v = 0;
      for (size_t k = 2; k < n; ++k) {
        char c = s[k];
        // digitsOf has accepted every character by now, so anything above '9' is a letter, and |
        // 0x20 folds it to lower case: 'F' becomes 'f' and counts 15. Summing in a double lets
        // long inputs lose precision instead of wrapping around.
        v = v * base + (c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
      }
      return v;
    }
  }
  if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
  if (s.compare(i, std::string::npos, "Infinity") == 0)
    return s[0] == '-' ? -std::numeric_limits<double>::infinity()
                       : std::numeric_limits<double>::infinity();
  size_t mantissa = digitsOf(10);
  if (i < n && s[i] == '.') {
    ++i;
    mantissa += digitsOf(10);
  }
  // Digits on either side of the point are enough, so "5." and ".5" pass, while "." and a lone
  // sign do not.
  if (mantissa == 0) return std::nullopt;
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    if (digitsOf(10) == 0) return std::nullopt;
  }
  // The whole string has to be consumed. This keeps out trailing text as well as forms that strtod
  // would take on its own, such as "inf", "nan" or a hexadecimal float.
  if (i != n) return std::nullopt;
  return std::strtod(s.c_str(), nullptr);  // the text is a plain decimal literal now
}

bool IsIntegral(const Json& v) {
  if (v.is_number_integer()) return true;
  if (v.is_number_float()) {
    double d = v.get<double>();
    // The isfinite test is needed because floor(infinity) equals infinity and would otherwise
    // count as integral.
    return std::isfinite(d) && d == std::floor(d);
  }
  return false;
}

// Candidates for the "did you mean" hints; built only once a value has already been rejected.
std::vector<std::string> EnumNames(const Type* t) {
  std::vector<std::string> names;
  for (const auto& ev : t->enumValues) names.push_back(ev.name);
  return names;
}

// Strict input rules for JSON values: a string is not read as a number, nor a boolean as 0 or 1,
// in contrast to SerializeLeaf. Kinds that match no branch are handled as ID, so kCustom must be
// filtered out by the caller.
Json ParseBuiltinValue(ScalarKind kind, const Json& v) {
  if (kind == ScalarKind::kInt) {
    if (!IsIntegral(v)) throw ScalarError("Int cannot represent non-integer value: " + Inspect(v));
    // Rounding to double is harmless for this check: 64-bit integers lose exactness only beyond
    // 2^53, far outside the 32-bit range. The result is stored as an integer, so an input of 3.0
    // comes out as 3.
    double d = v.get<double>();
    if (d > 2147483647.0 || d < -2147483648.0)
      throw ScalarError("Int cannot represent non 32-bit signed integer value: " + NumberText(v));
    return Json(static_cast<int64_t>(d));
  }
  if (kind == ScalarKind::kFloat) {
    // The is_number() test has to come first, since get<double>() throws a library type error on a
    // string or an object.
    if (!v.is_number() || !std::isfinite(v.get<double>()))
      throw ScalarError("Float cannot represent non numeric value: " + Inspect(v));
    return v;
  }
  if (kind == ScalarKind::kString) {
    if (!v.is_string())
      throw ScalarError("String cannot represent a non string value: " + Inspect(v));
    return v;
  }
  if (kind == ScalarKind::kBoolean) {
    if (!v.is_boolean())
      throw ScalarError("Boolean cannot represent a non boolean value: " + Inspect(v));
    return v;
  }
  // ID
  if (v.is_string()) return v;
  if (v.is_number_integer() || (v.is_number_float() && IsIntegral(v))) return Json(NumberText(v));
  throw ScalarError("ID cannot represent value: " + Inspect(v));
}

// Literal counterpart of ParseBuiltinValue. It decides by the kind of the literal as written, so
// 1.0 is refused for Int even though the JSON number 1.0 is accepted there. As before, whatever is
// left over at the end is treated as ID.
Json ParseBuiltinLiteral(ScalarKind kind, const ast::Value& n) {
  using K = ast::Value::Kind;
  if (kind == ScalarKind::kInt) {
    if (n.kind != K::Int)
      throw ScalarError("Int cannot represent non-integer value: " + ast::Print(n));
    // strtoll leaves errno alone on success, so a stale ERANGE from an earlier call would make a
    // good literal fail.
    errno = 0;
    long long x = std::strtoll(n.text.c_str(), nullptr, 10);
    if (errno == ERANGE || x > 2147483647LL || x < -2147483648LL)
      throw ScalarError("Int cannot represent non 32-bit signed integer value: " + n.text);
    return Json(static_cast<int64_t>(x));
  }
  if (kind == ScalarKind::kFloat) {
    // Int literals are valid for Float too: 1 is parsed by strtod and becomes the double 1.0.
    if (n.kind != K::Int && n.kind != K::Float)
      throw ScalarError("Float cannot represent non numeric value: " + ast::Print(n));
    return Json(std::strtod(n.text.c_str(), nullptr));
  }
  if (kind == ScalarKind::kString) {
    if (n.kind != K::String)
      throw ScalarError("String cannot represent a non string value: " + ast::Print(n));
    return Json(n.text);
  }
  if (kind == ScalarKind::kBoolean) {
    if (n.kind != K::Boolean)
      throw ScalarError("Boolean cannot represent a non boolean value: " + ast::Print(n));
    return Json(n.boolean);
  }
  if (n.kind != K::String && n.kind != K::Int)
    throw ScalarError("ID cannot represent a non-string and non-integer value: " + ast::Print(n));
  // The literal's text is kept as it is and never converted to a number, so an integer ID of any
  // length keeps all its digits.
  return Json(n.text);
}

bool IsBuiltinScalar(const Type* t) { return t->scalarKind != ScalarKind::kCustom; }

// Expects a leaf type and a value from JSON, where enum values arrive as strings. The enum test
// precedes the scalar ones. A custom scalar without a parseValue hook passes the value through
// unchanged.
Json ParseLeafValue(const Type* t, const Json& v) {
  if (t->kind == TypeKind::Enum) {
    if (!v.is_string()) {
      throw ScalarError(
          fmt::format("Enum \"{}\" cannot represent non-string value: {}.", t->name, Inspect(v)) +
          DidYouMean(SuggestionList(Inspect(v), EnumNames(t)), "the enum value"));
    }
    const std::string& s = v.get_ref<const std::string&>();
    if (!t->FindEnumValue(s))
      throw ScalarError(fmt::format("Value \"{}\" does not exist in \"{}\" enum.", s, t->name) +
                        DidYouMean(SuggestionList(s, EnumNames(t)), "the enum value"));
    return v;
  }
  if (IsBuiltinScalar(t)) return ParseBuiltinValue(t->scalarKind, v);
  if (t->scalar.parseValue) return t->scalar.parseValue(v);
  return v;
}

// A variable that is present with the value null is not missing. With no variables object at all,
// every variable is.
bool IsMissingVariable(const ast::Value& v, const Json* variables) {
  return v.kind == ast::Value::Kind::Variable && (!variables || !variables->contains(v.text));
}

// Numbers are list indexes and the rest field names: ["a", 0, "b"] gives ".a[0].b". The leading
// dot lets the caller put the variable's name directly in front.
std::string PathText(const Json& path) {
  std::string s;
  for (const auto& p : path) {
    if (p.is_number())
      s += fmt::format("[{}]", p.get<int64_t>());
    else
      s += "." + p.get<std::string>();
  }
  return s;
}

// Recursive walk behind CoerceInputValue. It carries on after an error so that one pass can report
// several, and a value that failed leaves its out untouched, which is null for the fresh Json each
// caller passes. path is one array shared by all levels: every push is undone after the recursive
// call. If onError throws, path stays unbalanced, which does no harm because the exception leaves
// CoerceInputValue, its owner.
void CoerceImpl(const Json& v, const Type* type, Json& path, Json& out,
                const std::function<void(const Json&, const Json&, const std::string&)>& onError) {
  // Peeling NonNull here means that the code below deals only with the nullable type, where null
  // is a valid value.
  if (type->IsNonNull()) {
    if (!v.is_null()) return CoerceImpl(v, type->ofType, path, out, onError);
    onError(path, v,
            fmt::format("Expected non-nullable type \"{}\" not to be null.", type->ToString()));
    return;
  }
  if (v.is_null()) {
    out = nullptr;
    return;
  }
  if (type->IsList()) {
    if (v.is_array()) {
      out = Json::array();
      for (size_t i = 0; i < v.size(); ++i) {
        path.push_back(i);
        Json item;
        CoerceImpl(v[i], type->ofType, path, item, onError);
        out.push_back(std::move(item));
        path.erase(path.size() - 1);
      }
    } else {
      // A lone value stands for a list of one, at each level of nesting: 5 becomes [5] for [Int]
      // and [[5]] for [[Int]]. No index is added to path, as the input has none.
      Json item;
      CoerceImpl(v, type->ofType, path, item, onError);
      out = Json::array({std::move(item)});
    }
    return;
  }
  if (type->kind == TypeKind::InputObject) {
    if (!v.is_object()) {
      onError(path, v, fmt::format("Expected type \"{}\" to be an object.", type->name));
      return;
    }
    out = Json::object();
    // Driven by the declared fields, so the result never holds an unknown key. A default is copied
    // as stored, without a pass through CoerceImpl; an optional field with neither value nor
    // default stays absent rather than null.
    for (const auto& f : type->inputFields) {
      auto it = v.find(f.name);
      if (it == v.end()) {
        if (f.defaultValue)
          out[f.name] = *f.defaultValue;
        else if (f.type->IsNonNull())
          onError(path, v,
                  fmt::format("Field \"{}\" of required type \"{}\" was not provided.", f.name,
                              f.type->ToString()));
        continue;
      }
      path.push_back(f.name);
      Json fv;
      CoerceImpl(*it, f.type, path, fv, onError);
      out[f.name] = std::move(fv);
      path.erase(path.size() - 1);
    }
    // Second pass, over the keys supplied, since the loop above cannot notice the ones the type
    // lacks. Each unknown key is an error of its own.
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!type->FindInputField(it.key())) {
        std::vector<std::string> names;
        for (const auto& f : type->inputFields) names.push_back(f.name);
        onError(path, v,
                fmt::format("Field \"{}\" is not defined by type \"{}\".", it.key(), type->name) +
                    DidYouMean(SuggestionList(it.key(), names)));
      }
    }
    return;
  }
  // ScalarError derives from std::exception, so its handler must come first; otherwise built-in
  // messages would get the "Expected type" prefix meant for foreign exceptions.
  try {
    out = ParseLeafValue(type, v);
  } catch (const ScalarError& e) {
    onError(path, v, e.what());
  } catch (const std::exception& e) {
    onError(path, v, fmt::format("Expected type \"{}\". {}", type->name, e.what()));
  }
}

}  // namespace

// Enum values must be written bare here: the string literal "RED" is refused, although
// ParseLeafValue takes that same string from JSON. For custom scalars the parseLiteral hook wins;
// failing that, the literal is turned into plain Json and given to parseValue, or returned as it
// is when that hook is absent too.
Json ParseLeafLiteral(const Type* t, const ast::Value& n, const Json* variables) {
  if (t->kind == TypeKind::Enum) {
    if (n.kind != ast::Value::Kind::Enum) {
      throw ScalarError(
          fmt::format("Enum \"{}\" cannot represent non-enum value: {}.", t->name, ast::Print(n)) +
          DidYouMean(SuggestionList(ast::Print(n), EnumNames(t)), "the enum value"));
    }
    if (!t->FindEnumValue(n.text))
      throw ScalarError(
          fmt::format("Value \"{}\" does not exist in \"{}\" enum.", n.text, t->name) +
          DidYouMean(SuggestionList(n.text, EnumNames(t)), "the enum value"));
    return Json(n.text);
  }
  if (IsBuiltinScalar(t)) return ParseBuiltinLiteral(t->scalarKind, n);
  // The hook receives an object even in a constant context, where variables is null.
  static const Json kNoVars = Json::object();
  if (t->scalar.parseLiteral) return t->scalar.parseLiteral(n, variables ? *variables : kNoVars);
  Json untyped = ValueFromASTUntyped(n, variables);
  if (t->scalar.parseValue) return t->scalar.parseValue(untyped);
  return untyped;
}

std::string JsNumber(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
  // Also true for -0.0, which therefore prints without its sign, as in JavaScript.
  if (d == 0) return "0";
  // Shortest round-trip digits, then laid out as Number#toString does.
  char buf[32];
  // The longest result has 24 characters, as in "-1.7976931348623157e+308", so the buffer cannot
  // run out and the error code needs no check.
  auto end = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific).ptr;
  std::string_view sci(buf, static_cast<size_t>(end - buf));  // [-]D[.DDD]e(+|-)XX
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  size_t e = sci.find('e');
  std::string digits(1, sci[0]);
  // The 'e' sits at index 1 when there is no fraction, as in "1e+21". For "1.5e-07" it sits at 3,
  // and digits becomes "15".
  if (e > 1) digits.append(sci.substr(2, e - 2));
  int exp = 0;
  // from_chars accepts a minus sign but not a plus, so the plus is skipped. Parsing also drops the
  // padding zero: "e-07" gives -7 and is later printed as "e-7".
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  const int k = static_cast<int>(digits.size());
  const int pointAt = exp + 1;  // digits before the decimal point
  // Whole numbers below 1e21: for 1e20, k is 1 and pointAt is 21, so 20 zeros follow the digit.
  // 1e21 has pointAt 22 and falls through to the exponent form.
  if (k <= pointAt && pointAt <= 21) {
    out += digits;
    out.append(static_cast<size_t>(pointAt - k), '0');
  } else if (0 < pointAt && pointAt <= 21) {
    // The point falls inside the digits: 4.35 has digits "435" and pointAt 1, giving "4", ".",
    // "35".
    out.append(digits, 0, static_cast<size_t>(pointAt));
    out += '.';
    out.append(digits, static_cast<size_t>(pointAt));
  } else if (-6 < pointAt && pointAt <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-pointAt), '0');
    out += digits;
  } else {
    out += digits[0];
    if (k > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += exp < 0 ? "e-" : "e+";
    out += std::to_string(exp < 0 ? -exp : exp);
  }
  return out;
}

std::string Inspect(const Json& v) {
  // depth counts the enclosing containers. Non-empty ones at depth 2 are cut short, so [[[1]]]
  // prints as "[[[Array]]]"; the emptiness test comes first, so [[[]]] prints in full.
  std::function<std::string(const Json&, int)> rec = [&](const Json& x, int depth) -> std::string {
    switch (x.type()) {
      case Json::value_t::null:
        return "null";
      case Json::value_t::boolean:
        return x.get<bool>() ? "true" : "false";
      case Json::value_t::string:
        return x.dump();
      case Json::value_t::number_float:
        return JsNumber(x.get<double>());
      case Json::value_t::number_integer:
      case Json::value_t::number_unsigned:
        return x.dump();
      case Json::value_t::array: {
        if (x.empty()) return "[]";
        if (depth >= 2) return "[Array]";
        std::string s = "[";
        // Lists show ten items and then a count of the rest: 11 items end in "1 more item", 13 in
        // "3 more items". Objects have no such limit.
        size_t n = std::min<size_t>(x.size(), 10);
        for (size_t i = 0; i < n; ++i) s += (i ? ", " : "") + rec(x[i], depth + 1);
        if (x.size() == 11)
          s += ", ... 1 more item";
        else if (x.size() > 11)
          s += fmt::format(", ... {} more items", x.size() - 10);
        return s + "]";
      }
      case Json::value_t::object: {
        if (x.empty()) return "{}";
        if (depth >= 2) return "[Object]";
        std::string s = "{ ";
        bool first = true;
        for (auto it = x.begin(); it != x.end(); ++it) {
          s += (first ? "" : ", ") + it.key() + ": " + rec(it.value(), depth + 1);
          first = false;
        }
        return s + " }";
      }
      default:
        return x.dump();
    }
  };
  return rec(v, 0);
}

namespace {
// Out of line: the built-in scalars' path stays small.
[[gnu::noinline]] Json SerializeCustom(const Type* t, const Json& v) {
  // The serialize hook must be set; SerializeLeaf checks that before calling.
  Json out = t->scalar.serialize(v);
  if (out.is_null())
    throw ScalarError(
        fmt::format("Expected `{}.serialize({})` to return non-nullable value, returned: null",
                    t->name, Inspect(v)));
  return out;
}
}  // namespace

// Output is more lenient than input: the built-in scalars convert between kinds where JavaScript
// would, such as true to 1 for Int or 5 to "5" for String. Null gets no special treatment, so
// enums and built-in scalars throw on it and callers have to deal with null beforehand.
Json SerializeLeaf(const Type* t, const Json& v) {
  if (t->kind == TypeKind::Enum) {
    if (v.is_string() && t->FindEnumValue(v.get_ref<const std::string&>())) return v;
    throw ScalarError(fmt::format("Enum \"{}\" cannot represent value: {}", t->name, Inspect(v)));
  }
  const ScalarKind k = t->scalarKind;
  if (k == ScalarKind::kCustom) return t->scalar.serialize ? SerializeCustom(t, v) : v;
  if (k == ScalarKind::kString) {
    if (v.is_string()) return v;
    if (v.is_boolean()) return Json(v.get<bool>() ? "true" : "false");
    if (v.is_number() && std::isfinite(v.get<double>())) return Json(NumberText(v));
    throw ScalarError("String cannot represent value: " + Inspect(v));
  }
  if (k == ScalarKind::kBoolean) {
    if (v.is_boolean()) return v;
    // Any finite number works: 0 is false and the rest, 2.5 included, are true.
    if (v.is_number() && std::isfinite(v.get<double>())) return Json(v.get<double>() != 0);
    throw ScalarError("Boolean cannot represent a non boolean value: " + Inspect(v));
  }
  if (k == ScalarKind::kID) {
    if (v.is_string()) return v;
    if (IsIntegral(v)) return Json(NumberText(v));
    throw ScalarError("ID cannot represent value: " + Inspect(v));
  }
  // Int and Float share this step. A string that does not convert stays a string in num, so the
  // number checks below reject it. One that does becomes a double: "12" gives 12.0, which Int then
  // stores as the integer 12.
  Json num = v;
  if (v.is_boolean()) num = v.get<bool>() ? 1 : 0;
  if (v.is_string() && !v.get_ref<const std::string&>().empty()) {
    if (auto d = JsStringToNumber(v.get_ref<const std::string&>())) num = *d;
  }
  // The messages name the value as given, a numeric string included.
  if (k == ScalarKind::kInt) {
    if (!IsIntegral(num))
      throw ScalarError("Int cannot represent non-integer value: " + Inspect(v));
    double d = num.get<double>();
    if (d > 2147483647.0 || d < -2147483648.0)
      throw ScalarError("Int cannot represent non 32-bit signed integer value: " + Inspect(v));
    return Json(static_cast<int64_t>(d));
  }
  if (!num.is_number() || !std::isfinite(num.get<double>()))
    throw ScalarError("Float cannot represent non numeric value: " + Inspect(v));
  return num;
}

// A missing variable has no single outcome here: as an object field it drops the field, while in a
// list or on its own it becomes null, which keeps list positions intact.
Json ValueFromASTUntyped(const ast::Value& v, const Json* variables) {
  using K = ast::Value::Kind;
  switch (v.kind) {
    case K::Null:
      return nullptr;
    case K::Int: {
      errno = 0;
      long long x = std::strtoll(v.text.c_str(), nullptr, 10);
      // Integers beyond 64 bits fall back to the nearest double instead of strtoll's clamped
      // limit.
      if (errno == ERANGE) return Json(std::strtod(v.text.c_str(), nullptr));
      return Json(static_cast<int64_t>(x));
    }
    case K::Float:
      return Json(std::strtod(v.text.c_str(), nullptr));
    case K::String:
    case K::Enum:
      return Json(v.text);
    case K::Boolean:
      return Json(v.boolean);
    case K::List: {
      Json a = Json::array();
      for (const auto& i : v.list) a.push_back(ValueFromASTUntyped(i, variables));
      return a;
    }
    case K::Object: {
      Json o = Json::object();
      for (const auto& f : v.fields)
        if (!IsMissingVariable(f.value, variables))
          o[f.name] = ValueFromASTUntyped(f.value, variables);
      return o;
    }
    case K::Variable:
      if (variables && variables->contains(v.text)) return (*variables)[v.text];
      return nullptr;
  }
  return nullptr;
}

// nullopt means invalid, while Json(nullptr) is a valid null; callers must keep the two apart. One
// invalid part makes the whole literal invalid, and no reason is given.
std::optional<Json> ValueFromAST(const ast::Value& v, const Type* type, const Json* variables) {
  using K = ast::Value::Kind;
  // Handled before NonNull is peeled off, because the null check needs the wrapper. The value is
  // returned without being checked against the type, so variables should hold values that are
  // already coerced.
  if (v.kind == K::Variable) {
    if (!variables) return std::nullopt;
    auto it = variables->find(v.text);
    if (it == variables->end()) return std::nullopt;
    if (it->is_null() && type->IsNonNull()) return std::nullopt;
    return *it;
  }
  if (type->IsNonNull()) {
    if (v.kind == K::Null) return std::nullopt;
    return ValueFromAST(v, type->ofType, variables);
  }
  if (v.kind == K::Null) return Json(nullptr);
  if (type->IsList()) {
    const Type* item = type->ofType;
    if (v.kind == K::List) {
      Json a = Json::array();
      for (const auto& i : v.list) {
        // Has to be tested before recursing, since ValueFromAST returns nullopt for a missing
        // variable and would void the whole list. With $x missing, [1, $x] is [1, null] for [Int]
        // and invalid for [Int!].
        if (IsMissingVariable(i, variables)) {
          if (item->IsNonNull()) return std::nullopt;
          a.push_back(nullptr);
          continue;
        }
        auto iv = ValueFromAST(i, item, variables);
        if (!iv) return std::nullopt;
        a.push_back(std::move(*iv));
      }
      return a;
    }
    auto iv = ValueFromAST(v, item, variables);
    if (!iv) return std::nullopt;
    return Json::array({std::move(*iv)});
  }
  if (type->kind == TypeKind::InputObject) {
    if (v.kind != K::Object) return std::nullopt;
    Json o = Json::object();
    for (const auto& f : type->inputFields) {
      const ast::ObjectField* node = nullptr;
      // There is no break, so the last of several fields with the same name wins. Literal fields
      // that the type does not declare are never looked at, whereas CoerceImpl reports them.
      for (const auto& of : v.fields)
        if (of.name == f.name) node = &of;
      // A field set to a missing variable counts as omitted, so the default applies.
      if (!node || IsMissingVariable(node->value, variables)) {
        if (f.defaultValue)
          o[f.name] = *f.defaultValue;
        else if (f.type->IsNonNull())
          return std::nullopt;
        continue;
      }
      auto fv = ValueFromAST(node->value, f.type, variables);
      if (!fv) return std::nullopt;
      o[f.name] = std::move(*fv);
    }
    return o;
  }
  try {
    Json r = ParseLeafLiteral(type, v, variables);
    return r;
  } catch (const std::exception&) {
    // The leaf's message is dropped here; a caller that needs it must call ParseLeafLiteral
    // itself.
    return std::nullopt;
  }
}

// An unknown name makes the whole wrapped type nullptr: [Foo!]! with no Foo resolves to nothing.
// List and NonNull nodes must have their inner node set, as it is dereferenced unchecked.
const Type* TypeFromAST(const Schema& schema, const ast::TypeNode& t) {
  switch (t.kind) {
    case ast::TypeNode::Kind::Named:
      return schema.GetType(t.name);
    case ast::TypeNode::Kind::List: {
      const Type* in = TypeFromAST(schema, *t.of);
      return in ? schema.ListOf(in) : nullptr;
    }
    case ast::TypeNode::Kind::NonNull: {
      const Type* in = TypeFromAST(schema, *t.of);
      return in ? schema.NonNullOf(in) : nullptr;
    }
  }
  return nullptr;
}

// After any onError call the result is only partial, so the caller has to remember that errors
// occurred. The path passed to onError keeps changing during the walk and must be copied if it is
// to outlive the call.
Json CoerceInputValue(
    const Json& value, const Type* type,
    const std::function<void(const Json&, const Json&, const std::string&)>& onError) {
  Json path = Json::array();
  Json out;
  CoerceImpl(value, type, path, out, onError);
  return out;
}

tl::expected<Json, std::vector<Error>> CoerceVariableValues(const Schema& schema,
                                                            const ast::OperationDefinition& op,
                                                            const Json& inputs, size_t maxErrors) {
  std::vector<Error> errors;
  // Thrown by fail to get out of the nested CoerceImpl calls in one step, since onError has no
  // return value that could stop them.
  struct LimitReached {};
  Json out = Json::object();
  static const Json kEmpty = Json::object();
  // Anything but an object, null included, is read as no variables given.
  const Json& in = inputs.is_object() ? inputs : kEmpty;
  auto fail = [&](const ast::VariableDefinition& d, std::string msg) {
    // Tested before adding: with maxErrors of 2 the third failure throws, and the caller gets two
    // errors plus the notice about the limit.
    if (errors.size() >= maxErrors) throw LimitReached{};
    Error e;
    e.message = std::move(msg);
    e.locations.push_back(d.loc);
    errors.push_back(std::move(e));
  };
  try {
    for (const auto& d : op.variables) {
      const Type* t = TypeFromAST(schema, *d.type);
      if (!t || !t->IsInputType()) {
        fail(d, fmt::format("Variable \"${}\" expected value of type \"{}\" which cannot be used "
                            "as an input type.",
                            d.name, ast::Print(*d.type)));
        continue;
      }
      auto it = in.find(d.name);
      if (it == in.end()) {
        // Defaults are constants, hence no variables are passed. One that is not valid for its
        // type leaves the variable absent and reports nothing here.
        if (d.defaultValue) {
          if (auto dv = ValueFromAST(*d.defaultValue, t, nullptr)) out[d.name] = std::move(*dv);
        } else if (t->IsNonNull()) {
          fail(d, fmt::format("Variable \"${}\" of required type \"{}\" was not provided.", d.name,
                              t->ToString()));
        }
        continue;
      }
      // Caught ahead of CoerceInputValue, which would report the same null in its more general
      // wording.
      if (it->is_null() && t->IsNonNull()) {
        fail(d, fmt::format("Variable \"${}\" of non-null type \"{}\" must not be null.", d.name,
                            t->ToString()));
        continue;
      }
      out[d.name] =
          CoerceInputValue(*it, t, [&](const Json& path, const Json& bad, const std::string& msg) {
            // bad is the offending part and not the whole variable; the path then says where it
            // sits, as in at "v.a[0]".
            std::string prefix =
                fmt::format("Variable \"${}\" got invalid value {}", d.name, Inspect(bad));
            if (!path.empty()) prefix += fmt::format(" at \"{}{}\"", d.name, PathText(path));
            fail(d, prefix + "; " + msg);
          });
    }
  } catch (const LimitReached&) {
    Error e;
    e.message = "Too many errors processing variables, error limit reached. Execution aborted.";
    errors.push_back(std::move(e));
  }
  // One error discards all values, including those that were coerced without trouble.
  if (!errors.empty()) return tl::unexpected(std::move(errors));
  return out;
}

// Stops at the first error by throwing, where CoerceVariableValues gathers them. Arguments without
// a matching definition are never looked at, and of several with the same name the last one
// counts.
Json CoerceArgumentValues(const std::vector<InputValue>& defs,
                          const std::vector<ast::Argument>& args, const Json& variables,
                          ast::Location nodeLoc) {
  Json out = Json::object();
  // Always throws. The code below depends on that: *cv is read right after the check that calls
  // fail.
  auto fail = [](ast::Location loc, std::string msg) {
    Error e;
    e.message = std::move(msg);
    e.locations.push_back(loc);
    throw GraphQLException(std::move(e));
  };
  for (const auto& d : defs) {
    const ast::Argument* node = nullptr;
    for (const auto& a : args)
      if (a.name == d.name) node = &a;
    if (!node) {
      if (d.defaultValue)
        out[d.name] = *d.defaultValue;
      else if (d.type->IsNonNull())
        fail(nodeLoc, fmt::format("Argument \"{}\" of required type \"{}\" was not provided.",
                                  d.name, d.type->ToString()));
      continue;
    }
    const ast::Value& v = node->value;
    bool isNull = v.kind == ast::Value::Kind::Null;
    if (v.kind == ast::Value::Kind::Variable) {
      auto it = variables.find(v.text);
      // Treated like an omitted argument, default included, except that the error points at the
      // variable and not at the whole node.
      if (it == variables.end()) {
        if (d.defaultValue)
          out[d.name] = *d.defaultValue;
        else if (d.type->IsNonNull())
          fail(v.loc, fmt::format("Argument \"{}\" of required type \"{}\" was provided the "
                                  "variable \"${}\" which was not provided a runtime value.",
                                  d.name, d.type->ToString(), v.text));
        continue;
      }
      isNull = it->is_null();
    }
    // Covers a literal null and a variable holding null alike. ValueFromAST would reject both, but
    // only with the vaguer "invalid value" message.
    if (isNull && d.type->IsNonNull())
      fail(v.loc, fmt::format("Argument \"{}\" of non-null type \"{}\" must not be null.", d.name,
                              d.type->ToString()));
    auto cv = ValueFromAST(v, d.type, &variables);
    if (!cv)
      fail(v.loc, fmt::format("Argument \"{}\" has invalid value {}.", d.name, ast::Print(v)));
    out[d.name] = std::move(*cv);
  }
  return out;
}

std::string PrintValue(const Json& value, const Type* type) {
  if (type->IsNonNull()) return PrintValue(value, type->ofType);
  if (value.is_null()) return "null";
  if (type->IsList()) {
    // A value that is not a list prints as a single item without brackets, which input coercion
    // would read back as a list of one.
    if (!value.is_array()) return PrintValue(value, type->ofType);
    std::string s = "[";
    for (size_t i = 0; i < value.size(); ++i)
      s += (i ? ", " : "") + PrintValue(value[i], type->ofType);
    return s + "]";
  }
  if (type->kind == TypeKind::InputObject) {
    if (!value.is_object()) return "null";
    std::string s = "{";
    bool first = true;
    // Fields come out in the order the type declares them, whatever the order in the object; keys
    // unknown to the type are left out.
    for (const auto& f : type->inputFields) {
      auto it = value.find(f.name);
      if (it == value.end()) continue;
      s += (first ? "" : ", ") + f.name + ": " + PrintValue(*it, f.type);
      first = false;
    }
    return s + "}";
  }
  Json ser;
  try {
    ser = SerializeLeaf(type, value);
  } catch (const std::exception&) {
    return "null";
  }
  if (ser.is_boolean()) return ser.get<bool>() ? "true" : "false";
  if (ser.is_number()) return NumberText(ser);
  if (ser.is_string()) {
    const std::string& s = ser.get_ref<const std::string&>();
    if (type->kind == TypeKind::Enum) return s;
    // IDs that look like integers print bare: "42" gives 42. "007" stays quoted because of its
    // leading zeros, and so does a lone "-", which has no digit after the sign.
    if (type->scalarKind == ScalarKind::kID && !s.empty()) {
      bool intLike = true;
      size_t i = s[0] == '-' ? 1 : 0;
      if (i >= s.size()) intLike = false;
      if (intLike && s[i] == '0' && i + 1 != s.size()) intLike = false;
      for (size_t k = i; k < s.size() && intLike; ++k)
        intLike = std::isdigit(static_cast<unsigned char>(s[k]));
      if (intLike) return s;
    }
    // Wrapped in a string node so that ast::Print does the quoting and escaping.
    ast::Value sv;
    sv.kind = ast::Value::Kind::String;
    sv.text = s;
    return ast::Print(sv);
  }
  if (ser.is_null()) return "null";
  return ser.dump();  // custom scalar with a structured form
}

}  // namespace graphql
