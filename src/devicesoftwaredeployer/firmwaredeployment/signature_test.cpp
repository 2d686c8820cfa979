/*
 * Runs verifySignature on generated image files and compares the exact error text for each kind of
 * damage. The fixture supplies the two callbacks the function needs: a key lookup that records
 * what it was asked for, and a source of scratch files. One test walks a table of image
 * specifications signed with the same key; the other feeds raw bytes and wrong sizes that must
 * fail before a key is looked up.
 */
#include "devicesoftwaredeployer/firmwaredeployment/signature.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "testing/firmwareimage/firmwareimage.h"
#include "testing/tempdir/tempdir.h"

namespace devicesoftwaredeployer {
namespace {

using devicesoftwarestorage::File;

// The two key pairs are made once for the suite and shared by its tests, while the directory and
// the list of requested identifiers are new for each test. key_ signs the images; other_ stands
// for a key that didn't.
class SignatureTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    key_ = new firmwareimage::Key(*firmwareimage::NewKey());
    other_ = new firmwareimage::Key(*firmwareimage::NewKey());
  }
  static void TearDownTestSuite() {
    delete key_;
    delete other_;
  }

  // Knows two identifiers and fails for others as the cloud would. The lambda keeps references to
  // the fixture and to k, so both must outlive it.
  FirmwareKeyLookup Lookup(const firmwareimage::Key& k) {
    return [this, &k](const std::string& id) -> errors::Result<std::shared_ptr<EVP_PKEY>> {
      asked.push_back(id);
      if (id != "camera-group" && id != std::string(64, 'k')) return errors::Fail("404 Not Found");
      return k.pkey;
    };
  }
  ScratchFile Scratch() {
    return [this]() -> errors::Result<std::shared_ptr<File>> {
      // O_TMPFILE opens a file without a name in the directory, so nothing is left to delete once
      // its descriptor is closed.
      int fd = ::open(dir.path().c_str(), O_TMPFILE | O_RDWR, 0600);
      if (fd < 0) return errors::Fail("no scratch file");
      return std::make_shared<File>(fd, "scratch");
    };
  }
  std::shared_ptr<File> Open(const std::string& path) {
    return std::make_shared<File>(::open(path.c_str(), O_RDONLY), path);
  }

  static firmwareimage::Key* key_;
  static firmwareimage::Key* other_;
  testing_support::TempDir dir;
  std::vector<std::string> asked;
};
firmwareimage::Key* SignatureTest::key_ = nullptr;
firmwareimage::Key* SignatureTest::other_ = nullptr;

