#include "graphql/validation.h"

#include <gtest/gtest.h>

#include <thread>

#include "graphql/executor.h"
#include "graphql/parser.h"

namespace graphql {
namespace {

std::shared_ptr<Schema> MakeSchema() {
  auto s = Schema::FromSDL("type Query { a: Int q: Query list(n: Int): [Query] }");
  if (!s) throw std::runtime_error(s.error().front().message);
  return *s;
}

std::vector<Error> ValidateText(const Schema& s, const std::string& q, size_t max = 100) {
  auto doc = Parse(q);
  if (!doc) return {doc.error()};
  return Validate(s, **doc, max);
}

TEST(Validation, StopsAfterTheErrorLimit) {
  auto s = MakeSchema();
  std::string q = "{";
  for (int i = 0; i < 10; ++i) q += " f" + std::to_string(i);
  q += " }";
  auto errors = ValidateText(*s, q, 3);
  ASSERT_EQ(errors.size(), 4u);
  EXPECT_EQ(errors[3].message, "Too many validation errors, error limit reached. Validation aborted.");
}

// Long fragment chains and cycles must be handled on an ordinary thread stack.
TEST(Validation, LongFragmentChainsAndCycles) {
  auto s = MakeSchema();
  const int n = 5000;
  std::string chain = "{ ...F0 }";
  for (int i = 0; i < n; ++i)
    chain += " fragment F" + std::to_string(i) + " on Query { a " + (i + 1 < n ? "...F" + std::to_string(i + 1) : "") + " }";
  std::vector<Error> errors;
  ExecutionResult result;
  std::thread t([&] {
    errors = ValidateText(*s, chain);
    ExecutionRequest r;
    r.schema = s.get();
    r.document = *Parse(chain);
    r.rootValue = Value(Json{{"a", 1}});
    result = Execute(r);
  });
  t.join();
  EXPECT_TRUE(errors.empty()) << errors.front().message;
  EXPECT_EQ(result.data, (Json{{"a", 1}}));

  auto cyc = ValidateText(*s, "{ ...A } fragment A on Query { q { ...B } } fragment B on Query { q { ...A a } q { ...A } }");
  ASSERT_FALSE(cyc.empty());
  EXPECT_EQ(cyc[0].message, "Cannot spread fragment \"A\" within itself via \"B\".");
}

// Found by the fuzzer: fields merged through cyclic fragments made the merge check explode.
TEST(Validation, MergeCheckSkipsCyclicFragments) {
  auto s = MakeSchema();
  std::string q = "{ ...A } fragment A on Query { q { ...B ...A } q { ...A ...B } } fragment B on Query { q { ...A ...B } q { ...B ...A } }";
  auto errors = ValidateText(*s, q);
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors[0].message, "Cannot spread fragment \"A\" within itself.");
}

TEST(Validation, MergeConflictsReportEveryField) {
  auto s = MakeSchema();
  auto errors = ValidateText(*s, "{ list(n: 1) { a } list(n: 2) { a } }");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].message,
            "Fields \"list\" conflict because they have differing arguments. Use different aliases on the fields to "
            "fetch both if this was intentional.");
  EXPECT_EQ(errors[0].locations, (std::vector<ast::Location>{{1, 3}, {1, 20}}));
}

}  // namespace
}  // namespace graphql
