/*
 * Checks bundles end to end: archives are built in a temporary directory, signed with one of two
 * test keys, and then verified or unpacked through the public functions. Signed produces bundles
 * with a matching signature, while Zip writes exactly the entries given, which lets a test pair a
 * signature with content it was not made for. The tests cover the signature and its text form,
 * unusable keys and files, the names, modes and links that extraction creates or refuses, and a
 * path that is replaced while its bundle is open.
 */
#include "pkg/bundle/bundle.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "testing/bundlesign/bundlesign.h"

namespace fs = std::filesystem;
using bundlesign::Dir;
using bundlesign::Entry;
using bundlesign::File;
using bundlesign::kTestPrivateKeyA;
using bundlesign::kTestPrivateKeyB;
using bundlesign::kTestPublicKeyA;
using bundlesign::kTestPublicKeyB;
using bundlesign::Symlink;

namespace {

// Gives each test a fresh directory for its archives, with an empty "out" in it to unpack into;
// both are removed afterwards.
class BundleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "bundle_test.XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs the string's own writable buffer,
    // and tmpl then holds the real path.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    target_ = dir_ / "out";
    fs::create_directory(target_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Signed(const std::vector<Entry>& entries, size_t pos = static_cast<size_t>(-1),
                     std::string_view key = kTestPrivateKeyA) {
    std::string path = (dir_ / ("b" + std::to_string(n_++) + ".zip")).string();
    EXPECT_TRUE(bundlesign::WriteSignedBundle(path, entries, key, pos));
    return path;
  }
  std::string Zip(const std::vector<Entry>& entries) {
    std::string path = (dir_ / ("z" + std::to_string(n_++) + ".zip")).string();
    EXPECT_TRUE(bundlesign::WriteZip(path, entries));
    return path;
  }
  // A file that cannot be opened reads as an empty string, so comparing with non-empty text also
  // proves that the file exists.
  static std::string Read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Uses lstat to look at a link itself rather than its target, and keeps the setuid, setgid and
  // sticky bits so that a test can see whether they were dropped.
  static uint32_t Mode(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }

  fs::path dir_, target_;
  // Shared by all helpers that name files or directories, so no two archives within a test
  // collide.
  int n_ = 0;
};

const std::vector<Entry> kAB = {File("A", "alpha"), File("B", "beta")};

TEST_F(BundleTest, VerifyGoodTamperedAndWrongKey) {
  std::string good = Signed(kAB);
  EXPECT_TRUE(bundle::Verify(good, kTestPublicKeyA));

  auto wrong_key = bundle::Verify(good, kTestPublicKeyB);
  ASSERT_FALSE(wrong_key);
  EXPECT_TRUE(wrong_key.error().Is(bundle::ErrVerification));

  // Same signature line, altered entry lists: order, content, name, added and removed entries.
  std::string sig = bundlesign::SignatureLine(kAB, kTestPrivateKeyA);
  // The signature covers the bytes "AalphaBbeta". An added empty file still changes them, to
  // "AalphaBbetaC", because names are hashed too; the added directory contributes "D/" in the same
  // way.
  std::vector<std::vector<Entry>> tampered = {
      {File("B", "beta"), File("A", "alpha")},
      {File("A", "alphA"), File("B", "beta")},
      {File("A", "alpha"), File("C", "beta")},
      {File("A", "alpha"), File("B", "beta"), File("C", "")},
      {File("A", "alpha"), File("B", "beta"), Dir("D/")},
      {File("A", "alpha")},
  };
  for (size_t i = 0; i < tampered.size(); ++i) {
    auto entries = tampered[i];
    entries.push_back(File("__SIGNATURE__", sig));
    auto r = bundle::Verify(Zip(entries), kTestPublicKeyA);
    ASSERT_FALSE(r) << "case " << i;
    EXPECT_TRUE(r.error().Is(bundle::ErrVerification)) << r.error().Message();
  }
}

TEST_F(BundleTest, SignaturePositionDoesNotMatter) {
  std::vector<Entry> entries = {File("A", "alpha"), Dir("d/"), File("d/x", "x"), File("B", "b")};
  // With four entries these positions put the signature first, in the middle and last.
  for (size_t pos : {size_t{0}, size_t{2}, size_t{4}}) {
    EXPECT_TRUE(bundle::Verify(Signed(entries, pos), kTestPublicKeyA)) << pos;
  }
}

// Both archives hold the same two signatures, one by each key, and differ only in their order, so
// the outcome shows which one was used.
TEST_F(BundleTest, LastSignatureEntryCounts) {
  std::string good = bundlesign::SignatureLine(kAB, kTestPrivateKeyA);
  std::string bad = bundlesign::SignatureLine(kAB, kTestPrivateKeyB);
  EXPECT_TRUE(bundle::Verify(Zip({File("__SIGNATURE__", bad), File("A", "alpha"), File("B", "beta"),
                                  File("__SIGNATURE__", good)}),
                             kTestPublicKeyA));
  EXPECT_FALSE(bundle::Verify(Zip({File("__SIGNATURE__", good), File("A", "alpha"),
                                   File("B", "beta"), File("__SIGNATURE__", bad)}),
                              kTestPublicKeyA));
}

TEST_F(BundleTest, SignatureLineForms) {
  std::string line = bundlesign::SignatureLine(kAB, kTestPrivateKeyA);
  // Strips the closing line feed, so that each case below can choose its own ending.
  std::string digits = line.substr(0, line.size() - 1);
  std::string upper = digits;
  // The cast to unsigned char is needed because toupper is undefined for negative values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string content;
    bool ok;
  } cases[] = {
      {digits + "\n", true},
      {upper + "\n", true},
      {"  " + digits + " \r\n", true},
      {digits + "\nanything after the first line\n", true},
      {digits, false},  // no line feed
      {digits.substr(1) + "\n", false},
  };
  // The content is the same each time, so only the form of the signature line decides the result.
  // Dropping the first digit leaves an odd number of them, which cannot be decoded.
  for (const auto& c : cases) {
    std::vector<Entry> entries = kAB;
    entries.push_back(File("__SIGNATURE__", c.content));
    EXPECT_EQ(bool(bundle::Verify(Zip(entries), kTestPublicKeyA)), c.ok) << c.content;
  }
}

