/*
 * Runs the store against a local https file server and a temporary folder, and judges it by file
 * contents, permissions, error texts and the requests the server counted. The fixture supplies the
 * server, a client that is given its certificate, and NewStore, which builds a store with the
 * cache on or off. Request counts are the main evidence: they show whether a file came from the
 * cache, was fetched again, or was refused before a connection was made.
 */
#include "devicesoftwaredeployer/devicesoftwarestorage/devicesoftwarestorage.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/stat.h>

#include <atomic>
#include <future>
#include <optional>
#include <thread>

#include "testing/blocked/blocked.h"
#include "testing/simcloud/files.h"
#include "testing/tempdir/tempdir.h"

namespace devicesoftwarestorage {
namespace {

// Calls OpenSSL directly rather than the store's own hashing, so a mistake there would not cancel
// out in the expected values.
std::string Sha256Hex(const std::string& s) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), md);
  std::string out;
  for (unsigned char c : md) out += fmt::format("{:02x}", c);
  return out;
}

std::string ReadAll(File& f) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = f.Read(buf, sizeof buf);
    // A read error ends the loop like the end of the file does, and shows up as content that is
    // too short.
    if (!n || *n == 0) return out;
    out.append(buf, *n);
  }
}

mode_t Mode(const std::filesystem::path& p) {
  // Zeroed first, so if stat fails the mode comes back as 0 and matches neither 0700 nor 0600.
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

class StorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = simcloud::FileServer::Start();
    ASSERT_TRUE(s) << s.error().Message();
    server = std::move(*s);
    client = std::make_shared<http::client::Client>(
        http::client::Options{.timeout = std::chrono::seconds(10), .ca_pem = server->CACertPEM()});
  }
  // Stores made in one test share the same root, so files cached by one are visible to the next.
  // The limits stay at their defaults, which the redirect loop case relies on.
  std::unique_ptr<Handler> NewStore(bool cache = true) {
    Handler::Options o;
    // Captures its own shared_ptr, so the client lives as long as the store that calls it.
    o.httpClient = [c = client](const http::client::Request& r, const http::client::Sink& s) {
      return c->Do(r, s);
    };
    o.root = dir / "device_deploy_cache";
    o.privateDir = dir.path();
    auto h = std::make_unique<Handler>(std::move(o));
    if (cache) {
      EXPECT_TRUE(h->CreateCacheFolders());
    } else {
      h->DisableCache();
    }
    return h;
  }

  testing_support::TempDir dir;
  std::unique_ptr<simcloud::FileServer> server;
  std::shared_ptr<http::client::Client> client;
};

TEST_F(StorageTest, DownloadsOnceIntoPrivateFoldersAndFiles) {
  // Larger than the 8192-byte hashing buffer and the 4096-byte buffer of ReadAll, so both need
  // several rounds.
  const std::string content(20000, 'x');
  const auto hash = Sha256Hex(content);
  server->SetFile("/fw.bin", content);
  auto store = NewStore();
  EXPECT_EQ(Mode(store->Root()), 0700u);
  EXPECT_EQ(Mode(store->KindFolder(kFirmware)), 0700u);
  EXPECT_EQ(Mode(store->KindFolder(kApplications)), 0700u);

  // The Binary goes out of scope after each pass and drops the name's lock; if it were kept, the
  // second call would wait on its own thread. That second pass has to be served from disk, hence
  // one request in all.
  for (int i = 0; i < 2; ++i) {
    auto b = store->GetFirmwareBinary(server->URL("/fw.bin"), "bin-key", hash);
    ASSERT_TRUE(b) << b.error().Message();
    EXPECT_TRUE(b->lock.owns_lock());
    EXPECT_EQ(ReadAll(*b->file), content);
  }
  EXPECT_EQ(server->Count("/fw.bin"), 1);
  EXPECT_EQ(server->Requests()[0].authorization, "Bearer bin-key");
  EXPECT_EQ(Mode(store->KindFolder(kFirmware) / hash), 0600u);
  // Nothing but the file itself is left in the folder.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(store->KindFolder(kFirmware)),
                          std::filesystem::directory_iterator()),
            1);
}