TEST_F(SignatureTest, ImagesAndTheirFaults) {
  using Spec = firmwareimage::Spec;
  // Fields that a specification leaves out keep the defaults of Spec. The byte flips at 700 and
  // 524 lie behind the manifest, which ends at 524, so parsing still succeeds and the signature
  // check is what fails. That holds for the gzip case too: the inflater reports no checksum error,
  // so the byte is flipped before compression. The algorithm bytes 24 91 D9 6D appear in decimal
  // in the message, 36 145 217 109.
  struct Case {
    std::string name;
    Spec spec;
    std::string want;  // "" = valid
    bool otherKey = false;
  } cases[] = {
      {"v2 smallest", {.version = 2, .payloadBytes = 0}, ""},
      {"v2", {.version = 2, .payloadBytes = 100000}, ""},
      {"v4", {.version = 4, .payloadBytes = 100000}, ""},
      {"gzip v2", {.version = 2, .payloadBytes = 100000, .gzip = true}, ""},
      {"gzip v4", {.version = 4, .payloadBytes = 100000, .gzip = true}, ""},
      {"64-byte key identifier", {.version = 2, .keyID = std::string(64, 'k')}, ""},
      {"v3", {.version = 3}, "either no signature or unsupported fimage version 3"},
      {"bad manifest magic", {.magic = 0xA930EBF4}, "missing manifest"},
      {"v4 without sums.bin",
       {.version = 4, .withSums = false},
       "failed to read firmware signature of fimage v4: hash has the incorrect length 0 (should be "
       "32)"},
      {"v4 without sign.bin",
       {.version = 4, .withSign = false},
       "failed to read firmware signature of fimage v4: signature has the incorrect length 0 "
       "(should be 328)"},
      {"bad block magic",
       {.signatureMagic = "pgnF"},
       "failed to read firmware signature of fimage v2: incorrect signature header magic number"},
      {"bad algorithm",
       {.algorithm = std::string("\x24\x91\xD9\x6D", 4)},
       "failed to read firmware signature of fimage v2: unsupported algorithm ID [36 145 217 109]"},
      {"non-UTF-8 key identifier",
       {.keyID = "camera\xff"},
       "failed to read firmware signature of fimage v2: key identifier is not valid UTF-8"},
      {"unknown key identifier",
       {.keyID = "nobody"},
       "failed to obtain public firmware key from cloud: 404 Not Found"},
      {"v2 flipped byte",
       {.version = 2, .flipByte = 700},
       "firmware signature is incorrect: crypto/rsa: verification error"},
      {"gzip v2 flipped byte",
       {.version = 2, .gzip = true, .flipByte = 524},
       "firmware signature is incorrect: crypto/rsa: verification error"},
      {"v4 flipped byte in sums.bin",
       {.version = 4, .payloadBytes = 0, .flipByte = 2 * 512 + 512 + 512 + 3},
       "firmware signature is incorrect: crypto/rsa: verification error"},
      {"another key",
       {.version = 4},
       "firmware signature is incorrect: crypto/rsa: verification error",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = (dir / "image").string();
    auto size = firmwareimage::Write(path, c.spec, *key_);
    ASSERT_TRUE(size) << size.error().Message();
    if (c.name == "v2 smallest") {
      // 512 + 12 + 328 bytes, the least verifySignature accepts.
      EXPECT_EQ(*size, 852u);
    }
    auto f = Open(path);
    char junk[100];
    // If verifySignature didn't rewind first, it would look for the gzip magic at offset 100.
    ASSERT_TRUE(f->Read(junk, sizeof junk));  // the caller's position is anywhere
    auto got = verifySignature(f.get(), static_cast<int64_t>(*size),
                               Lookup(c.otherKey ? *other_ : *key_), Scratch());
    if (c.want.empty()) {
      EXPECT_TRUE(got) << got.error().Message();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.want);
    }
    // Read through a separate stream, the first 16 bytes show where f stands after the call. The
    // comparison runs for valid and refused images alike, and for gzip cases it sees the
    // compressed bytes.
    std::ifstream in(path, std::ios::binary);
    char want[16], have[16];
    in.read(want, sizeof want);
    ASSERT_TRUE(f->Read(have, sizeof have));
    EXPECT_EQ(std::string(have, 16), std::string(want, 16)) << "read position not reset";
  }
}

// Covers the refusals that depend on size or wrapping rather than on the signature.
TEST_F(SignatureTest, SizesAndWrapping) {
  const auto path = (dir / "raw").string();
  auto write = [&](const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
    return Open(path);
  };
  // One byte short of the minimum of 852.
  auto small = write(std::string(851, 'a'));
  EXPECT_EQ(verifySignature(small.get(), 851, Lookup(*key_), Scratch()).error().Message(),
            "file is too small to be a firmware");
  EXPECT_EQ(verifySignature(nullptr, 900, Lookup(*key_), Scratch()).error().Message(),
            "file can not be nil");
  // The first three bytes pass for gzip, but what follows isn't a valid stream. Just the prefix of
  // the message is compared, as the rest comes from the inflater.
  auto fake_gzip = write("\x1f\x8b\x08" + std::string(1000, 'z'));
  auto got = verifySignature(fake_gzip.get(), 1003, Lookup(*key_), Scratch());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message().rfind("failed to uncompress gzipped firmware: ", 0), 0u)
      << got.error().Message();
  // A gzip image whose inflated size is beyond the bound is refused, not written out.
  const auto gz = (dir / "big").string();
  // The payload of 1 MiB is far above the limit of 1 << 16 = 65536 bytes passed below.
  auto size = firmwareimage::Write(gz, {.payloadBytes = 1 << 20, .gzip = true}, *key_);
  ASSERT_TRUE(size);
  auto f = Open(gz);
  got = verifySignature(f.get(), static_cast<int64_t>(*size), Lookup(*key_), Scratch(), 1 << 16);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().Message().find("larger than 65536 bytes"), std::string::npos);
  // None of the four calls got as far as the key lookup.
  EXPECT_TRUE(asked.empty());
}

}  // namespace
}  // namespace devicesoftwaredeployer
