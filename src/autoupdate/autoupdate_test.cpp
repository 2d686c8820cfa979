/*
 * Runs the update handler end to end against an HTTPS server on the loopback address. A test puts
 * a manifest and a signed bundle into the Store, builds a handler with Make and calls it directly.
 * The restart callback only records the path it is given, so the call comes back to the test where
 * a real restart would end the process. The results are then read from restarts_, the captured log
 * lines, the server's request list and the files left in the temporary directory that holds the
 * pretended executable.
 */
#include "autoupdate/autoupdate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "base/log/logger/logger.h"
#include "http/server.h"
#include "pkg/systemenv/systemenv.h"
#include "testing/bundlesign/bundlesign.h"
#include "testing/certs/certs.h"
#include "testing/logcapture/logcapture.h"
#include "testing/tempdir/tempdir.h"

namespace fs = std::filesystem;
using testing::Contains;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;
using namespace std::chrono_literals;

namespace {

using testing_support::LogCapture;

// A file that can't be opened reads as an empty string, so a missing file shows up as a failed
// comparison and not as an exception.
std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The version is pasted into the JSON without escaping, so it must not hold a quote or a
// backslash. It need not be a valid version: "v1.5" gives well-formed JSON whose version is
// refused.
std::string Manifest(const std::string& version) {
  return R"({"version":")" + version + R"(","buildTime":"2026-01-02T03:04:05","gqlVersion":"3.1"})";
}

// The software store: an HTTPS server on 127.0.0.1 serving files by path.
class Store {
 public:
  Store() {
    auto ca = certs::NewCA({.common_name = "test store CA"});
    EXPECT_TRUE(ca);
    ca_pem_ = ca->cert_pem;
    certs::CertSpec spec;
    spec.subject.common_name = "127.0.0.1";
    // The update URLs name the host by its IP address, so the certificate must carry that address
    // as an IP entry; the common name alone is not enough for host checks.
    spec.ip_addresses = {"127.0.0.1"};
    auto leaf = certs::NewLeaf(*ca, spec);
    EXPECT_TRUE(leaf);
    http::ServerOptions o;
    o.tls = http::TLSConfig{leaf->cert_pem, leaf->key_pem};
    auto s = http::Server::Listen(o, [this](http::Request& r) {
      // The lock covers the handler's use of the file map and the request lists, which the test
      // reads and changes while the server is up.
      std::lock_guard l(mu_);
      // Recorded before the lookup, so requests answered with 404 are counted too.
      requests_.push_back(r.path);
      cache_control_.push_back(r.headers.Get("Cache-Control"));
      auto it = files_.find(r.path);
      if (it == files_.end()) return http::Response::Error(404);
      return http::Response{200, {}, it->second, nullptr};
    });
    EXPECT_TRUE(s) << s.error().Message();
    server_ = std::move(*s);
  }
  std::string Base() const {
    return fmt::format("https://127.0.0.1:{}/diduZazidozodeS3/", server_->Port());
  }
  void Put(const std::string& path, std::string body) {
    std::lock_guard l(mu_);
    // Putting the same path again replaces the body, which lets a test change the manifest between
    // two checks.
    files_["/diduZazidozodeS3/" + path] = std::move(body);
  }
  std::vector<std::string> Requests() {
    std::lock_guard l(mu_);
    // Returns a copy made under the lock, so the caller can compare it while the server goes on
    // recording.
    return requests_;
  }
  std::vector<std::string> CacheControl() {
    std::lock_guard l(mu_);
    return cache_control_;
  }
  const std::string& CA() const { return ca_pem_; }

