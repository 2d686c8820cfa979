/*
 * Runs the account handler against a simulated device, checking both the accounts left on it and
 * the exact requests it received, and tests reply parsing and role mapping on plain values. Start
 * gives each device test its own device and handler. Within a test, accounts, faults and the
 * request log build up from step to step, so the order of the steps matters.
 */
#include "pkg/zemra/users/users.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/zemra/cgi/helpers_test.h"
#include "testing/simdevice/simdevice.h"

namespace users {
namespace {

using ::testing::UnorderedElementsAre;

using Fixture = cgi::SimDeviceFixture<Handler>;

// The default options give a device that has the current form and a root password; tests change an
// option to get the other variants.
Fixture Start(simdevice::Options o = {}) {
  return cgi::StartSimDevice([](std::shared_ptr<cgi::Handler> c) { return Handler(c); }, o);
}

TEST(UsersTest, CurrentFormOperations) {
  auto f = Start();
  // The & and the blank both need escaping, so the stored password matches only if encoding and
  // decoding agree.
  ASSERT_TRUE(f.h.AddAdmin({}, f.device, "svc", "p&ss word"));
  EXPECT_EQ(f.dev->Password("svc"), "p&ss word");
  auto posts = f.dev->RequestsTo("/tarn-cgi/pwdgrp.cgi");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].method, "POST");
  EXPECT_EQ(posts[0].body,
            "action=add&user=svc&pwd=p%26ss+word&grp=users&sgrp=viewer:operator:admin:ptz&comment="
            "DeviceController");

  ASSERT_TRUE(f.h.Update({}, f.device, "svc", "new"));
  EXPECT_EQ(f.dev->Password("svc"), "new");
  auto groups = f.h.GetUsersPerGroup({}, f.device);
  ASSERT_TRUE(groups) << groups.error().Message();
  EXPECT_THAT(groups->at("admin"), UnorderedElementsAre("root", "svc"));
  EXPECT_THAT(groups->at("digusers"), UnorderedElementsAre("root", "svc"));
  // AddAdmin put svc into the viewer, operator and admin groups; the highest role, Administrator,
  // is the one reported.
  EXPECT_THAT(
      ZemraUsersToDeviceUsers(*groups),
      UnorderedElementsAre(User{"root", AdministratorRole}, User{"svc", AdministratorRole}));

  ASSERT_TRUE(f.h.Delete({}, f.device, "svc"));
  EXPECT_FALSE(f.dev->Password("svc"));
  EXPECT_EQ(*f.h.DoesDeviceHaveUser({}, "root", f.device), true);
  EXPECT_EQ(*f.h.DoesDeviceHaveUser({}, "Root", f.device), false);
  // Requests at the legacy path are expected even though the current form works. The loop demands
  // that none was authorized, so a real legacy try with credentials would fail the test.
  EXPECT_TRUE(f.dev->RequestsTo("/tarn-cgi/admin/pwdgrp.cgi").size() >= 1u);
  for (const auto& r : f.dev->RequestsTo("/tarn-cgi/admin/pwdgrp.cgi"))
    EXPECT_FALSE(r.authorized);  // probes only
}

TEST(UsersTest, LegacyFormWhenTheCurrentOneIsMissing) {
  simdevice::Options o;
  // Without the current form, each operation has to get past a 404 before it reaches the legacy
  // path.
  o.current_user_api = false;
  auto f = Start(o);
  ASSERT_TRUE(f.h.AddAdmin({}, f.device, "svc", "a b"));
  EXPECT_EQ(f.dev->Password("svc"), "a b");
  auto legacy = f.dev->RequestsTo("/tarn-cgi/admin/pwdgrp.cgi");
  // The last request is the one that carries the form; earlier ones at this path may be probes
  // without credentials.
  ASSERT_FALSE(legacy.empty());
  EXPECT_EQ(legacy.back().method, "POST");
  // A target without a query shows that the password stayed out of the URL.
  EXPECT_EQ(legacy.back().target, "/tarn-cgi/admin/pwdgrp.cgi");
  EXPECT_EQ(legacy.back().body,
            "action=add&user=svc&pwd=a+b&grp=tnuser&sgrp=tnadmin:tnoper:tnview&"
            "comment=DeviceController");
  EXPECT_THAT(f.dev->Groups().at("tnadmin"), UnorderedElementsAre("svc"));
  // Both & and = have a meaning in a form: unescaped, this would read as the password c and a
  // field d with the value e.
  ASSERT_TRUE(f.h.Update({}, f.device, "svc", "c&d=e"));
  EXPECT_EQ(f.dev->Password("svc"), "c&d=e");
  auto update = f.dev->RequestsTo("/tarn-cgi/admin/pwdgrp.cgi").back();
  EXPECT_EQ(update.method, "POST");
  EXPECT_EQ(update.target, "/tarn-cgi/admin/pwdgrp.cgi");
  EXPECT_EQ(update.body,
            "action=update&user=svc&pwd=c%26d%3De&grp=tnuser&sgrp=tnadmin:tnoper:tnview");
  auto users = f.h.GetUsers({}, f.device);
  ASSERT_TRUE(users);
  EXPECT_THAT(*users, UnorderedElementsAre("root", "svc"));
  ASSERT_TRUE(f.h.Delete({}, f.device, "svc"));
  EXPECT_FALSE(f.dev->Password("svc"));
}

