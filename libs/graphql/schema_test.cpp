/*
 * Builds schemas from short SDL strings and checks the resulting types or the text of the reported
 * problem. Everything goes through Schema::FromSDL, which gives either a shared schema or a list
 * of errors. Valid input is inspected through the schema's lookups, while invalid input is reduced
 * to its first message, so the order in which problems are found matters here.
 */
#include "graphql/schema.h"

#include <gtest/gtest.h>

namespace graphql {
namespace {

// An accepted schema gives an empty string, so a case that expects a message fails with a plain
// mismatch. Later errors are dropped, and a failed build must carry at least one error for front()
// to be valid.
std::string FirstError(std::string_view sdl) {
  auto s = Schema::FromSDL(sdl);
  if (s) return "";
  return s.error().front().message;
}

TEST(Schema, BuildsTypesInIntrospectionOrder) {
  auto s = Schema::FromSDL(R"(
    "The root"
    type Query { node(id: ID!): Node  e: E @deprecated(reason: "old") }
    interface Node { id: ID! }
    type A implements Node { id: ID! n: Int }
    enum E { X Y @deprecated }
    input I { a: Int = 3 b: E = X @deprecated(reason: "r") }
    directive @auth(ops: [E!]!) on FIELD_DEFINITION
    scalar Time @specifiedBy(url: "https://example.com")
  )");
  ASSERT_TRUE(s) << s.error().front().message;
  std::vector<std::string> names;
  for (const Type* t : (*s)->Types()) names.push_back(t->name);
  std::vector<std::string> want = {
      "Query",      "ID",      "Node",         "A",           "Int",         "E",
      "I",          "Time",    "Boolean",      "String",      "__Schema",    "__Type",
      "__TypeKind", "__Field", "__InputValue", "__EnumValue", "__Directive", "__DirectiveLocation"};
  EXPECT_EQ(names, want);
  const Type* q = (*s)->QueryType();
  EXPECT_EQ(*q->description, "The root");
  EXPECT_EQ(*q->FindField("e")->deprecationReason, "old");
  // A bare @deprecated takes the directive's default reason.
  EXPECT_EQ(*(*s)->GetType("E")->FindEnumValue("Y")->deprecationReason, "No longer supported");
  EXPECT_EQ((*s)->GetType("I")->FindInputField("a")->defaultValue, Json(3));
  EXPECT_EQ(*(*s)->GetType("Time")->specifiedByURL, "https://example.com");
  EXPECT_EQ((*s)->GetType("Node")->possibleTypes.size(), 1u);
  EXPECT_EQ((*s)->GetType("Float"), nullptr);  // unreferenced built-ins are not part of it
}

TEST(Schema, RejectsInvalidSchemas) {
  struct Case {
    const char* sdl;
    const char* message;
  } cases[] = {
      {"type Query { a: Missing }", "Unknown type \"Missing\"."},
      {"type Foo { a: Int }", "Query root type must be provided."},
      {"type Query { a: Int } type Query { b: Int }",
       "There can be only one type named \"Query\"."},
      {"type Query { a: I } input I { x: Int }",
       "The type of Query.a must be Output Type but got: I."},
      {"type Query { a(x: Q): Int } type Q { x: Int }",
       "The type of Query.a(x:) must be Input Type but got: Q."},
      {"type Query { a: A } interface N { id: ID! } type A implements N { x: Int }",
       "Interface field N.id expected but A does not provide it."},
      {"type Query { a: A } interface N { id: ID! } type A implements N { id: String }",
       "Interface field N.id expects type ID! but A.id is type String."},
      {"type Query { a: U } union U = Query | I input I { x: Int }",
       "Union type U can only include Object types, it cannot include I."},
      {"type Query { a(x: I): Int } input I { a: I! }",
       "Cannot reference Input Object \"I\" within itself through a series of non-null fields: "
       "\"a\"."},
      {"type Query { a: Int @unknown }", "Unknown directive \"@unknown\"."},
      {"type Query { a: Int } enum E @deprecated { A }",
       "Directive \"@deprecated\" may not be used on ENUM."},
      {"type Query { a(x: Int! @deprecated): Int }",
       "Required argument Query.a(x:) cannot be deprecated."},
      {"type Query { __a: Int }",
       "Name \"__a\" must not begin with \"__\", which is reserved by GraphQL introspection."},
      {"type Query { a: Int } extend type Nope { b: Int }",
       "Cannot extend type \"Nope\" because it is not defined."},
  };
  // EXPECT rather than ASSERT lets the remaining cases run after a mismatch, and the streamed SDL
  // tells which one failed.
  for (const auto& c : cases) EXPECT_EQ(FirstError(c.sdl), c.message) << c.sdl;
}

TEST(Schema, ExtensionsAndDefaultRootNames) {
  auto s = Schema::FromSDL(
      "type Query { a: Int } extend type Query { b: String } type Mutation { m: Int }");
  ASSERT_TRUE(s);
  EXPECT_NE((*s)->QueryType()->FindField("b"), nullptr);
  EXPECT_NE((*s)->MutationType(), nullptr);
  // With an explicit schema block the query root may have another name; the first SDL relies on
  // the default names Query and Mutation instead.
  auto s2 = Schema::FromSDL("schema { query: Root } type Root { a: Int }");
  ASSERT_TRUE(s2);
  EXPECT_EQ((*s2)->QueryType()->name, "Root");
}

}  // namespace
}  // namespace graphql