TEST_F(StorageTest, ConcurrentFetchesOfOneHashDownloadOnce) {
  const std::string content(100000, 'c');
  const auto hash = Sha256Hex(content);
  server->SetFile("/c.bin", content);
  auto store = NewStore();
  // Keeps the lock after the download, which is what the second fetch has to wait for.
  auto first = store->GetFirmwareBinary(server->URL("/c.bin"), "", hash);
  ASSERT_TRUE(first) << first.error().Message();
  std::atomic<pid_t> tid{0};
  std::string error;
  // The name's lock is dropped on the thread that took it (a mutex is unlocked by its owner).
  auto second = std::async(std::launch::async, [&]() -> std::optional<std::string> {
    // Published before the fetch, so the main thread knows which thread to watch for blocking.
    tid = testing_support::ThisThread();
    auto b = store->GetFirmwareBinary(server->URL("/c.bin"), "", hash);
    if (!b) {
      error = b.error().Message();
      return std::nullopt;
    }
    return ReadAll(*b->file);
  });
  // It waits for the first one's lock on the file.
  EXPECT_TRUE(testing_support::WaitBlocked(tid, testing_support::FutexCalls()));
  // Not a fatal assertion: returning here would destroy the future before first, and its
  // destructor would wait for a thread that is itself waiting for first's lock.
  EXPECT_EQ(second.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  first->lock.unlock();
  auto got = second.get();
  // error is written by the other thread, and reading it is sound because get() has already waited
  // for that thread's result.
  ASSERT_TRUE(got) << error;
  EXPECT_EQ(*got, content);
  EXPECT_EQ(server->Count("/c.bin"), 1);
}

TEST_F(StorageTest, ACachedFileThatNoLongerMatchesIsFetchedAgain) {
  const std::string content = "image";
  const auto hash = Sha256Hex(content);
  server->SetFile("/i.bin", content);
  auto store = NewStore();
  // Covers an empty file, whose hash comes out as "", and one with other content. The second pass
  // overwrites the good copy fetched in the first, so each pass costs one download.
  for (const std::string bad : {"", "tampered"}) {
    {
      std::FILE* f = std::fopen((store->KindFolder(kFirmware) / hash).c_str(), "w");
      std::fputs(bad.c_str(), f);
      std::fclose(f);
    }
    auto b = store->GetFirmwareBinary(server->URL("/i.bin"), "", hash);
    ASSERT_TRUE(b) << b.error().Message();
    EXPECT_EQ(ReadAll(*b->file), content);
  }
  EXPECT_EQ(server->Count("/i.bin"), 2);
}

TEST_F(StorageTest, FailuresLeaveNoFile) {
  const std::string content = "payload";
  const auto hash = Sha256Hex(content);
  server->SetFile("/ok.bin", content);
  server->SetFile("/empty.bin", "");
  server->SetStatus("/gone.bin", 404);
  server->SetRedirect("/to-http", "http://127.0.0.1:1/ok.bin");
  server->SetRedirect("/loop", "/loop");
  const auto http_url = "http://" + server->URL("/ok.bin").substr(8);
  // want is searched for within the message, so a part of it is enough. The hash "../" plus 61
  // digits is 64 characters long, so it passes the length test and is refused for its characters.
  // The empty download is refused even though its hash is the true SHA-256 of no bytes, since the
  // store computes "" for it; that is why two spaces follow "File:".
  struct Case {
    std::string name, url, hash, want;
  } cases[] = {
      {"404", server->URL("/gone.bin"), hash, "404 Not Found"},
      {"wrong hash", server->URL("/ok.bin"), std::string(64, 'a'),
       "stored hash and cached file's hash differ: File: " + hash +
           " Stored: " + std::string(64, 'a')},
      {"empty download", server->URL("/empty.bin"), Sha256Hex(""),
       "stored hash and cached file's hash differ: File:  Stored: " + Sha256Hex("")},
      {"upper case hash", server->URL("/ok.bin"), std::string(64, 'A'), "invalid software hash"},
      {"path in hash", server->URL("/ok.bin"), "../" + hash.substr(3), "invalid software hash"},
      {"short hash", server->URL("/ok.bin"), hash.substr(1), "invalid software hash"},
      {"http address", http_url, hash, "not https"},
      {"redirect to http", server->URL("/to-http"), hash, "not https"},
      {"redirect loop", server->URL("/loop"), hash, "stopped after 10 redirects"},
  };
  for (bool cache : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + (cache ? " (cache)" : " (no cache)"));
      auto store = NewStore(cache);
      auto b = store->GetFirmwareBinary(c.url, "k", c.hash);
      ASSERT_FALSE(b);
      EXPECT_NE(b.error().Message().find(c.want), std::string::npos) << b.error().Message();
      if (cache) {
        // An empty folder also shows that the temporary ".part-" file was removed.
        EXPECT_TRUE(std::filesystem::is_empty(store->KindFolder(kFirmware)));
      }
    }
  }
  EXPECT_EQ(server->Count("/ok.bin"), 2);  // the wrong hash only; the others never connect
}

