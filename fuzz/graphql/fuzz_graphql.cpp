// Feeds arbitrary documents to the parser, the schema builder (type-system documents), the
// validator and the executor (default resolvers over a small JSON root value) of a schema
// using every kind of type.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "graphql/executor.h"
#include "graphql/parser.h"
#include "graphql/validation.h"

namespace {

// The types refer to each other in cycles (Person to Pet to Dog to Person, and Filter to itself),
// so both queries and input values can nest to any depth. Defaults, non-null fields, deprecations
// and a custom directive give the validator more rules to apply.
const char* kSchema = R"(
  directive @permissions(operations: [Op!]!) on FIELD_DEFINITION
  enum Op { admin viewer }
  enum Color { RED Green blue_ASC @deprecated(reason: "x") }
  scalar Upper
  interface Node { id: ID! }
  interface Named implements Node { id: ID! name(upper: Boolean = false): String }
  type Person implements Named & Node { id: ID! name(upper: Boolean = false): String age: Int
    friends(first: Int = 10): [Person!] pets: [Pet] favorite: Color nick: Upper
    secret: String @permissions(operations: [admin]) }
  type Dog implements Named & Node { id: ID! name(upper: Boolean = false): String barks: Boolean! owner: Person }
  type Cat implements Named & Node { id: ID! name(upper: Boolean = false): String lives: Int! }
  union Pet = Dog | Cat
  input Filter { name: String colors: [Color!] = [RED] minAge: Int = 0 nested: Filter old: Boolean @deprecated }
  type Query { hello: String person(id: ID!): Person people(filter: Filter): [Person!]! node(id: ID!): Node
    nodes: [Node] pets: [Pet!] echo(text: String, number: Int, list: [Int], filter: Filter, f: Float): String }
  type Mutation { setName(name: String!): String }
)";

// Values behind an interface or union carry __typename, which tells the executor their concrete
// type. The nulls are deliberate test data: one in nodes is allowed by its type, while barks is
// null although declared Boolean!, so asking for it under pets takes the error path and, as pets
// holds Pet!, nulls the whole list.
const char* kData = R"({"hello":"w","person":{"id":"1","name":"A","age":3,"friends":[{"id":"2"}],
  "pets":[{"__typename":"Dog","id":"3","barks":true},{"__typename":"Cat","id":"4","lives":1}]},
  "people":[{"id":"1"}],"node":{"__typename":"Cat","id":"4","lives":2},
  "nodes":[{"__typename":"Person","id":"1"},null],"pets":[{"__typename":"Dog","id":"3","barks":null}]})";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Built on the first input and reused for the rest. The trap fires if the built-in schema itself
  // is rejected, as no input could then be checked against it.
  static const std::shared_ptr<graphql::Schema> schema = [] {
    auto s = graphql::Schema::FromSDL(kSchema);
    if (!s) __builtin_trap();
    return *s;
  }();
  // Parsed once and const, so one input cannot change the data the next one sees.
  static const auto root = std::make_shared<const graphql::Json>(graphql::Json::parse(kData));
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // Parse SDL too: the same parser reads schemas.
  auto doc = graphql::Parse(text);
  // Input that does not parse is an ordinary outcome, not a finding.
  if (!doc) return 0;
  if (!(*doc)->types.empty() || !(*doc)->directives.empty() || !(*doc)->schemas.empty()) {
    // A type-system document: build and check it as a schema.
    (void)graphql::Schema::FromSDL(text);
  }
  // Only documents that validate without errors go on, so the executor is always run under the
  // precondition that validation has passed.
  auto errors = graphql::Validate(*schema, **doc);
  if (!errors.empty()) return 0;
  graphql::ExecutionRequest req;
  req.schema = schema.get();
  req.document = *doc;
  req.rootValue = graphql::Value::Borrow(root, root.get());
  // No variables are supplied, so a variable in the document can get a value only from its own
  // default.
  req.variables = graphql::Json::object();
  (void)graphql::Execute(req);
  return 0;
}
