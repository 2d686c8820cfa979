/*
 * Checks that GraphQL answers can be read straight from C++ structs through registered field
 * readers. Each fixture parses a schema from SDL, registers readers with RecordFields and sets
 * root resolvers that hand out one shared record; the tests then run queries and compare whole
 * answers. RecordTest covers nesting, interfaces, computed fields and null propagation, while
 * LeafCellTest sets one record's values against matching and mismatching leaf types and compares
 * exact text. Readers and resolvers have to be in place before a Service runs on the schema.
 */
#include "graphql/record.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "graphql/parser.h"
#include "graphql/service.h"

namespace graphql {
namespace {

struct Tag {
  std::string name;
};
// The virtual destructor makes this polymorphic, so ToCell names a record by its dynamic type. A
// shared_ptr<const Animal> holding a Dog gives a cell of type Dog, and the interface field finds
// its object type from that. Without it the cell would carry Animal, a class that no object type
// is registered for.
struct Animal {
  virtual ~Animal() = default;
  std::string id;
  std::optional<std::string> nick;
};
struct Dog : Animal {
  std::int64_t barks = 0;
  std::vector<Tag> tags;
  std::optional<Tag> best;
  std::string mood = "HAPPY";
};
struct Cat : Animal {
  bool indoor = false;
};
struct Zoo {
  std::vector<std::shared_ptr<const Animal>> animals;
  std::vector<std::string> keepers;
};

// strictNick is String! while its reader gives an optional, so that a null can reach a non-null
// field. Zoo.count has no struct member behind it and is answered by a resolver.
constexpr const char* kSdl = R"(
enum Mood { HAPPY SAD }
interface Animal { id: ID! nick: String }
type Tag { name: String! }
type Dog implements Animal { id: ID! nick: String barks: Int! tags: [Tag!]! best: Tag mood: Mood! loud: Boolean! shout: String }
type Cat implements Animal { id: ID! nick: String indoor: Boolean! strictNick: String! }
type Zoo { animals: [Animal!]! keepers: [String!]! count: Int! }
type Query { zoo: Zoo! dogs: [Dog!]! }
)";

class RecordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = Schema::FromSDL(kSdl);
    ASSERT_TRUE(s);
    schema_ = *s;
    RecordFields<Tag>(*schema_, "Tag").Field("name", &Tag::name);
    // id and nick belong to Animal, so &Dog::id is a pointer to a member of Animal and does not
    // fit the overload that wants a member of Dog; hence the lambdas. Their reference return types
    // matter for nick: an optional returned by value would fail the static_assert in Field. shout
    // builds a new string, which Field turns into a Cell::Text that owns it.
    RecordFields<Dog>(*schema_, "Dog")
        .Field("id", [](const Dog& d) -> const std::string& { return d.id; })
        .Field(
            "nick", [](const Dog& d) -> const auto& { return d.nick; })
        .Field("barks", &Dog::barks)
        .Field("tags", &Dog::tags)
        .Field("best", &Dog::best)
        .Field("mood", &Dog::mood)
        .Field("loud", [](const Dog& d) { return d.barks > 3; })
        .Field("shout", [](const Dog& d) { return d.id + "!"; });
    // nick and strictNick read the same member, once for a nullable and once for a non-null field.
    RecordFields<Cat>(*schema_, "Cat")
        .Field("id", [](const Cat& c) -> const std::string& { return c.id; })
        .Field(
            "nick", [](const Cat& c) -> const auto& { return c.nick; })
        .Field("indoor", &Cat::indoor)
        .Field(
            "strictNick", [](const Cat& c) -> const auto& { return c.nick; });
    // count gets no reader here, because the resolver below supplies it.
    RecordFields<Zoo>(*schema_, "Zoo")
        .Field("animals", &Zoo::animals)
        .Field("keepers", &Zoo::keepers);
    // A computed field on a record type: its resolver sees the record.
    schema_->SetResolver("Zoo", "count", [](const ResolveParams& p) {
      return Value(static_cast<int64_t>(p.source.As<RecordRef>().As<Zoo>().animals.size()));
    });
    auto zoo = std::make_shared<Zoo>();
    auto rex = std::make_shared<Dog>();
    rex->id = "d1";
    rex->nick = "Rex";
    rex->barks = 5;
    rex->tags = {{"brown"}, {"big"}};
    // An optional nested record: ToCell unwraps it and then makes a record cell of the Tag.
    rex->best = Tag{"brown"};
    auto tom = std::make_shared<Cat>();
    tom->id = "c1";
    tom->indoor = true;
    zoo->animals = {rex, tom};
    zoo->keepers = {"ann", "bob"};
    // RecordValue deduces T from shared_ptr<const T>, which a shared_ptr<Zoo> does not match, so
    // the conversion is made first. The resolver's copy of the pointer keeps the zoo alive for all
    // queries.
    std::shared_ptr<const Zoo> owner = zoo;
    schema_->SetResolver("Query", "zoo",
                         [owner](const ResolveParams&) { return RecordValue(owner); });
    // A vector as the root record: ToCell makes a list cell that steps through the Dog elements in
    // place.
    auto dogs = std::make_shared<const std::vector<Dog>>(std::vector<Dog>{*rex});
    schema_->SetResolver("Query", "dogs",
                         [dogs](const ResolveParams&) { return RecordValue(dogs); });
  }
  // Makes a new Service for each query, so no state of an earlier query can affect the answer.
  Json Run(const std::string& query) {
    Service svc(schema_);
    Request r;
    r.query = query;
    return svc.Execute(r, std::any());
  }
  std::shared_ptr<Schema> schema_;
};

