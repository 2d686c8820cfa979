/*
 * Exercises the configuration code on real files in temporary directories, and its parsers on
 * literal input. The file tests plant a settings file with Spit, run Handler::New or a lower-level
 * function, and compare both the values in memory and the file left behind. Interrupted writes are
 * simulated through the after_step callback of WriteFileSettings, which lets a test look at the
 * directory, or throw, between two steps.
 */
#include "config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "testing/tempdir/tempdir.h"

namespace fs = std::filesystem;
using config::FileSettings;

namespace {
// A file that can't be opened gives an empty text, just like an empty file, so tests that care
// about the difference call fs::exists as well.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
// The temporary stream closes at the end of the statement, so the content is written out before
// the code under test opens the file.
void Spit(const fs::path& p, const std::string& s) { std::ofstream(p) << s; }

// Compared byte for byte, so it fixes the member order, the indent of four and the absence of a
// final newline. The device count is the default of a build for a platform other than MIPS.
constexpr const char* kDefaultFile = R"({
    "Ports": {
        "API": 37443,
        "HTTPDiscovery": 37080
    },
    "MaxNbrOfSiteDevices": 200,
    "ProxyURL": "NOT_SET",
    "InternalListenAddress": ""
})";
}  // namespace

TEST(Config, NewWritesDefaultsWithMode0600) {
  testing_support::TempDir dir;
  auto h = config::Handler::New(dir.str());
  EXPECT_EQ(Slurp(dir / "rivizezozud.json"), kDefaultFile);
  EXPECT_FALSE(fs::exists(dir / "rivizezozud.json.tmp"));
  struct stat st {};
  ASSERT_EQ(::stat((dir / "rivizezozud.json").c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // These two values come from the manifest built into the program's resources and have to change
  // along with it.
  EXPECT_EQ(h->GetManifest().Version, "3.25.1");
  EXPECT_EQ(h->GetManifest().GQLVersion, "9.28.1");
  // The length holds on a host without a usable interface too, since the substitute ID also has
  // twelve digits.
  EXPECT_EQ(h->MachineID().size(), 12u);
  EXPECT_EQ(h->GetFileConfig()->GetPorts().API, 37443);
}

TEST(Config, NormalisesMembers) {
  testing_support::TempDir dir;
  // One input covers names in lower case, an unknown member, a null member and a port left out;
  // the last two must end up with their defaults.
  Spit(
      dir / "rivizezozud.json",
      R"({"proxyurl": "http://h:3128", "ports": {"api": 1234}, "Unknown": 5, "MaxNbrOfSiteDevices": null})");
  auto h = config::Handler::New(dir.str());
  auto s = h->GetFileConfig()->Snapshot();
  EXPECT_EQ(s.ProxyURL, "http://h:3128");
  EXPECT_EQ(s.Ports.API, 1234);
  EXPECT_EQ(s.Ports.HTTPDiscovery, 37080);
  EXPECT_EQ(s.MaxNbrOfSiteDevices, 200);
  std::string out = Slurp(dir / "rivizezozud.json");
  // The rewrite at start encodes only the known members, so the unknown one is gone from the file.
  EXPECT_EQ(out.find("Unknown"), std::string::npos);
  EXPECT_NE(out.find("\"ProxyURL\": \"http://h:3128\""), std::string::npos);
}

TEST(ConfigDeathTest, MalformedFileEndsTheProcess) {
  // A member of the wrong kind, an empty file and broken syntax reach the same exit by different
  // checks. The empty file has no temporary file beside it, so recovery can't help.
  for (const char* bad : {R"({"Ports": {"API": "x"}})", "", "{not json"}) {
    testing_support::TempDir dir;
    Spit(dir / "rivizezozud.json", bad);
    // New runs in a child process, whose standard error is matched against the text. The child
    // works on the same directory, so anything it wrote would show in the comparison that follows.
    EXPECT_EXIT(config::Handler::New(dir.str()), ::testing::ExitedWithCode(2),
                "failed to parse config file: ")
        << bad;
    EXPECT_EQ(Slurp(dir / "rivizezozud.json"), bad);  // never silently replaced
  }
}

// A member of the wrong kind is named in the error, with what was wanted and what was found.
TEST(Config, WrongMemberKindsAreNamed) {
  struct Case {
    const char* file;
    const char* error;
  } cases[] = {
      {R"({"Ports": {"API": "x"}})",
       "configuration member Ports.API: want a whole number, got string"},
      {R"({"Ports": {"HTTPDiscovery": 1.5}})",
       "configuration member Ports.HTTPDiscovery: want a whole number, got number 1.5"},
      {R"({"ProxyURL": 5})", "configuration member ProxyURL: want a text, got number"},
      {R"({"Ports": []})", "configuration member Ports: want an object"},
      {"[1]", "configuration file: want a JSON object"},
  };
  for (const auto& c : cases) {
    testing_support::TempDir dir;
    Spit(dir / "rivizezozud.json", c.file);
    auto s = config::ReadFileSettings((dir / "rivizezozud.json").string());
    ASSERT_FALSE(s) << c.file;
    EXPECT_EQ(s.error().Message(), c.error) << c.file;
  }
}

// What a reader finds at dir/rivizezozud.json: the settings, or why there are none.
std::string Observed(const fs::path& dir) {
  std::error_code ec;
  // ReadFileSettings answers a missing file with defaults, which would hide the very gap these
  // tests look for.
  if (!fs::exists(dir / "rivizezozud.json", ec)) return "missing";
  auto s = config::ReadFileSettings((dir / "rivizezozud.json").string());
  return s ? s->ProxyURL : "unreadable: " + s.error().Message();
}

TEST(ConfigWrite, TheFileIsCompleteAtEveryStep) {
  testing_support::TempDir dir;
  FileSettings old_s, new_s;
  old_s.ProxyURL = "http://old:1";
  new_s.ProxyURL = "http://new:2";
  ASSERT_TRUE(config::WriteFileSettings(dir.str(), old_s));
  std::vector<std::pair<config::WriteStep, std::string>> seen;
  // The callback records what another process would find after each step: the old proxy up to the
  // rename, the new one from then on.
  ASSERT_TRUE(config::WriteFileSettings(dir.str(), new_s, [&](config::WriteStep step) {
    seen.emplace_back(step, Observed(dir.path()));
  }));
  using S = config::WriteStep;
  std::vector<std::pair<S, std::string>> want = {{S::kTempWritten, "http://old:1"},
                                                 {S::kTempVerified, "http://old:1"},
                                                 {S::kRenamed, "http://new:2"},
                                                 {S::kDirectorySynced, "http://new:2"}};
  EXPECT_EQ(seen, want);
  EXPECT_FALSE(fs::exists(dir / "rivizezozud.json.tmp"));
}

TEST(ConfigWrite, AConcurrentReaderNeverMissesTheFile) {
  testing_support::TempDir dir;
  ASSERT_TRUE(config::WriteFileSettings(dir.str(), FileSettings{}));
  std::atomic<bool> done{false};
  std::atomic<int> missing{0}, reads{0};
  std::thread reader([&] {
    while (!done.load()) {
      struct stat st {};
      // A zero size counts as missing too, which would catch a writer that truncates the file in
      // place.
      if (::stat((dir / "rivizezozud.json").c_str(), &st) != 0 || st.st_size == 0) ++missing;
      ++reads;
    }
  });
  FileSettings s;
  for (int i = 0; i < 300; ++i) {
    s.Ports.API = 1000 + i;
    ASSERT_TRUE(config::WriteFileSettings(dir.str(), s));
  }
  done = true;
  reader.join();
  // Without at least one read, the zero count of misses would prove nothing.
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(missing.load(), 0);
}

// The process stops right after a step (the exception stands for the crash).
struct Crash {};

TEST(ConfigWrite, ACrashAfterAnyStepLeavesValidSettings) {
  // Stopping at either of the first two steps leaves the old file plus a temporary one; stopping
  // after the rename leaves the new file alone.
  for (auto at : {config::WriteStep::kTempWritten, config::WriteStep::kTempVerified,
                  config::WriteStep::kRenamed}) {
    testing_support::TempDir dir;
    FileSettings old_s, new_s;
    old_s.ProxyURL = "http://old:1";
    new_s.ProxyURL = "http://new:2";
    ASSERT_TRUE(config::WriteFileSettings(dir.str(), old_s));
    EXPECT_THROW(config::WriteFileSettings(dir.str(), new_s,
                                           [at](config::WriteStep step) {
                                             // The exception leaves WriteFileSettings from inside
                                             // the callback, so the remaining steps don't run.
                                             if (step == at) throw Crash{};
                                           }),
                 Crash);
    std::string found = Observed(dir.path());
    EXPECT_TRUE(found == "http://old:1" || found == "http://new:2")
        << static_cast<int>(at) << ": " << found;
    // The next start keeps what is there and leaves no temporary file behind.
    auto h = config::Handler::New(dir.str());
    // With a valid settings file present, New ignores the leftover temporary file, then reuses its
    // name for its own write and renames it away.
    EXPECT_EQ(h->GetFileConfig()->ProxyURL(), found);
    EXPECT_FALSE(fs::exists(dir / "rivizezozud.json.tmp"));
  }
}

TEST(ConfigWrite, RecoveryFromTheTemporaryFile) {
  const std::string valid_tmp = R"({"ProxyURL": "http://tmp:3"})";
  // Each case is a state of the directory before the start. A temporary file is adopted only if it
  // parses and the settings file is missing or empty; the cut-short one has to give way to
  // defaults.
  struct Case {
    std::string name;
    std::optional<std::string> target, tmp;  // absent: no such file
    bool recovered;
    std::string proxy;  // after New
  } cases[] = {
      {"target missing", std::nullopt, valid_tmp, true, "http://tmp:3"},
      {"target empty", "", valid_tmp, true, "http://tmp:3"},
      {"target valid", R"({"ProxyURL": "http://kept:4"})", valid_tmp, false, "http://kept:4"},
      {"temporary file cut short", std::nullopt, R"({"ProxyURL": "htt)", false, "NOT_SET"},
      {"temporary file empty", std::nullopt, "", false, "NOT_SET"},
      {"neither", std::nullopt, std::nullopt, false, "NOT_SET"},
  };
  for (const auto& c : cases) {
    testing_support::TempDir dir;
    if (c.target) Spit(dir / "rivizezozud.json", *c.target);
    if (c.tmp) Spit(dir / "rivizezozud.json.tmp", *c.tmp);
    // Called directly to see its result. The call inside New then finds a valid settings file, or
    // again nothing it can use, and changes nothing.
    EXPECT_EQ(config::RecoverFileSettings(dir.str()), c.recovered) << c.name;
    auto h = config::Handler::New(dir.str());
    EXPECT_EQ(h->GetFileConfig()->ProxyURL(), c.proxy) << c.name;
    EXPECT_EQ(config::ReadFileSettings((dir / "rivizezozud.json").string())->ProxyURL, c.proxy)
        << c.name;
  }
}

TEST(Config, ProxyValidity) {
  struct Case {
    std::string proxy;
    // Ports 0 and 65536 lie just outside the allowed range, and the bare "proxy.local:3128" needs
    // the added "//" to parse as a host with a port.
    bool valid;
  } cases[] = {{"", true},
               {"NOT_SET", true},
               {"proxy.local:3128", true},
               {"http://proxy.local:3128", true},
               {"http://u:p@10.0.0.1:3128", true},
               {"proxy.local:0", false},
               {"http://proxy.local:65536", false},
               {"http://proxy.local:abc", false}};
  for (const auto& c : cases) EXPECT_EQ(config::IsValidProxy(c.proxy), c.valid) << c.proxy;
}

TEST(Config, UpdateProxy) {
  testing_support::TempDir dir;
  auto h = config::Handler::New(dir.str());
  EXPECT_FALSE(h->ProxySet());
  EXPECT_EQ(h->Proxy(), "");
  // A refused URL must leave no trace: the message hides the password, and the file still equals
  // the defaults.
  auto bad = h->UpdateProxy("http://u:secret@h:0");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "invalid proxy URL http://u:xxxxx@h:0");
  EXPECT_EQ(Slurp(dir / "rivizezozud.json"), kDefaultFile);
  // An empty text means "set, but use no proxy": ProxySet turns true while Proxy stays empty,
  // unlike the initial "NOT_SET".
  ASSERT_TRUE(h->UpdateProxy(""));
  EXPECT_TRUE(h->ProxySet());
  EXPECT_EQ(h->Proxy(), "");
  ASSERT_TRUE(h->UpdateProxy("http://h:3128"));
  EXPECT_EQ(h->Proxy(), "http://h:3128");
  EXPECT_EQ(config::ReadFileSettings((dir / "rivizezozud.json").string())->ProxyURL,
            "http://h:3128");
}

TEST(Manifest, VersionsAndBuildTimes) {
  auto [m, err] = config::ParseManifestData(
      R"({"version":"3.25","buildTime":"2024-09-24T09:47:15.000Z","gqlVersion":"9.28.1"})");
  ASSERT_FALSE(err);
  // 19990 is the number of days since the start of 1970, and 35235 is 9 * 3600 + 47 * 60 + 15.
  EXPECT_EQ(m.Version, "3.25.19990.35235");
  EXPECT_EQ(m.SemVersion.String(), "3.25.19990");
  EXPECT_EQ(m.BuildTime, timeutil::Time::Date(2024, 9, 24, 9, 47, 15));

  auto [m2, err2] = config::ParseManifestData(
      R"({"version":"3","buildTime":"2024-09-24T09:47:15.000Z","gqlVersion":"1"})");
  ASSERT_TRUE(err2);
  EXPECT_EQ(err2->Message(), "failed to parse manifest version");
  EXPECT_EQ(m2.Version, "0.0");

  // The version is valid, yet a date without a time has only three fields, so the entire fallback
  // is returned.
  auto [m3, err3] = config::ParseManifestData(
      R"({"version":"3.25.1","buildTime":"2024-09-24","gqlVersion":"1"})");
  ASSERT_TRUE(err3);
  EXPECT_EQ(m3.Version, "0.0");
  EXPECT_EQ(m3.BuildTime, timeutil::Time::FromUnix(0));

  auto [m4, err4] = config::ParseManifestData("not json");
  ASSERT_TRUE(err4);
  EXPECT_EQ(m4.GQLVersion, "0.0.0");
}

TEST(Config, MachineIDTakesFirst48BitAddress) {
  using V = std::vector<std::vector<uint8_t>>;
  // The eight-byte address is skipped, not shortened to six, and small bytes keep their leading
  // zero, as in 01.
  EXPECT_EQ(config::MachineIDFromAddresses(
                V{{}, {1, 2, 3, 4, 5, 6, 7, 8}, {0xac, 0xcc, 0x8e, 1, 2, 0xff}}),
            "ACCC8E0102FF");
  EXPECT_EQ(config::MachineIDFromAddresses(V{{}, {1, 2, 3, 4, 5, 6, 7, 8}}), "000000000000");
}

TEST(SemVersion, ParseAndCompare) {
  EXPECT_TRUE(config::SemVersion::Parse("1.2.3-beta.1+b5"));
  // Each text breaks one rule: a prefix, a missing number, a leading zero, a leading zero in a
  // numeric pre-release part, a letter in place of a number, and no content.
  for (const char* bad : {"v1.2.3", "1.2", "01.2.3", "1.2.3-01", "1.2.x", ""}) {
    EXPECT_FALSE(config::SemVersion::Parse(bad)) << bad;
  }
  // Dereferences the result unchecked, so it may be given valid versions only.
  auto v = [](const char* s) { return *config::SemVersion::Parse(s); };
  EXPECT_EQ(v("1.2.3").Compare(v("1.2.4")), -1);
  EXPECT_EQ(v("1.2.3-alpha").Compare(v("1.2.3")), -1);
  // Numeric pre-release parts compare as numbers; compared as text, "10" would come before "2".
  // The next case shows that build metadata has no influence on the order.
  EXPECT_EQ(v("1.2.3-alpha.2").Compare(v("1.2.3-alpha.10")), -1);
  EXPECT_EQ(v("1.2.3+x").Compare(v("1.2.3+y")), 0);
  EXPECT_EQ(v("2.0.0").Compare(v("1.99.99")), 1);
}