TEST(ReadHexLine, Errors) {
  struct Case {
    std::string in;
    std::string err;  // empty: success
  } cases[] = {
      {"0aFF\n", ""},
      {"0aff", "EOF"},
      {"", "EOF"},
      {"0af\n", "encoding/hex: odd length hex string"},
      {"0g\n", "encoding/hex: invalid byte: U+0067 'g'"},
      {"0a0\x01\n", "encoding/hex: invalid byte: U+0001"},
  };
  for (const auto& c : cases) {
    size_t pos = 0;
    // Hand out two bytes at a time so that the line spans reads.
    auto r = bundle::readHexLine([&](char* buf, size_t n) -> errors::Result<size_t> {
      // Becomes 0 once the input is used up, which readHexLine takes as the end of the data.
      // "0aFF\n" arrives as "0a", "FF" and "\n".
      size_t k = std::min({n, size_t{2}, c.in.size() - pos});
      std::copy_n(c.in.data() + pos, k, buf);
      pos += k;
      return k;
    });
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.in;
      // The expected bytes are fixed because the table has a single successful case; another one
      // would need its own expected value.
      EXPECT_EQ(*r, (std::vector<uint8_t>{0x0a, 0xff}));
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().Message(), c.err);
    }
  }
}

TEST_F(BundleTest, MissingSignatureAndBadInputs) {
  std::string none = Zip(kAB);
  auto r = bundle::Verify(none, kTestPublicKeyA);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "could not find signature file in bundle " + none);

  std::string good = Signed(kAB);
  r = bundle::Verify(good, "no key here");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "no PEM-block found in public key file");
  // "AAAA" is valid base64 for three zero bytes, so the PEM block is found but holds no key. The
  // error must differ from a signature mismatch.
  r = bundle::Verify(good, "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n");
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().Is(bundle::ErrVerification));

  // The temporary stream is destroyed at the end of the statement, so the text is on disk before
  // Verify opens the file.
  std::ofstream(dir_ / "junk") << "not a zip archive";
  EXPECT_FALSE(bundle::Verify((dir_ / "junk").string(), kTestPublicKeyA));
  EXPECT_FALSE(bundle::Verify((dir_ / "missing").string(), kTestPublicKeyA));
}