TEST_F(RecordTest, ReadsFieldsStraightFromRecords) {
  Json got = Run(R"({ zoo { count keepers animals { __typename id nick
      ... on Dog { barks loud shout mood best { name } tags { name } }
      ... on Cat { indoor } } } dogs { id tags { name } } })");
  Json want = Json::parse(R"({"data":{"zoo":{"count":2,"keepers":["ann","bob"],"animals":[
      {"__typename":"Dog","id":"d1","nick":"Rex","barks":5,"loud":true,"shout":"d1!","mood":"HAPPY",
       "best":{"name":"brown"},"tags":[{"name":"brown"},{"name":"big"}]},
      {"__typename":"Cat","id":"c1","nick":null,"indoor":true}]},
      "dogs":[{"id":"d1","tags":[{"name":"brown"},{"name":"big"}]}]}})");
  EXPECT_EQ(got, want) << got.dump();
}

TEST_F(RecordTest, NullInNonNullFieldPropagatesFromCells) {
  // The cat has no nick: its null strictNick propagates up to the non-null list and zoo.
  Json got = Run("{ zoo { animals { ... on Cat { strictNick } ... on Dog { id } } } }");
  // Each level above strictNick is non-null: the list element, the list and zoo itself. The null
  // therefore climbs all the way to data.
  EXPECT_TRUE(got["data"].is_null()) << got.dump();
  ASSERT_EQ(got["errors"].size(), 1u);
  EXPECT_EQ(got["errors"][0]["message"],
            "Cannot return null for non-nullable field Cat.strictNick.");
  // Index 1 is tom, the second animal. The path names the field that gave the null, not the place
  // where the null came to rest.
  EXPECT_EQ(got["errors"][0]["path"], Json::parse(R"(["zoo","animals",1,"strictNick"])"));
}

// The text answer is the value answer as it prints, errors included.
TEST_F(RecordTest, TextAnswerIsTheValueAnswerPrinted) {
  Service svc(schema_);
  // One query for each way to end: a full answer, a null that propagates, an unknown field and a
  // syntax error.
  for (const char* q :
       {"{ zoo { count animals { id nick ... on Dog { shout tags { name } } } } }",
        "{ zoo { animals { ... on Cat { strictNick } } } }", "{ nope }", "{ dogs { mood "}) {
    Request r;
    r.query = q;
    auto value = svc.Serve(r, std::any());
    auto text = svc.ServeText(r, std::any());
    EXPECT_EQ(text.body, value.body.dump()) << q;
    EXPECT_EQ(text.outcome, value.outcome) << q;
  }
}

