/*
 * Joins the embedded document parts into one SDL text, has the engine build a schema from it, then
 * attaches scalar hooks and record field readers. The scalar functions report errors as results
 * while the hooks report them by throwing, and OrThrow bridges the two. LoadSchema turns engine
 * errors and exceptions during registration into one error result; MustLoadSchema panics on it.
 */
#include "api/devicemanagement/schema.h"

#include <fmt/format.h>

#include <stdexcept>
#include <string_view>

#include "api/devicemanagement/scalars/scalars.h"
#include "base/log/log.h"
#include "graphql/values.h"

namespace devicemanagement {
namespace detail {
// An empty part marks the end of the array; SchemaSDL has no other bound, so no part before the
// last may be empty.
extern const std::string_view kSchemaParts[];
}  // namespace detail

namespace {

template <class T>
T OrThrow(errors::Result<T> r) {
  if (!r) throw std::invalid_argument(r.error().Message());
  return std::move(*r);
}

// Decoding and encoding again checks the value and normalizes it, so "7:5" becomes "07:05" in all
// three hooks.
graphql::Json DayTimeFrom(const graphql::Json& v) {
  return scalars::MarshalDayTime(OrThrow(scalars::UnmarshalDayTime(v)));
}

void RegisterScalars(graphql::Schema& s) {
  s.SetScalar("DayTime",
              {.serialize = DayTimeFrom,
               .parseValue = DayTimeFrom,
               .parseLiteral = [](const graphql::ast::Value& v, const graphql::Json& vars) {
                 // A literal is first turned into plain JSON, with the request's variables at
                 // hand, so it obeys the same rules as a variable value.
                 return DayTimeFrom(graphql::ValueFromASTUntyped(v, &vars));
               }});
  // Output only: records hand over the written text (record.h readers) or null.
  auto timeOut = [](const graphql::Json& v) -> graphql::Json {
    if (!v.is_string()) throw std::invalid_argument("Time must be a string");
    return v;
  };
  // Input is parsed and rewritten in the form MarshalTime gives, unlike timeOut, which passes the
  // string on without parsing it.
  auto timeText = [](const graphql::Json& v) -> graphql::Json {
    if (!v.is_string()) throw std::invalid_argument("Time must be a string");
    auto t = timeutil::Time::ParseRFC3339(v.get_ref<const std::string&>());
    if (!t) throw std::invalid_argument(t.error().Message());
    return scalars::MarshalTime(*t);
  };
  s.SetScalar("Time",
              {.serialize = timeOut,
               .parseValue = timeText,
               .parseLiteral = [timeText](const graphql::ast::Value& v, const graphql::Json& vars) {
                 return timeText(graphql::ValueFromASTUntyped(v, &vars));
               }});
  auto map = [](const graphql::Json& v) { return OrThrow(scalars::UnmarshalMap(v)); };
  s.SetScalar("Map",
              {.serialize = map,
               .parseValue = map,
               .parseLiteral = [map](const graphql::ast::Value& v, const graphql::Json& vars) {
                 return map(graphql::ValueFromASTUntyped(v, &vars));
               }});
}

}  // namespace

const std::string& SchemaSDL() {
  // Joined once, on the first call; later calls return a reference to the same string, which lives
  // until the program ends.
  static const std::string sdl = [] {
    std::string out;
    for (const std::string_view* p = detail::kSchemaParts; !p->empty(); ++p) out += *p;
    return out;
  }();
  return sdl;
}

errors::Result<std::shared_ptr<graphql::Schema>> LoadSchema() {
  auto built = graphql::Schema::FromSDL(SchemaSDL());
  if (!built) {
    std::string text;
    for (const auto& e : built.error()) {
      if (!text.empty()) text += "\n";
      text += e.message;
    }
    return tl::unexpected(errors::Error(fmt::format("failed to load GraphQL schema: {}", text)));
  }
  // Registration can throw, so its exceptions are given the same error prefix as the engine's
  // build errors.
  try {
    RegisterScalars(**built);
    RegisterRecordFields(**built);
  } catch (const std::exception& e) {
    return tl::unexpected(
        errors::Error(fmt::format("failed to load GraphQL schema: {}", e.what())));
  }
  return *built;
}

std::shared_ptr<graphql::Schema> MustLoadSchema() {
  auto s = LoadSchema();
  if (!s) logging::Panicf("{}", s.error().Message());
  return *s;
}

}  // namespace devicemanagement
