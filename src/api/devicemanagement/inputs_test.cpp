/*
 * Sends a createPolicyV2 mutation through the GraphQL service with a stub resolver that keeps the
 * coerced input, decodes that input, and then calls the decoders directly with small hand-made
 * objects.
 */
#include "api/devicemanagement/inputs.h"

#include <gtest/gtest.h>

#include "api/devicemanagement/schema.h"
#include "graphql/service.h"

namespace devicemanagement {
namespace {

// Arguments as the executor coerces them (DayTime normalised by the scalar) decode into the
// input records; absent members stay absent.
TEST(PolicyInputs, DecodeCoercedArguments) {
  auto schema = MustLoadSchema();
  graphql::Json args;
  // The stub captures args by reference, so args must outlive each Execute call. Its null payload
  // is enough, since the test looks only at the input.
  schema->SetResolver("Mutation", "createPolicyV2", [&args](const graphql::ResolveParams& p) {
    args = p.args["input"];
    return graphql::Value();
  });
  graphql::Service svc(schema);
  graphql::Request r;
  r.query =
      R"(mutation { createPolicyV2(input: {name: "n", tags: ["a"], intervalSchedule: {start: "7:5", end: "24:00"},
      settings: {ssh: true, prumV2: OFF, rootPassword: "", applicationDeploy: {applications: [3]}}}) { error { kind } } })";
  auto answer = svc.Execute(r, std::any());
  ASSERT_FALSE(answer.contains("errors")) << answer.dump();
  auto in = DecodeCreatePolicyInput(args);
  ASSERT_TRUE(in) << in.error().Message();
  EXPECT_EQ(in->Name, "n");
  EXPECT_EQ(in->Notes, std::nullopt);
  EXPECT_EQ(in->Tags, std::vector<std::string>{"a"});
  // "7:5" needs no leading zeros to become hour 7, minute 5, and "24:00" is accepted as the end of
  // a day.
  EXPECT_EQ(in->IntervalSchedule->Start, (scalars::DayTime{7, 5}));
  EXPECT_EQ(in->IntervalSchedule->End, (scalars::DayTime{24, 0}));
  EXPECT_EQ(in->Settings.SSH, true);
  EXPECT_EQ(in->Settings.Ftp, std::nullopt);
  // The enum literal OFF arrives as the text of its name.
  EXPECT_EQ(in->Settings.PrumV2, "OFF");
  EXPECT_EQ(in->Settings.RootPassword, "");
  EXPECT_EQ(in->Settings.ApplicationDeploy->Applications, std::vector<std::int64_t>{3});

  // A bad DayTime never reaches the resolver.
  r.query =
      R"(mutation { createPolicyV2(input: {name: "n", intervalSchedule: {start: "25:00", end: "1:00"}, settings: {}}) { error { kind } } })";
  answer = svc.Execute(r, std::any());
  ASSERT_TRUE(answer.contains("errors"));
  // Looks for part of the message, so text placed around the scalar's wording does not break the
  // test.
  EXPECT_NE(
      answer["errors"][0]["message"].get<std::string>().find("DayTime must be on the form HH:MM"),
      std::string::npos)
      << answer.dump();

  // On update only id is required; the same object without it fails two lines below.
  auto update = DecodeUpdatePolicyInput(graphql::Json{{"id", "p1"}, {"name", "m"}});
  ASSERT_TRUE(update);
  EXPECT_EQ(update->Settings, std::nullopt);
  EXPECT_FALSE(DecodeUpdatePolicyInput(graphql::Json{{"name", "m"}}));
  // The number 5 is no string, so reading name throws before settings is looked at, and the
  // message names the field.
  EXPECT_EQ(
      DecodeCreatePolicyInput(graphql::Json{{"name", 5}, {"settings", graphql::Json::object()}})
          .error()
          .Message(),
      "input field name has the wrong type");
}

}  // namespace
}  // namespace devicemanagement