// A record as the root value: the root type's readers and resolvers see it.
TEST_F(RecordTest, RecordAsRootValue) {
  auto s = Schema::FromSDL("type Query { id: ID! size: Int! }");
  ASSERT_TRUE(s);
  // Tag serves as the record class of Query in this separate schema; the C++ name and the GraphQL
  // name need not agree.
  RecordFields<Tag>(**s, "Query").Field("id", &Tag::name);
  (*s)->SetResolver("Query", "size", [](const ResolveParams& p) {
    return Value(static_cast<int64_t>(p.source.As<RecordRef>().As<Tag>().name.size()));
  });
  // Goes through Parse and Execute directly, so that the root value can be set on the request.
  auto doc = Parse("{ id size }");
  ASSERT_TRUE(doc);
  ExecutionRequest er;
  er.schema = s->get();
  er.document = *doc;
  er.rootValue = RecordValue(std::make_shared<const Tag>(Tag{"root"}));
  auto res = Execute(er);
  EXPECT_EQ(res.data, Json::parse(R"({"id":"root","size":4})")) << res.data.dump();
  EXPECT_TRUE(res.errors.empty());
}

// Leaf fields read from records: every kind of cell against every kind of leaf type, the
// checked and converted ones and the nulls included, as exact response text.
struct Leaves {
  std::string text;
  std::optional<std::string> none;
  std::int64_t small = 7;
  // Above 2147483647, the largest GraphQL Int, so it fails as Int but passes as Float.
  std::int64_t big = 3000000000;
  bool yes = true;
  double half = 0.5;
  Json json = Json::array({1, "two", nullptr});
  // Can hold a null between two texts, to test both [String] and [String!].
  std::vector<std::optional<std::string>> gaps;
};

class LeafCellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = Schema::FromSDL(R"(
      scalar Stamp
      enum Mood { HAPPY SAD }
      type Leaves {
        text: String! id: ID! none: String strictNone: String! small: Int! big: Int bigFloat: Float
        yes: Boolean! yesText: String smallId: ID halfInt: Int half: Float! halfText: String
        mood: Mood! stamp: Stamp json: Stamp jsonText: String gaps: [String] strictGaps: [String!]
      }
      type Query { leaves: Leaves! })");
    ASSERT_TRUE(s) << s.error().front().message;
    schema_ = *s;
    // Several schema fields read the same member, so one kind of cell meets different leaf types:
    // small is read as Int and ID, half as Int, Float and String. stamp builds its text on the fly
    // and so needs Cell::Text, while mood can use Cell::String because a literal outlives the
    // call.
    RecordFields<Leaves>(*schema_, "Leaves")
        .Field("text", &Leaves::text)
        .Field("id", &Leaves::text)
        .Field("none", &Leaves::none)
        .Field("strictNone", &Leaves::none)
        .Field("small", &Leaves::small)
        .Field("big", &Leaves::big)
        .Field("bigFloat", &Leaves::big)
        .Field("yes", &Leaves::yes)
        .Field("yesText", &Leaves::yes)
        .Field("smallId", &Leaves::small)
        .Field("halfInt", &Leaves::half)
        .Field("half", &Leaves::half)
        .Field("halfText", &Leaves::half)
        .Field("mood", [](const Leaves&) { return Cell::String("SAD"); })
        .Field("stamp", [](const Leaves& l) { return Cell::Text("at " + std::to_string(l.small)); })
        .Field("json", &Leaves::json)
        .Field("jsonText", &Leaves::json)
        .Field("gaps", &Leaves::gaps)
        .Field("strictGaps", &Leaves::gaps);
    auto leaves = std::make_shared<Leaves>();
    // Holds a quote, a backslash, control characters, a two-byte and a three-byte character, and
    // the byte ff, which is never valid in UTF-8. The space after each hex escape also ends it:
    // without one, the c of caf would be read as a further hex digit.
    leaves->text = "a\"b\\c\n\t\x01 caf\xc3\xa9 \xe2\x82\xac \xff end";
    leaves->gaps = {"x", std::nullopt, "y"};
    std::shared_ptr<const Leaves> owner = leaves;
    schema_->SetResolver("Query", "leaves",
                         [owner](const ResolveParams&) { return RecordValue(owner); });
  }
  // The test must create svc_ first; SetUp leaves it null.
  std::string Text(const std::string& query) {
    Request r;
    r.query = query;
    return svc_->ServeText(r, std::any()).body;
  }
  std::shared_ptr<Schema> schema_;
  std::unique_ptr<Service> svc_;
};

