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
  EXPECT_EQ(errors[3].message,
            "Too many validation errors, error limit reached. Validation aborted.");
}

std::string FragmentChain(size_t n) {
  std::string chain = "{ ...F0 }";
  for (size_t i = 0; i < n; ++i)
    chain += " fragment F" + std::to_string(i) + " on Query { a " +
             (i + 1 < n ? "...F" + std::to_string(i + 1) : "") + " }";
  return chain;
}

// Long fragment chains and cycles must be handled on an ordinary thread stack: chains up to
// the spread bound are valid and run; longer ones are errors in validation and execution.
TEST(Validation, LongFragmentChainsAndCycles) {
  auto s = MakeSchema();
  struct Case {
    size_t length;
    std::string validationError;  // "" when valid
  };
  const size_t max = kDefaultMaxFragmentDepth;
  const std::string tooDeep = "is spread deeper than the maximum fragment depth of 128.";
  for (const Case& c : {Case{max, ""}, Case{max + 1, "Fragment \"F128\" " + tooDeep},
                        Case{50000, "Fragment \"F128\" " + tooDeep}}) {
    SCOPED_TRACE(c.length);
    std::string chain = FragmentChain(c.length);
    std::vector<Error> errors;
    ExecutionResult result;
    std::thread t([&] {
      errors = ValidateText(*s, chain);
      ExecutionRequest r;  // unvalidated
      r.schema = s.get();
      r.document = *Parse(chain);
      r.rootValue = Value(Json{{"a", 1}});
      result = Execute(r);
    });
    t.join();
    if (c.validationError.empty()) {
      EXPECT_TRUE(errors.empty()) << errors.front().message;
      EXPECT_EQ(result.data, (Json{{"a", 1}}));
      EXPECT_TRUE(result.errors.empty());
      continue;
    }
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].message, c.validationError);
    EXPECT_TRUE(result.data.is_null());
    ASSERT_EQ(result.errors.size(), 1u);
    EXPECT_EQ(result.errors[0].message, "Fragment \"F128\" " + tooDeep);
  }

  // Defined from the end of the chain to its start, the chain is just as long.
  std::string reversed = "{ ...F0 }";
  for (size_t i = max + 1; i-- > 0;)
    reversed += " fragment F" + std::to_string(i) + " on Query { a " +
                (i < max ? "...F" + std::to_string(i + 1) : "") + " }";
  auto errors = ValidateText(*s, reversed);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].message, "Fragment \"F128\" " + tooDeep);

  auto cyc = ValidateText(*s,
                          "{ ...A } fragment A on Query { q { ...B } } fragment B on Query { q { "
                          "...A a } q { ...A } }");
  ASSERT_FALSE(cyc.empty());
  EXPECT_EQ(cyc[0].message, "Cannot spread fragment \"A\" within itself via \"B\".");
}

// Found by the fuzzer: fields merged through cyclic fragments made the merge check explode.
// The check still looks into cyclic fragments, within its bounds.
TEST(Validation, MergeCheckOnCyclicFragmentsStaysBounded) {
  auto s = MakeSchema();
  std::string q =
      "{ ...A } fragment A on Query { q { ...B ...A } q { ...A ...B } } fragment B on Query { q { "
      "...A ...B } q { ...B ...A } }";
  auto errors = ValidateText(*s, q);
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors[0].message, "Cannot spread fragment \"A\" within itself.");

  // The fuzzer's input (the reference runs out of stack on it) ends within the bounds.
  std::string blowup =
      "{ ...lo } fragment B on Query { x2{ ...A } fragment A on Suery { ...B menz A on Suery { "
      "...B } frA on Suery { "
      "...B } frag ...A } f2agment A  on Query { ...A muta2tiag ...A } f2agment A  on Query { ...A "
      "muta2tionC }il }";
  EXPECT_FALSE(ValidateText(*s, blowup).empty());

  auto conflict = ValidateText(
      *s, "{ ...A } fragment A on Query { x: a ...B } fragment B on Query { x: q { a } ...A }");
  ASSERT_EQ(conflict.size(), 3u);
  EXPECT_EQ(conflict[0].message, "Cannot spread fragment \"A\" within itself via \"B\".");
  EXPECT_EQ(conflict[1].message.rfind("Fields \"x\" conflict because \"a\" and \"q\"", 0), 0u)
      << conflict[1].message;
}

// Without a cycle, a document too large to compare is refused rather than let through.
TEST(Validation, MergeCheckRefusesWhatItCannotFinish) {
  auto s = MakeSchema();
  std::string q = "{";
  for (int i = 0; i < 2000; ++i) q += " q { a }";
  q += " }";
  auto errors = ValidateText(*s, q);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].message, "Document is too complex to check that its fields can be merged.");
}

TEST(Validation, MergeConflictsReportEveryField) {
  auto s = MakeSchema();
  auto errors = ValidateText(*s, "{ list(n: 1) { a } list(n: 2) { a } }");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].message,
            "Fields \"list\" conflict because they have differing arguments. Use different aliases "
            "on the fields to "
            "fetch both if this was intentional.");
  EXPECT_EQ(errors[0].locations, (std::vector<ast::Location>{{1, 3}, {1, 20}}));
}

}  // namespace
}  // namespace graphql