TEST(UsersTest, Refusals) {
  auto f = Start();
  // The current form refuses (the account exists), the legacy form refuses too.
  f.dev->SetUser("bob", "x", {"viewer"});
  auto both = f.h.AddAdmin({}, f.device, "bob", "y");
  ASSERT_FALSE(both);
  EXPECT_EQ(
      both.error().Message(),
      "failed, Error New could not perform user account operation, Error: account bob already "
      "exists\n, "
      "Error old: could not perform user account operation, Error: account bob already exists\n");

  // The legacy request cannot reach the device: the current form's refusal is returned.
  f.dev->Drop("/tarn-cgi/admin/pwdgrp.cgi?action=remove&user=root", 1);
  auto unreached = f.h.Delete({}, f.device, "root");
  ASSERT_FALSE(unreached);
  EXPECT_EQ(
      unreached.error().Message(),
      "could not perform user account operation, Error: the root account cannot be removed\n");

  // Device errors other than 404 come back unchanged, without a legacy try.
  f.dev->ClearRequests();
  auto wrong = zemra::NewDevice(f.dev->URL(), "root", "bad");
  auto unauth = f.h.Update({}, wrong, "bob", "z");
  ASSERT_FALSE(unauth);
  EXPECT_EQ(zemra::StatusCodeOf(unauth.error()), 401);
  // Counted over all paths since ClearRequests, so a legacy try would show up as a further
  // request.
  EXPECT_EQ(f.dev->Requests().size(), 2u);
  f.dev->Refuse("/tarn-cgi/pwdgrp.cgi", 500, "");
  auto err500 = f.h.Update({}, f.device, "bob", "z");
  ASSERT_FALSE(err500);
  EXPECT_EQ(zemra::StatusCodeOf(err500.error()), 500);
}

// The listing contains values such as "error" behind a group name. If IsRefusal took such a line
// for the error marker, GetUsers would fail for the whole device.
TEST(UsersTest, AUserNamedErrorIsNoRefusal) {
  auto f = Start();
  f.dev->AddToGroup("viewer", "error");
  f.dev->AddToGroup("digusers", "error");
  auto users = f.h.GetUsers({}, f.device);
  ASSERT_TRUE(users) << users.error().Message();
  EXPECT_THAT(*users, UnorderedElementsAre("root", "error"));
  EXPECT_TRUE(*f.h.DoesDeviceHaveUser({}, "error", f.device));
}

TEST(UsersTest, IsRefusal) {
  // Covers the end of the line, a colon and a blank after the word, upper case, indentation, a
  // later line and the # prefix.
  for (const char* yes : {"Error: x", "error", "ERROR: no", "  Error: indented\n",
                          "OK\n# Error: later", "# error x"}) {
    EXPECT_TRUE(IsRefusal(yes)) << yes;
  }
  // Here the word stands later in the line or runs on: "errors=" and "error_group=" are ruled out
  // by their sixth character.
  for (const char* no : {"", "Created account error.", "viewer=\"error\"", "errors=\"a\"",
                         "Errorless", "admin=\"root\"\nerror_group=\"x\""}) {
    EXPECT_FALSE(IsRefusal(no)) << no;
  }
}