TEST_F(BundleTest, ExtractRenameModesAndDirectories) {
  std::string path =
      Signed({Dir("sub/", 0750), File("sub/x", "inner", 0600),
              File("diduzazidozode_linux_arm64", "ELF", 0755), File("setid", "s", 06755)});
  ASSERT_TRUE(bundle::Extract(path, target_.string(), "diduzazidozode_linux_arm64"));
  EXPECT_EQ(Read(target_ / "diduzazidozode_linux_arm64.new"), "ELF");
  EXPECT_FALSE(fs::exists(target_ / "diduzazidozode_linux_arm64"));
  EXPECT_FALSE(fs::exists(target_ / "__SIGNATURE__"));
  EXPECT_EQ(Read(target_ / "sub/x"), "inner");
  EXPECT_EQ(Mode(target_ / "sub/x"), 0600u);
  EXPECT_EQ(Mode(target_ / "diduzazidozode_linux_arm64.new"), 0755u);
  EXPECT_EQ(Mode(target_ / "setid"), 0755u);  // setuid and setgid dropped
  // The umask can only be read by setting it, so it is set to 0 and put back at once.
  mode_t mask = ::umask(0);
  ::umask(mask);
  // Directories get their mode from mkdir, which applies the umask; files are set with fchmod and
  // match exactly, as checked above.
  EXPECT_EQ(Mode(target_ / "sub"), 0750u & ~mask);

  fs::path second = dir_ / "second";
  fs::create_directory(second);
  // With an empty rename every file keeps its own name.
  ASSERT_TRUE(bundle::Extract(path, second.string(), ""));
  EXPECT_EQ(Read(second / "diduzazidozode_linux_arm64"), "ELF");
}

// Parent directories come only from directory entries, so opening "sub/x" fails when "sub" was
// never created.
TEST_F(BundleTest, FileWithoutItsDirectoryEntryFails) {
  EXPECT_FALSE(bundle::Extract(Signed({File("sub/x", "inner")}), target_.string(), ""));
}

// Each case would place or point something outside the target if it were followed; all must be
// refused before anything is created at that place.
TEST_F(BundleTest, ExtractRefusesEscapes) {
  struct Case {
    const char* what;
    std::vector<Entry> entries;
  } cases[] = {
      {"dot-dot", {File("../evil", "x")}},
      {"dot-dot inside", {Dir("a/"), File("a/../../evil", "x")}},
      {"dot-dot dir", {Dir("../evildir/")}},
      {"absolute", {File("/tmp/evil-absolute", "x")}},
      {"link out", {Symlink("ln", "../..")}},
      {"absolute link", {Symlink("ln", "/etc")}},
      {"link via dot-dot", {Dir("a/"), Symlink("a/ln", "b/../..")}},
  };
  for (const auto& c : cases) {
    // Lies directly below dir_, so "../evil" and "a/../../evil" would both end up as dir_ /
    // "evil", which is where the checks look.
    fs::path t = dir_ / (std::string("t-") + std::to_string(n_++));
    fs::create_directory(t);
    std::string path = Signed(c.entries);
    auto r = bundle::Extract(path, t.string(), "");
    ASSERT_FALSE(r) << c.what;
    // This wording comes from the checks on names and link targets, so it shows that the entry was
    // refused there and not by a system call that happened to fail.
    EXPECT_NE(r.error().Message().find("bundle entry"), std::string::npos) << r.error().Message();
    EXPECT_FALSE(fs::exists(dir_ / "evil")) << c.what;
    EXPECT_FALSE(fs::exists(dir_ / "evildir")) << c.what;
    EXPECT_FALSE(fs::exists(t / "ln")) << c.what;
  }
  EXPECT_FALSE(fs::exists("/tmp/evil-absolute"));
}

TEST_F(BundleTest, LinkInsideTargetIsKept) {
  ASSERT_TRUE(bundle::Extract(Signed({Dir("d/"), File("d/f", "x"), Symlink("ln", "d/f")}),
                              target_.string(), ""));
  EXPECT_EQ(fs::read_symlink(target_ / "ln"), "d/f");
  // Reading through the link proves that its relative target resolves inside the unpacked
  // directory.
  EXPECT_EQ(Read(target_ / "ln"), "x");
}

TEST_F(BundleTest, OpenedBundleVerifiesAndExtractsTheSameFile) {
  std::string path = Signed(kAB);
  auto b = bundle::Bundle::Open(path);
  ASSERT_TRUE(b);
  ASSERT_TRUE(b->Verify(kTestPublicKeyA));
  // Swapping the path for another bundle does not change what the open bundle unpacks.
  std::string other = Signed({File("A", "evil")}, static_cast<size_t>(-1), kTestPrivateKeyB);
  // rename puts the other archive at this path, but the descriptor held by b still refers to the
  // first file. That one carries "alpha", so "evil" in A would mean the path had been opened
  // again.
  fs::rename(other, path);
  // Also runs the digest comparison, since Verify succeeded on this object before.
  ASSERT_TRUE(b->Extract(target_.string(), ""));
  EXPECT_EQ(Read(target_ / "A"), "alpha");
  EXPECT_EQ(Read(target_ / "B"), "beta");
}

}  // namespace