TEST_F(LeafCellTest, WritesEveryLeafAsTheCheckedPathDoes) {
  svc_ = std::make_unique<Service>(schema_);
  // The middle piece is an ordinary literal because a raw string would not turn the hex escapes
  // into bytes.
  const std::string escaped = R"("a\"b\\c\n\t\u0001 café € )"
                              "\xef\xbf\xbd"
                              R"( end")";  // invalid UTF-8 replaced
  // Columns count from 1: in the query with small and big, small starts at 12 and big at 18. In
  // strictGaps the null element removes only the list, since the field itself is nullable, whereas
  // strictNone is non-null under a non-null root field and takes data with it.
  const struct {
    const char* query;
    std::string want;
  } cases[] = {
      {"{ leaves { text id t2: text } }", R"({"data":{"leaves":{"text":)" + escaped + R"(,"id":)" +
                                              escaped + R"(,"t2":)" + escaped + "}}}"},
      {"{ leaves { none small yes half mood stamp json } }",
       R"({"data":{"leaves":{"none":null,"small":7,"yes":true,"half":0.5,"mood":"SAD","stamp":"at 7","json":[1,"two",null]}}})"},
      {"{ leaves { bigFloat yesText smallId halfText } }",
       R"({"data":{"leaves":{"bigFloat":3000000000,"yesText":"true","smallId":"7","halfText":"0.5"}}})"},
      {"{ leaves { small big } }",
       R"({"errors":[{"message":"Int cannot represent non 32-bit signed integer value: 3000000000","locations":[{"line":1,"column":18}],"path":["leaves","big"]}],"data":{"leaves":{"small":7,"big":null}}})"},
      {"{ leaves { halfInt } }",
       R"({"errors":[{"message":"Int cannot represent non-integer value: 0.5","locations":[{"line":1,"column":12}],"path":["leaves","halfInt"]}],"data":{"leaves":{"halfInt":null}}})"},
      {"{ leaves { jsonText } }",
       R"({"errors":[{"message":"String cannot represent value: [1, \"two\", null]","locations":[{"line":1,"column":12}],"path":["leaves","jsonText"]}],"data":{"leaves":{"jsonText":null}}})"},
      {"{ leaves { small strictNone } }",
       R"({"errors":[{"message":"Cannot return null for non-nullable field Leaves.strictNone.","locations":[{"line":1,"column":18}],"path":["leaves","strictNone"]}],"data":null})"},
      {"{ leaves { gaps } }", R"({"data":{"leaves":{"gaps":["x",null,"y"]}}})"},
      {"{ leaves { strictGaps } }",
       R"({"errors":[{"message":"Cannot return null for non-nullable field Leaves.strictGaps.","locations":[{"line":1,"column":12}],"path":["leaves","strictGaps",1]}],"data":{"leaves":{"strictGaps":null}}})"},
  };
  // Twice: the second round reserves from the first round's answers.
  for (int round = 0; round < 2; ++round)
    for (const auto& c : cases) EXPECT_EQ(Text(c.query), c.want) << c.query;
}

TEST_F(RecordTest, EveryFieldOfARecordTypeIsCovered) {
  // Zoo.count passes because a resolver counts as cover just as a reader does.
  EXPECT_THAT(schema_->UnreadFields(), ::testing::IsEmpty());
  auto s = Schema::FromSDL(kSdl);
  RecordFields<Tag>(**s, "Tag");
  // Only Tag is tied to a record class in this new schema, so the unread fields of Dog, Cat and
  // Zoo are not listed.
  EXPECT_THAT((*s)->UnreadFields(), ::testing::ElementsAre("Tag.name"));
  // Animal is an interface, and SetRecordType accepts object types only.
  EXPECT_THROW(RecordFields<Tag>(**s, "Animal"), std::invalid_argument);
}

}  // namespace
}  // namespace graphql
