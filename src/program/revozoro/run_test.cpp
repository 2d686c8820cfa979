/*
 * Checks the start-up's clean-up of the working directory and the self-update switch. The
 * functions that delete files take no path and act on the current directory, so each of those
 * tests fills a fresh temporary directory, enters it for the one call, and then looks at what is
 * left.
 */
#include "program/revozoro/run.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "testing/tempdir/tempdir.h"

namespace fs = std::filesystem;

namespace {
// Runs fn with the working directory in dir.
template <class F>
void InDir(const fs::path& dir, F fn) {
  // The working directory belongs to the whole process, so it is put back before the caller's
  // TempDir is destroyed and before another test runs.
  auto old = fs::current_path();
  fs::current_path(dir);
  fn();
  fs::current_path(old);
}
}  // namespace

TEST(HandleReset, MarkerDeletesTheDatabaseFilesAndItself) {
  testing_support::TempDir dir;
  // The .json file shares its stem with the database files, so a deletion that went by the stem
  // alone would fail the last check.
  for (const char* f :
       {"rivizezozud.sqlite3", "rivizezozud.sqlite3-wal", "resetSC", "rivizezozud.json"}) {
    std::ofstream(dir / f) << "x";
  }
  InDir(dir.path(), [] { revozoro::HandleReset(); });
  EXPECT_FALSE(fs::exists(dir / "rivizezozud.sqlite3"));
  EXPECT_FALSE(fs::exists(dir / "rivizezozud.sqlite3-wal"));
  EXPECT_FALSE(fs::exists(dir / "resetSC"));
  EXPECT_TRUE(fs::exists(dir / "rivizezozud.json"));
}

TEST(HandleReset, WithoutMarkerNothingIsTouched) {
  testing_support::TempDir dir;
  std::ofstream(dir / "rivizezozud.sqlite3") << "x";
  InDir(dir.path(), [] { revozoro::HandleReset(); });
  EXPECT_TRUE(fs::exists(dir / "rivizezozud.sqlite3"));
}

// The leftover bundles directory goes with everything inside; an absent one is reported and
// nothing else in the working directory is touched.
TEST(RemoveBundlesDir, RemovesTheTreeOrSaysItIsAbsent) {
  for (bool present : {true, false}) {
    SCOPED_TRACE(present);
    testing_support::TempDir dir;
    std::ofstream(dir / "rivizezozud.json") << "x";
    if (present) {
      // A file two levels down makes the removal recursive: deleting only an empty directory would
      // not pass.
      fs::create_directories(dir / "bundles" / "1.2.3");
      std::ofstream(dir / "bundles" / "1.2.3" / "bundle.tar") << "x";
    }
    errors::Status st;
    InDir(dir.path(), [&] { st = revozoro::removeBundlesDir(); });
    EXPECT_FALSE(fs::exists(dir / "bundles"));
    EXPECT_TRUE(fs::exists(dir / "rivizezozud.json"));
    if (present) {
      EXPECT_TRUE(st) << st.error().Message();
    } else {
      ASSERT_FALSE(st);
      // rfind with position 0 can match only at the start, so this is a prefix test; the system's
      // own error text after the colon is left open. The path is made canonical because the
      // function derives it from the working directory, which is reported with symbolic links
      // resolved.
      EXPECT_EQ(st.error().Message().rfind("bundles dir '" +
                                               (fs::canonical(dir.path()) / "bundles").string() +
                                               "' does not exist: ",
                                           0),
                0u)
          << st.error().Message();
    }
  }
}

TEST(IsAutoUpdateEnabled, NeverInTheForeground) {
  // Tests do not run under the service manager, so every combination is off.
  for (const char* t :
       {"stable", "beta", "nightly", "experimental", "development", "notprovisioned"}) {
    // The flag is passed as true, so the refusal cannot come from it.
    EXPECT_FALSE(revozoro::IsAutoUpdateEnabled(true, t, ""));
  }
}