 private:
  std::string ca_pem_;
  std::mutex mu_;
  std::map<std::string, std::string> files_;
  std::vector<std::string> requests_, cache_control_;
  // Declared last so that it is destroyed first: the request handler uses the mutex, the map and
  // the lists above through the captured this.
  std::unique_ptr<http::Server> server_;
};

class SelfUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pretended executable lives in the test's own directory. Unpack directories are made
    // beside it, so LeftOver finds them by listing tmp_.
    exe_ = tmp_.path() / "rivizezozud";
    std::ofstream(exe_) << "old binary";
    systemenv::SetExecutablePath(exe_.string());
    http::client::Options o;
    // The store's certificate is issued by a CA made for this test, so the client has to be given
    // that CA to accept the connection.
    o.ca_pem = store_.CA();
    o.timeout = 30s;
    client_ = std::make_shared<http::client::Client>(o);
  }
  // The path is set outside the fixture object, so it is reset here; otherwise it would still name
  // this test's directory after the test ends.
  void TearDown() override { systemenv::SetExecutablePath(""); }

  // Test key A stands for the release key and B for the nightly key, so a bundle signed with the
  // wrong one can be told apart. The restart callback captures this, so the handler must not be
  // used after the fixture is gone.
  std::shared_ptr<autoupdate::Handler> Make(track::Track t, const std::string& running = "1.4.0") {
    autoupdate::Settings s;
    s.store_base_url = store_.Base();
    s.release_key_pem = bundlesign::kTestPublicKeyA;
    s.nightly_key_pem = bundlesign::kTestPublicKeyB;
    s.restart = [this](const std::string& p) { restarts_.push_back(p); };
    config::Manifest m;
    m.Version = running;
    // A running version that doesn't parse leaves SemVersion at its default value.
    if (auto sv = config::SemVersion::Parse(running)) m.SemVersion = *sv;
    // The lambda holds its own shared_ptr, so the client lives as long as the handler that sends
    // through it.
    auto c = client_;
    return autoupdate::Handler::New([c](const http::client::Request& r) { return c->Do(r); }, m,
                                    std::move(t), s);
  }

  // A bundle holding the executable (and a data file), signed with the given key.
  std::string Bundle(std::string_view key, bool with_executable = true) {
    std::vector<bundlesign::Entry> entries;
    if (with_executable) {
      // Packed as 0644, without any execute bit, so the 0700 seen after an update must have been
      // set by the handler.
      entries.push_back(bundlesign::File(autoupdate::binaryFileName(), "new binary", 0644));
    }
    return Bundle(key, entries);
  }
  // The data file and the given entries in place of the executable.
  std::string Bundle(std::string_view key, const std::vector<bundlesign::Entry>& executable) {
    // The data file is in each bundle, so a bundle without the executable still unpacks to
    // something, and a symlink entry has a target to point at.
    std::vector<bundlesign::Entry> entries = {bundlesign::Dir("etc/"),
                                              bundlesign::File("etc/notes.txt", "notes")};
    entries.insert(entries.end(), executable.begin(), executable.end());
    fs::path p = tmp_.path() / "made.zip";
    EXPECT_TRUE(bundlesign::WriteSignedBundle(p.string(), entries, key));
    std::string body = Read(p);
    // Removed before the handler runs, so the directory holds only what the handler itself leaves
    // there.
    fs::remove(p);
    return body;
  }

  // Lists the names in the test directory that begin with the prefix. The directory order is
  // unspecified, so compare the whole result only when at most one name is expected.
  std::vector<std::string> LeftOver(const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(tmp_.path())) {
      std::string n = e.path().filename().string();
      if (n.rfind(prefix, 0) == 0) out.push_back(n);
    }
    return out;
  }

  Store store_;
  testing_support::TempDir tmp_;
  fs::path exe_;
  std::shared_ptr<http::client::Client> client_;
  std::vector<std::string> restarts_;
};