TEST(UsersTest, AddRootOnAFactoryDevice) {
  simdevice::Options o;
  // An empty password makes a device on which root has none yet, the state AddRoot is meant for.
  o.root_password = "";
  auto f = Start(o);
  ASSERT_TRUE(f.h.AddRoot({}, f.device, "n&w pass"));
  EXPECT_EQ(f.dev->Password("root"), "n&w pass");
  auto seen = f.dev->Requests();
  // One request with neither header shows that AddRoot ignores the credentials held in f.device.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(
      seen[0].target,
      "/tarn-cgi/"
      "pwdgrp.cgi?action=add&user=root&pwd=n%26w+pass&grp=root&sgrp=admin:operator:viewer:ptz");
  EXPECT_EQ(seen[0].headers.count("authorization"), 0u);
  EXPECT_EQ(seen[0].headers.count("tarn-orig-sw"), 0u);

  // Now that root has a password the device asks for credentials: not a success.
  auto again = f.h.AddRoot({}, f.device, "other");
  ASSERT_FALSE(again);
  EXPECT_THAT(again.error().Message(),
              ::testing::StartsWith("[AddRoot] unexpected reply \"401 Unauthorized\""));
  // The rejected second call must leave the first password in place.
  EXPECT_EQ(f.dev->Password("root"), "n&w pass");

  f.dev->Drop("*", 1);
  auto gone = f.h.AddRoot({}, f.device, "s3cret");
  ASSERT_FALSE(gone);
  EXPECT_THAT(gone.error().Message(),
              ::testing::StartsWith("[AddRoot] error while performing http request: "));
  // The password travels in the query, which error texts leave out.
  EXPECT_THAT(gone.error().Message(), ::testing::Not(::testing::HasSubstr("s3cret")));
}

TEST(UsersTest, ParseGetUsers) {
  // One text combines leading blanks, a \r\n line end, an empty group, an escaped quote, a
  // repeated group and a final newline.
  auto ok = ParseGetUsers(
      " admin=\"root,svc\"\ntnadmin=\"\"\r\n operator=\"op,svc\"\ndigusers=\"root,op,svc\"\n"
      "viewer=\"a\\\"b\"\nviewer=\"last\"\n");
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->at("tnadmin"), std::vector<std::string>{});
  // The second viewer line replaced the first, which is why the escaped quote is parsed again on
  // its own below.
  EXPECT_EQ(ok->at("viewer"), std::vector<std::string>{"last"});
  // svc is in admin (30) and operator (20) and gets the higher role. The user named last is in
  // viewer but not in digusers, so it does not appear.
  EXPECT_THAT(ZemraUsersToDeviceUsers(*ok),
              UnorderedElementsAre(User{"root", AdministratorRole}, User{"op", OperatorRole},
                                   User{"svc", AdministratorRole}));
  auto quoted = ParseGetUsers("viewer=\"a\\\"b\"");
  ASSERT_TRUE(quoted);
  EXPECT_EQ(quoted->at("viewer"), std::vector<std::string>{"a\"b"});

  // The first two texts fail at the line pattern. The other two pass it and fail in Unquote, one
  // for lack of a closing quote, one for a bare quote inside.
  struct Bad {
    std::string text, error;
  } bad[] = {
      {"",
       "failed to parse get users response from Zemra device: expected group name followed by =\" "
       "in ''"},
      {"admin=root",
       "failed to parse get users response from Zemra device: expected group name followed by =\" "
       "in "
       "'admin=root'"},
      {"admin=\"root", "invalid syntax"},
      {"admin=\"a\"b\"", "invalid syntax"},
  };
  for (const auto& b : bad) {
    auto r = ParseGetUsers(b.text);
    ASSERT_FALSE(r) << b.text;
    EXPECT_EQ(r.error().Message(), b.error);
  }
}

TEST(UsersTest, Roles) {
  // nodig has a role but is not in digusers, so it is left out.
  GroupsToUsers g{{"admin", {"root"}}, {"viewer", {"v", "nodig"}}, {"digusers", {"root", "v"}}};
  EXPECT_THAT(ZemraUsersToDeviceUsers(g),
              UnorderedElementsAre(User{"root", AdministratorRole}, User{"v", ViewerRole}));
  // Without digusers even an administrator is not reported.
  EXPECT_TRUE(ZemraUsersToDeviceUsers({{"admin", {"root"}}}).empty());
  EXPECT_EQ(groupToRole("tnviewer")->Name, "Viewer");
  EXPECT_EQ(groupToRole("ptz").error().Message(), "group: ptz has no role match");
  EXPECT_EQ(fmt::format("{}", OperatorRole), "Operator");
}

}  // namespace
}  // namespace users
