// Runs the conformance corpus (testdata/conformance) and compares every response with the
// output of the reference implementation (golden.json, made by reference/generate.js).
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "graphql/service.h"
#include "graphql/validation.h"
#include "testing/sourcedir/sourcedir.h"

namespace graphql {
namespace {

// Set during static initialization, before main, so SourceDir() has to work that early.
const std::filesystem::path kDir = testing_support::SourceDir() / "testdata" / "conformance";

// A file that cannot be opened reads as an empty string, with no error here; for the JSON files
// the failure then shows up as a parse exception.
std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Travels to the directive hook inside a std::any, so the hook must cast to exactly this type.
struct Context {
  std::vector<std::string> granted;
};

// The corpus schema, extended by a case's own SDL when it has some.
std::shared_ptr<Schema> MakeSchema(const std::string& extraSdl = {}) {
  // Both texts are parsed as one document, so a case's SDL can refer to corpus types. The newline
  // keeps its first line from joining the schema's last one.
  auto built = Schema::FromSDL(ReadFile(kDir / "schema.graphql") + "\n" + extraSdl);
  if (!built) throw std::runtime_error(built.error().front().message);
  std::shared_ptr<Schema> s = *built;
  auto lower = [](std::string v) {
    for (char& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return v;
  };
  // Input is lowered and output raised, so the two directions can be told apart: "AbC" reaches a
  // resolver as "abc", and a result "abc" is written as "ABC".
  ScalarHooks upper;
  upper.serialize = [](const Json& v) {
    std::string t = v.is_string() ? v.get<std::string>() : v.dump();
    for (char& c : t) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return Json(t);
  };
  upper.parseValue = [lower](const Json& v) {
    if (!v.is_string()) throw std::runtime_error("Upper must be a string");
    return Json(lower(v.get<std::string>()));
  };
  // Literals in the query text come through here and variables through parseValue; each has its
  // own error message.
  upper.parseLiteral = [lower](const ast::Value& v, const Json&) {
    if (v.kind != ast::Value::Kind::String)
      throw std::runtime_error("Upper literal must be a string");
    return Json(lower(v.text));
  };
  s->SetScalar("Upper", upper);
  // Each field whose name starts with "echo" returns its coerced arguments as JSON text, which
  // lets the comparison see the result of coercion, key order included.
  for (const auto& f : s->QueryType()->fields)
    if (f.name.rfind("echo", 0) == 0)
      s->SetResolver("Query", f.name, [](const ResolveParams& p) { return Value(p.args.dump()); });
  if (s->GetType("Blank")) {
    ScalarHooks blank;
    // Whatever the resolver gave is replaced by null at serialization, after the executor's own
    // null check on the value.
    blank.serialize = [](const Json&) { return Json(); };
    s->SetScalar("Blank", blank);
  }
  s->SetResolver("Query", "required", [](const ResolveParams& p) { return Value(p.args.dump()); });
  s->SetResolver("Query", "fail",
                 [](const ResolveParams&) -> Value { throw std::runtime_error("fail resolver"); });
  // The exception text becomes the error message, as with "fail"; if the field's type is non-null,
  // the executor also passes the null up to the parent.
  s->SetResolver("Query", "failNonNull", [](const ResolveParams&) -> Value {
    throw std::runtime_error("non-null failed");
  });
  for (const char* t : {"Person", "Dog", "Cat"}) {
    s->SetResolver(t, "name", [](const ResolveParams& p) {
      const Json& src = p.source.AsJson();
      auto it = src.find("name");
      // A missing name and a null one both resolve to null.
      if (it == src.end() || it->is_null()) return Value();
      std::string n = it->get<std::string>();
      if (p.args.value("upper", false))
        for (char& c : n) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      return Value(n);
    });
  }
  s->SetResolver("Person", "friends", [](const ResolveParams& p) {
    const Json& src = p.source.AsJson();
    auto it = src.find("friends");
    if (it == src.end() || !it->is_array()) return Value();
    std::vector<Value> out;
    int64_t first = p.args.value("first", int64_t{0});
    // The index is cast to signed so that a negative "first" gives an empty list; an unsigned
    // comparison would turn -1 into a huge bound. With first = 2 and three friends, elements 0 and
    // 1 are returned. They are borrowed from the source JSON through its owner, not copied.
    for (size_t i = 0; i < it->size() && static_cast<int64_t>(i) < first; ++i)
      out.push_back(Value::Borrow(p.source.JsonOwner(), &(*it)[i]));
    return Value::List(std::move(out));
  });
  s->SetResolver("Mutation", "setName", [](const ResolveParams& p) {
    return Value("name:" + p.args["name"].get<std::string>());
  });
  s->SetResolver("Mutation", "increment",
                 [](const ResolveParams& p) { return Value(p.args["by"].get<int64_t>() + 1); });
  // The executor runs this before the field's resolver, so throwing keeps the resolver from
  // running. One granted operation out of those listed is enough. With "viewer" granted and
  // "admin", "owner" listed, the message reads: User is [viewer], required [admin owner].
  s->SetFieldDirectiveHook("permissions", [](const Json& args, const ResolveParams& p) {
    const auto& ctx = std::any_cast<const Context&>(p.context);
    std::string granted, required;
    for (const auto& op : args["operations"]) {
      required += (required.empty() ? "" : " ") + op.get<std::string>();
      for (const auto& g : ctx.granted)
        if (g == op) return;
    }
    for (const auto& g : ctx.granted) granted += (granted.empty() ? "" : " ") + g;
    throw FieldError("Insufficient privileges. User is [" + granted + "], required [" + required +
                     "]");
  });
  return s;
}

// Cases whose messages knowingly differ from the reference; for them only the error
// locations and paths are compared.
// var_input_not_object: a JSON array given for an input object; the reference treats the
// array as an object with keys "0", "1", ... and names those keys, we say it is not an object.
const std::set<std::string> kMessageDiffers = {"var_input_not_object"};

// Reduces each error to the parts compared, as text; extensions are left out. Anything but an
// array, such as the null used when "errors" is absent, gives an empty list.
std::vector<std::string> ErrorKeys(const Json& errors, bool withMessage) {
  std::vector<std::string> keys;
  if (!errors.is_array()) return keys;
  for (const auto& e : errors) {
    Json k = Json::object();
    if (withMessage) k["message"] = e.value("message", "");
    if (e.contains("locations")) k["locations"] = e["locations"];
    if (e.contains("path")) k["path"] = e["path"];
    keys.push_back(k.dump());
  }
  return keys;  // in order: the error order is compared too
}

// Parse, validate and execute as the service does, with the corpus data as root value.
Json RunCase(const Schema& schema, const Request& r, const std::any& ctx, Value root) {
  auto doc = Parse(r.query);
  if (!doc) return Json{{"errors", Json::array({doc.error().ToJson()})}};
  Json got = Json::object();
  // Validation errors end the case before execution, so the response has no "data" key at all.
  auto verrs = Validate(schema, **doc);
  if (!verrs.empty()) {
    got["errors"] = Json::array();
    for (const auto& e : verrs) got["errors"].push_back(e.ToJson());
    return got;
  }
  ExecutionRequest er;
  // The request only points to the schema and the context, so both must outlive the two Execute
  // calls.
  er.schema = &schema;
  er.document = *doc;
  er.operationName = r.operationName;
  er.variables = r.variables;
  er.context = &ctx;
  er.query = r.query;
  er.rootValue = std::move(root);
  ExecutionResult res = Execute(er);
  // The data written as text is what the JSON value prints as.
  er.textOutput = true;
  // The same request runs a second time, so resolvers must give the same result on each run. Only
  // the number of errors is compared between the runs.
  ExecutionResult text = Execute(er);
  EXPECT_EQ(text.hasData, res.hasData) << r.query;
  if (res.hasData)
    EXPECT_EQ(text.dataText, res.data.dump(-1, ' ', false, Json::error_handler_t::replace))
        << r.query;
  EXPECT_EQ(text.errors.size(), res.errors.size()) << r.query;
  if (!res.errors.empty()) {
    got["errors"] = Json::array();
    for (const auto& e : res.errors) got["errors"].push_back(e.ToJson());
  }
  if (res.hasData) got["data"] = res.data;
  return got;
}

TEST(Conformance, MatchesReferenceImplementation) {
  Json queries = Json::parse(ReadFile(kDir / "queries.json"));
  Json golden = Json::parse(ReadFile(kDir / "golden.json"));
  auto data = std::make_shared<const Json>(Json::parse(ReadFile(kDir / "data.json")));
  auto schema = MakeSchema();
  std::any ctx = Context{{"viewer"}};
  // Stops the test if the corpus has shrunk to 50 cases or fewer, which would otherwise pass while
  // checking little.
  ASSERT_GT(queries.size(), 50u);
  for (const auto& c : queries) {
    std::string name = c["name"];
    SCOPED_TRACE(name);
    Request r;
    r.query = c["query"];
    r.operationName = c.value("operationName", "");
    if (c.contains("variables")) r.variables = c["variables"];
    // Held for the whole iteration because RunCase takes the schema by reference; cases without
    // SDL share the common one.
    std::shared_ptr<Schema> own = c.contains("sdl") ? MakeSchema(c["sdl"]) : nullptr;
    Value root = Value::Borrow(data, data.get());
    if (c.contains("root")) root = Value(c["root"]);
    Json got = RunCase(own ? *own : *schema, r, ctx, root);
    // A case without a golden entry gets null here, and the value() call on it below throws, so
    // the test fails instead of skipping the case.
    const Json& want = golden[name];
    // The directory named by the variable must exist, since opening the stream does not create it.
    if (const char* dump = std::getenv("GQL_CONFORMANCE_DUMP")) {
      std::ofstream(std::filesystem::path(dump) / (name + ".json")) << got.dump(1) << "\n";
    }
    // Presence is checked apart from the value: "data": null, from a null that reached the root,
    // differs from no "data", as after a syntax error.
    EXPECT_EQ(got.contains("data"), want.contains("data"));
    if (want.contains("data")) {
      // Json keeps insertion order and compares by it, so response keys in a different order count
      // as a mismatch.
      EXPECT_EQ(got.value("data", Json()), want["data"]) << got.value("data", Json()).dump(1);
    }
    bool withMessage = !kMessageDiffers.count(name);
    EXPECT_EQ(ErrorKeys(got.value("errors", Json()), withMessage),
              ErrorKeys(want.value("errors", Json()), withMessage))
        << "got " << got.value("errors", Json()).dump(1) << "\nwant "
        << want.value("errors", Json()).dump(1);
  }
}

}  // namespace
}  // namespace graphql