TEST_F(StorageTest, TheKeyGoesOnlyToTheFirstHost) {
  const std::string content = "moved";
  const auto hash = Sha256Hex(content);
  server->SetFile("/new.bin", content);
  server->SetRedirect("/same", "/new.bin");
  server->SetRedirect("/other", server->URL("/new.bin", "localhost"));
  server->SetFile("/plain.bin", content);
  // With the cache on, the second address would be answered from disk, because all three share one
  // hash, and its redirect would not be followed.
  auto store = NewStore(false);
  for (const char* p : {"/same", "/other"}) {
    auto b = store->GetApplicationBinary(server->URL(p), "secret", hash);
    ASSERT_TRUE(b) << b.error().Message();
    EXPECT_FALSE(b->lock.owns_lock());
    EXPECT_EQ(ReadAll(*b->file), content);
  }
  auto b = store->GetApplicationBinary(server->URL("/plain.bin"), "", hash);
  ASSERT_TRUE(b) << b.error().Message();
  auto reqs = server->Requests();
  // Two redirected downloads make two requests each and the plain one makes one: 2 + 2 + 1.
  ASSERT_EQ(reqs.size(), 5u);
  EXPECT_EQ(reqs[0].authorization, "Bearer secret");  // /same
  EXPECT_EQ(reqs[1].authorization, "Bearer secret");  // /new.bin on 127.0.0.1
  EXPECT_EQ(reqs[2].authorization, "Bearer secret");  // /other
  EXPECT_EQ(reqs[3].authorization, "");               // /new.bin on localhost
  EXPECT_EQ(reqs[4].authorization, "");               // no key, no header
}

TEST_F(StorageTest, AnUntrustedCertificateFails) {
  auto other = simcloud::FileServer::Start();
  ASSERT_TRUE(other);
  (*other)->SetFile("/x", "x");
  auto store = NewStore(false);
  // The client was given the certificate of the fixture's server, not of this one, so no headers
  // arrive and the store reports a failed request.
  auto b = store->GetFirmwareBinary((*other)->URL("/x"), "", Sha256Hex("x"));
  ASSERT_FALSE(b);
  EXPECT_NE(b.error().Message().find("failed to do request"), std::string::npos)
      << b.error().Message();
}

TEST_F(StorageTest, PurgeAndDelete) {
  auto store = NewStore();
  const auto fw = store->KindFolder(kFirmware);
  const auto a = Sha256Hex("a"), b = Sha256Hex("b");
  // Empty files are enough, since purging and deleting go by name and do not check contents.
  for (const auto& n : {a, b, a + "_uncompressed"}) std::fclose(std::fopen((fw / n).c_str(), "w"));
  // b goes, and so does the "_uncompressed" file, although its name begins with the kept hash.
  EXPECT_EQ(store->PurgeFirmwareCache({a}), 2);
  EXPECT_TRUE(std::filesystem::exists(fw / a));
  EXPECT_TRUE(store->DeleteFirmwareCacheFile(a));
  // The first call removed the file, so the second has nothing to unlink and fails.
  EXPECT_FALSE(store->DeleteFirmwareCacheFile(a));
  EXPECT_EQ(store->PurgeApplicationCache({}), 0);
}

}  // namespace
}  // namespace devicesoftwarestorage