TEST_F(SelfUpdate, DownloadsVerifiesAndRestartsIntoTheNewVersion) {
  LogCapture logs;
  store_.Put("v1/stable/diduzazidozode-manifest.json", Manifest("1.5.0"));
  store_.Put("v1/1.5.0/" + autoupdate::binaryFileName() + ".upd",
             Bundle(bundlesign::kTestPrivateKeyA));
  auto h = Make(track::Track("stable", ""));
  ASSERT_TRUE(h->UpdateIfAvailable());
  ASSERT_EQ(restarts_.size(), 1u);
  fs::path fresh = restarts_[0];
  EXPECT_EQ(fresh.filename(), autoupdate::binaryFileName());
  // Two levels up is the test directory, so the unpack directory sits directly beside the running
  // executable.
  EXPECT_EQ(fresh.parent_path().parent_path(), tmp_.path());
  EXPECT_EQ(fresh.parent_path().filename().string().rfind("update", 0), 0u);
  EXPECT_EQ(Read(fresh), "new binary");
  EXPECT_EQ(Read(fresh.parent_path() / "etc" / "notes.txt"), "notes");
  struct stat st {};
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  // The mask 07777 also takes in the setuid, setgid and sticky bits, so the check fails if one of
  // them is set.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(Read(exe_), "old binary");  // the restart puts it in place
  EXPECT_THAT(LeftOver("bundle"), IsEmpty());
  // An exact comparison: the manifest is asked for first, then the bundle, and nothing else. The
  // bundle's path holds the version but not the track name "stable".
  EXPECT_EQ(store_.Requests(),
            (std::vector<std::string>{
                "/diduZazidozodeS3/v1/stable/diduzazidozode-manifest.json",
                "/diduZazidozodeS3/v1/1.5.0/" + autoupdate::binaryFileName() + ".upd"}));
  EXPECT_EQ(store_.CacheControl(), (std::vector<std::string>{"no-cache", "no-cache"}));
  auto lines = logs.Lines();
  EXPECT_THAT(lines, Contains("INFO Checking for an update on track stable"));
  EXPECT_THAT(lines, Contains("INFO Update is available, local: 1.4.0 < remote: 1.5.0"));
  EXPECT_THAT(lines,
              Contains("INFO Successfully downloaded updated binary, switching to new instance"));
  EXPECT_THAT(lines, Contains("INFO Made " + fresh.string() + " executable (0x700)"));

  // The next start removes what the unpack left.
  fs::create_directory(tmp_.path() / "updates-not-a-dir-but-file");
  // A regular file with the same prefix must survive Cleanup, while the unpack directory and the
  // directory just made are both removed.
  std::ofstream(tmp_.path() / "update-file") << "kept";
  h->Cleanup();
  EXPECT_EQ(LeftOver("update"), std::vector<std::string>{"update-file"});
  EXPECT_TRUE(fs::exists(exe_));
}

TEST_F(SelfUpdate, NoUpdate) {
  // Equal, lower and pre-release remotes are not updates: 1.4.0-rc.1 comes before 1.4.0 in
  // semantic version precedence.
  struct Case {
    std::string running, remote;
  } cases[] = {{"1.4.0", "1.4.0"}, {"1.4.0", "1.4.0-rc.1"}, {"1.4.0", "1.3.0"}};
  for (const auto& c : cases) {
    LogCapture logs;
    store_.Put("v1/stable/diduzazidozode-manifest.json", Manifest(c.remote));
    auto h = Make(track::Track("stable", ""), c.running);
    ASSERT_TRUE(h->UpdateIfAvailable());
    EXPECT_THAT(logs.Lines(), Contains("INFO No available update, local: " + c.running +
                                       " >= remote: " + c.remote));
  }
  EXPECT_THAT(restarts_, IsEmpty());
  // One manifest request for each of the three cases; a bundle request would raise the count.
  EXPECT_EQ(store_.Requests().size(), 3u);  // manifests only
}

// These tracks count as success without an update, and the empty request list shows that the store
// isn't even asked for a manifest.
TEST_F(SelfUpdate, TracksThatAreNotUpdated) {
  for (const char* name : {"notprovisioned", "development"}) {
    LogCapture logs;
    auto h = Make(track::Track(name, ""));
    ASSERT_TRUE(h->UpdateIfAvailable());
    EXPECT_THAT(logs.Lines(),
                Contains(std::string("DEBUG The track is not a production track and can't be auto "
                                     "updated ") +
                         name));
  }
  EXPECT_THAT(store_.Requests(), IsEmpty());
}

