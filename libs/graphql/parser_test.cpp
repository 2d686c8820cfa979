/*
 * Feeds GraphQL source to Parse and checks the resulting tree, or the exact error message and
 * position. Two tests take one dense document each, so that many grammar forms are covered by a
 * single call. One is a table of short malformed inputs, and the last sets nesting against the
 * default depth limit. ASSERT is used where a later line dereferences the result or indexes into
 * it, because going on after such a failure would read something that is not there.
 */
#include "graphql/parser.h"

#include <gtest/gtest.h>

namespace graphql {
namespace {

TEST(Parser, ExecutableDocument) {
  auto doc = Parse(R"(
    query Q($id: ID! = "x", $list: [Int!]! @dir) @op {
      alias: field(a: 1, b: -2.5e3, c: "s\u00e9\n", d: [true, null, ENUM], e: {f: $id}) {
        ...Frag @include(if: true)
        ... on T { x }
        ... @skip(if: false) { y }
      }
    }
    fragment Frag on T { z }
    { short }
  )");
  // Stops here on a parse error, since the next line dereferences the result.
  ASSERT_TRUE(doc) << doc.error().message;
  const auto& d = **doc;
  // The named query and the bare `{ short }` both count as operations, while the fragment goes
  // into its own list even though it stands between them.
  ASSERT_EQ(d.operations.size(), 2u);
  ASSERT_EQ(d.fragments.size(), 1u);
  const auto& op = d.operations[0];
  EXPECT_EQ(op.name, "Q");
  ASSERT_EQ(op.variables.size(), 2u);
  EXPECT_EQ(ast::Print(*op.variables[1].type), "[Int!]!");
  // The text of a string value is its content without the quotes.
  EXPECT_EQ(op.variables[0].defaultValue->text, "x");
  const auto& f = op.selectionSet.selections[0];
  EXPECT_EQ(f.alias, "alias");
  EXPECT_EQ(f.name, "field");
  EXPECT_EQ(f.loc, (ast::Location{3, 7}));
  ASSERT_EQ(f.arguments.size(), 5u);
  EXPECT_EQ(f.arguments[1].value.kind, ast::Value::Kind::Float);
  EXPECT_EQ(f.arguments[2].value.text, "s\xc3\xa9\n");
  EXPECT_EQ(ast::Print(f.arguments[3].value), "[true, null, ENUM]");
  EXPECT_EQ(ast::Print(f.arguments[4].value), "{f: $id}");
  ASSERT_EQ(f.selectionSet.selections.size(), 3u);
  EXPECT_EQ(f.selectionSet.selections[0].kind, ast::Selection::Kind::FragmentSpread);
  EXPECT_EQ(f.selectionSet.selections[1].typeCondition, "T");
  EXPECT_EQ(f.selectionSet.selections[2].kind, ast::Selection::Kind::InlineFragment);
  // An inline fragment without `on` has an empty type condition.
  EXPECT_EQ(f.selectionSet.selections[2].typeCondition, "");
}

TEST(Parser, BlockStringsAndDescriptions) {
  auto doc = Parse(
      "\"\"\"\n    Type doc\n      indented\n    \\\"\"\" quote\n\"\"\"\ntype T implements & A & B "
      "@d { \"f doc\" f(\"arg doc\" a: Int = 3): [T] @deprecated(reason: \"r\") }\n"
      "extend type T { g: Int }\nunion U = | A | B\nenum E { A B @deprecated }\ninput I { a: Int = "
      "1 }\n"
      "directive @d(x: Int) repeatable on FIELD_DEFINITION | OBJECT\nschema { query: T }\nscalar S "
      "@specifiedBy(url: \"u\")\n");
  ASSERT_TRUE(doc) << doc.error().message;
  const auto& d = **doc;
  ASSERT_EQ(d.types.size(), 6u);
  // The block string loses its blank first and last lines and the common indent of four spaces, so
  // `indented`, which had six, keeps two. An escaped triple quote comes out as three plain quotes.
  EXPECT_EQ(*d.types[0].description, "Type doc\n  indented\n\"\"\" quote");
  EXPECT_EQ(d.types[0].interfaces, (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(*d.types[0].fields[0].arguments[0].description, "arg doc");
  EXPECT_TRUE(d.types[1].extension);
  // The leading | adds no empty member, just as the leading & above adds no interface.
  EXPECT_EQ(d.types[2].unionMembers.size(), 2u);
  EXPECT_TRUE(d.directives[0].repeatable);
  EXPECT_EQ(d.schemas.size(), 1u);
}

TEST(Parser, SyntaxErrors) {
  struct Case {
    const char* src;
    const char* message;
    ast::Location loc;
  } cases[] = {
      {"{", "Syntax Error: Expected Name, found <EOF>.", {1, 2}},
      {"{ a }}", "Syntax Error: Unexpected \"}\".", {1, 6}},
      {"{ a(x: \"abc) }", "Syntax Error: Unterminated string.", {1, 15}},
      {"{ a(x: 01) }", "Syntax Error: Invalid number, unexpected digit after 0: \"1\".", {1, 9}},
      {"{ a(x: 1.a) }", "Syntax Error: Invalid number, expected digit but got: \"a\".", {1, 10}},
      {"{ a % }", "Syntax Error: Unexpected character: \"%\".", {1, 5}},
      {"query ($x: Int = $y) { a }",
       "Syntax Error: Unexpected variable \"$y\" in constant value.",
       {1, 18}},
      {"fragment on on T { a }", "Syntax Error: Unexpected Name \"on\".", {1, 10}},
      {"", "Syntax Error: Unexpected <EOF>.", {1, 1}},
      {"{ a(x: \"\\q\") }", "Syntax Error: Invalid character escape sequence: \"\\q\".", {1, 9}},
      {"\"d\" query { a }",
       "Syntax Error: Unexpected description, descriptions are supported only on type definitions.",
       {1, 1}},
      {"enum E { true }",
       "Syntax Error: Name \"true\" is reserved and cannot be used for an enum value.",
       {1, 10}},
      {"{ a(x: 'y') }",
       "Syntax Error: Unexpected single quote character ('), did you mean to use a double quote "
       "(\")?",
       {1, 8}},
  };
  for (const auto& c : cases) {
    auto doc = Parse(c.src);
    ASSERT_FALSE(doc) << c.src;
    EXPECT_EQ(doc.error().message, c.message) << c.src;
    ASSERT_EQ(doc.error().locations.size(), 1u);
    // The position is where the parser noticed the problem, not always where the construct began:
    // the unterminated string opens at column 8 but is reported at 15, just past the end of the
    // input.
    EXPECT_EQ(doc.error().locations[0], c.loc) << c.src;
  }
}

TEST(Parser, DepthBombIsAnErrorNotACrash) {
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "{a";
  // 100000 levels against the default limit of 128. The message is checked too, because the
  // unclosed braces would be a syntax error in any case.
  auto doc = Parse(deep);
  ASSERT_FALSE(doc);
  EXPECT_NE(doc.error().message.find("maximum nesting depth"), std::string::npos);
  std::string lists = "{ a(x: " + std::string(100000, '[') + ") }";
  EXPECT_FALSE(Parse(lists));
  std::string within;
  for (int i = 0; i < 50; ++i) within += "{a";
  // Fifty levels, all closed, stay below the limit and must still parse.
  within += std::string(50, '}');
  EXPECT_TRUE(Parse(within));
}

}  // namespace
}  // namespace graphql