// Failing to get a usable manifest is no error for the caller: UpdateIfAvailable still succeeds
// and nothing is restarted, unlike a failure with the bundle itself.
TEST_F(SelfUpdate, StoreFailuresPostponeTheUpdate) {
  LogCapture logs;
  auto h = Make(track::Track("beta", ""));
  ASSERT_TRUE(h->UpdateIfAvailable());  // 404
  std::string url = store_.Base() + "v1/beta/diduzazidozode-manifest.json";
  EXPECT_THAT(logs.Lines(), Contains("INFO Could not to get remote version, update is postponed, " +
                                     url + ", invalid status code received from " + url + ": 404"));
  // These bodies arrive with status 200 but hold no usable version: no content, broken JSON,
  // "v1.5" with a prefix and only two numbers, and "01.5.0" with a leading zero.
  for (std::string body :
       {std::string(""), std::string("{not json"), Manifest("v1.5"), Manifest("01.5.0")}) {
    store_.Put("v1/beta/diduzazidozode-manifest.json", body);
    ASSERT_TRUE(h->UpdateIfAvailable()) << body;
  }
  EXPECT_THAT(restarts_, IsEmpty());
  EXPECT_THAT(logs.Lines(), Contains("WARN Failed to get remote manifest"));
}

// The space in the host makes the URL unparsable. The missing "Could not reach" line shows that
// httpGet gave up before trying to send.
TEST_F(SelfUpdate, ARequestThatCannotBeBuiltIsNotSent) {
  LogCapture logs;
  auto h = Make(track::Track("beta", ""));
  ASSERT_FALSE(h->httpGet("https://store example/v1/x"));
  EXPECT_THAT(
      logs.Lines(),
      Contains("WARN Could not build request: parse \"https://store example/v1/x\": leftover"));
  EXPECT_THAT(logs.Lines(), Not(Contains(HasSubstr("Could not reach"))));
}

TEST_F(SelfUpdate, BundlesThatAreNotInstalled) {
  struct Case {
    const char* what;
    std::string track;
    std::string body;
    std::string error;
  } cases[] = {
      // A nightly bundle signed with the key of the other tracks.
      {"wrong key", "nightly", Bundle(bundlesign::kTestPrivateKeyA),
       "the downloaded binary has not been signed by us"},
      {"not a zip", "nightly", "garbage", ""},
      {"no executable", "stable", Bundle(bundlesign::kTestPrivateKeyA, false), "chmod"},
      // Only a regular file is ever made executable and renamed over the running one.
      {"symlink as executable", "stable",
       Bundle(bundlesign::kTestPrivateKeyA,
              {bundlesign::Symlink(autoupdate::binaryFileName(), "etc/notes.txt")}),
       "not a regular file"},
      {"directory as executable", "stable",
       Bundle(bundlesign::kTestPrivateKeyA,
              {bundlesign::Dir(autoupdate::binaryFileName() + "/"),
               bundlesign::File(autoupdate::binaryFileName() + "/inside", "x")}),
       "not a regular file"},
  };
  for (const auto& c : cases) {
    LogCapture logs;
    store_.Put("v1/" + c.track + "/diduzazidozode-manifest.json", Manifest("1.5.0"));
    // Nightly bundles have the track name in their path; for the other track used here the version
    // follows "v1/" directly.
    std::string dir = c.track == "nightly" ? "v1/nightly/1.5.0/" : "v1/1.5.0/";
    store_.Put(dir + autoupdate::binaryFileName() + ".upd", c.body);
    auto h = Make(track::Track(c.track, ""));
    auto r = h->UpdateIfAvailable();
    ASSERT_FALSE(r) << c.what;
    EXPECT_THAT(r.error().Message(), HasSubstr(c.error)) << c.what;
    EXPECT_THAT(logs.Lines(),
                Contains(HasSubstr("WARN Failed to download new version on track " + c.track)))
        << c.what;
    // A refused bundle must leave neither the downloaded file nor the unpack directory behind,
    // even when unpacking worked and only the executable was refused.
    EXPECT_THAT(LeftOver("bundle"), IsEmpty()) << c.what;
    EXPECT_THAT(LeftOver("update"), IsEmpty()) << c.what;
  }
  EXPECT_THAT(restarts_, IsEmpty());
  EXPECT_EQ(Read(exe_), "old binary");
}

// The manifest stays under v1, while the bundle's first folder follows the major version: v2 for
// 2.0.0-nightly.5, v1 for the 1.5.0 bundles of the other tests. Experimental tracks use their own
// name as the folder for both files.
TEST_F(SelfUpdate, NightlyAndExperimentalLocations) {
  store_.Put("v1/nightly/diduzazidozode-manifest.json", Manifest("2.0.0-nightly.5"));
  store_.Put("v2/nightly/2.0.0-nightly.5/" + autoupdate::binaryFileName() + ".upd",
             Bundle(bundlesign::kTestPrivateKeyB));
  ASSERT_TRUE(Make(track::Track("nightly", ""))->UpdateIfAvailable());
  ASSERT_EQ(restarts_.size(), 1u);

  // 1.4.1+exp.2 is newer than the running 1.4.0 because of its patch number; build metadata after
  // "+" has no say in precedence. Its bundle is signed with the release key.
  store_.Put("experimental/cats/diduzazidozode-manifest.json", Manifest("1.4.1+exp.2"));
  store_.Put("experimental/cats/1.4.1+exp.2/" + autoupdate::binaryFileName() + ".upd",
             Bundle(bundlesign::kTestPrivateKeyA));
  auto h = Make(track::Track("experimental", "cats"));
  EXPECT_EQ(h->ManifestURL(track::Track("experimental", "cats")),
            store_.Base() + "experimental/cats/diduzazidozode-manifest.json");
  ASSERT_TRUE(h->UpdateIfAvailable());
  EXPECT_EQ(restarts_.size(), 2u);
}

TEST_F(SelfUpdate, PeriodicCheckRestartsOnlyWithAVerifiedBundle) {
  LogCapture logs;
  store_.Put("v1/alpha/diduzazidozode-manifest.json", Manifest("1.5.0"));
  // The bundle is missing: every check finds the update, none restarts, and each asks for the
  // next one 5 to 124 minutes on.
  auto h = Make(track::Track("alpha", ""));
  // PeriodicCheck is called directly, so the test sees the wait it asks for without sitting
  // through it.
  for (int i = 0; i < 4; ++i) {
    auto next = h->PeriodicCheck();
    ASSERT_TRUE(next);
    EXPECT_GE(*next, 5min);
    EXPECT_LE(*next, 124min);
  }
  EXPECT_THAT(restarts_, IsEmpty());

  // Once the bundle is there the next check restarts into it, and no check follows.
  store_.Put("v1/1.5.0/" + autoupdate::binaryFileName() + ".upd",
             Bundle(bundlesign::kTestPrivateKeyA));
  EXPECT_EQ(h->PeriodicCheck(), std::nullopt);
  ASSERT_EQ(restarts_.size(), 1u);
  EXPECT_EQ(Read(restarts_[0]), "new binary");

  // The checks are a timer of the scheduler, which ends with Stop.
  utils::Scheduler scheduler({.threads = 1, .name = "autoupdate test"});
  h->Start(scheduler);
  EXPECT_THAT(logs.Lines(), Contains("INFO Starting auto update routine"));
  // The scheduler is declared after the handler and so is destroyed before it; Stop ends the timer
  // while the scheduler still exists. The first run is at least 5 minutes away, so the restart
  // count stays at 1.
  h->Stop();
  EXPECT_EQ(restarts_.size(), 1u);
}

// The values are random, so many are drawn. If all 120 minutes are equally likely, the chance that
// 2000 draws miss a given one is about 5 in 100 million, so a bound that is off by one would
// almost surely show.
TEST(RandomSleepTime, StaysInRange) {
  for (int i = 0; i < 2000; ++i) {
    auto d = autoupdate::randomSleepTime();
    ASSERT_GE(d, 5min);
    ASSERT_LE(d, 124min);
  }
}

}  // namespace
