/*
 * Runs the chain of schema upgrades, picking one step per version from a table indexed by the
 * version it starts from. Both entry points read the stored version through a short-lived handle,
 * close it, and hand the range to the internal upgrade function, whose steps open the database for
 * themselves. The start-up path panics on failure and checks the version again after the chain;
 * the command path returns step failures to its caller.
 */
#include "database/sqldbupgrade/sqldbupgrade.h"

#include <array>
#include <cstddef>
#include <string>

#include "base/log/log.h"
#include "database/sql/db.h"
#include "database/sql/schema.h"
#include "database/sqldbupgrade/upgrade30to31/upgrade.h"
#include "database/sqldbupgrade/upgrade31to32/upgrade.h"
#include "database/sqldbupgrade/upgrade32to33/upgrade.h"
#include "database/sqldbupgrade/upgrade33to34/upgrade.h"

namespace sqldbupgrade {

namespace {

using Step = errors::Status (*)(std::int64_t target);

// Steps are given the version they lead to, so the version named in the message is one less: a
// database at 29 arrives with target 30.
[[noreturn]] void refuseBbolt(std::int64_t target) {
  logging::Panicf(
      "The database upgrade from version {} should be done with Bbolt, not with SQLite! Support "
      "for Bbolt db is removed.\n\t\t\tThe last sitecontroller version to support Bbolt is "
      "0.271.0",
      target - 1);
}

// Gives the refusal the signature of a step, so the table can hold it like any other; it never
// returns a status.
errors::Status invalidUpgrade(std::int64_t target) { refuseBbolt(target); }

// Entry i takes the database from version i to i + 1.
constexpr std::array<Step, kProgramDBVersion> kUpgrades = [] {
  // Entries start as null pointers. Raising kProgramDBVersion needs a matching assignment below,
  // or the chain would call through null.
  std::array<Step, kProgramDBVersion> steps{};
  for (std::size_t i = 0; i < 30; ++i) steps[i] = &invalidUpgrade;
  steps[30] = &upgrade30to31::Upgrade;
  steps[31] = &upgrade31to32::Upgrade;
  steps[32] = &upgrade32to33::Upgrade;
  steps[33] = &upgrade33to34::Upgrade;
  return steps;
}();

const std::string kFile(sql::kDatabaseFile);

// From 30 to 34 this calls the entries 30, 31, 32 and 33 with the targets 31 to 34. Equal or
// reversed versions are a success without steps.
errors::Status upgrade(std::int64_t from, std::int64_t to) {
  if (from >= to) {
    logging::Infof(
        "Trying to upgrade the database to version {}, but it's already at version {}, there is "
        "nothing to do.",
        to, from);
    return {};
  }
  logging::Infof("Will perform upgrades of the database from version {} to version {}.", from, to);
  for (std::int64_t i = from; i < to; ++i) {
    // Reached if the program version is set above the table: with a target of 35, entry 34 doesn't
    // exist.
    if (i < 0 || i >= static_cast<std::int64_t>(kUpgrades.size())) {
      logging::Panicf(
          "Upgrade logic to upgrade from database version {} to version {} missing! Can't "
          "proceed!",
          i, i + 1);
    }
    logging::Infof("Starting upgrade of database from version {} to {}.", i, i + 1);
    // Stops at the first failure; steps that already finished are not undone.
    if (auto st = kUpgrades[static_cast<std::size_t>(i)](i + 1); !st) return st;
    logging::Infof("Upgraded the database from version {} to {}.", i, i + 1);
  }
  return {};
}

std::int64_t mustReadVersion(sql::DB& db) {
  auto v = sql::GetCurrentDBVersion(db);
  if (!v) {
    logging::Panicf("couldn't read database version from database file {}. The error was: {}",
                    kFile, v.error());
  }
  return *v;
}

void mustClose(sql::DB& db) {
  if (auto st = db.Close(); !st) {
    logging::Panicf("couldn't close database. The error was: {}", st.error());
  }
}

}  // namespace

void MustUpgradeDBIfNeeded() {
  auto db = sql::MustOpenCreateDB();
  const std::int64_t version = mustReadVersion(*db);
  // -1 stands for a database without a version entry.
  if (version == -1) {
    mustClose(*db);
    return;
  }
  const std::int64_t program = sql::CurrentProgramDBVersion();
  if (version > program) {
    logging::Panicf(
        "The version in the on-disk database in file {} is {}, but this program only works with "
        "version {}. Can't proceed!",
        kFile, version, program);
  }
  if (version < program) {
    // The handle must be closed first because the steps open their own.
    mustClose(*db);
    if (auto st = upgrade(version, program); !st) {
      logging::Panicf(
          "Upgrade of the database in file {} from version {} to {} couldn't complete: {}", kFile,
          version, program, st.error());
    }
    db = sql::MustOpenCreateDB();
    const std::int64_t upgraded = mustReadVersion(*db);
    // A step could report success without storing the expected version, so the result is read back
    // from the file.
    if (upgraded != program) {
      logging::Panicf(
          "Database upgrade failed: version {} of the upgraded database differs from version {} "
          "of this program.",
          upgraded, program);
    }
  }
  mustClose(*db);
}

errors::Status UpgradeDBToVersion(std::int64_t version) {
  // Checked before opening, since Open would make a missing file.
  if (!sql::DatabaseExists()) {
    logging::Panicf("Database file {} not found. Can't perform upgrade of database.", kFile);
  }
  std::int64_t current = -1;
  {
    auto db = sql::DB::Open(kFile);
    if (!db) logging::Panicf("Can't open database file {}: {}", kFile, db.error());
    auto v = sql::GetCurrentDBVersion(**db);
    // The read result is examined after closing, so the handle is closed on either outcome. A
    // failed close is only logged, as nothing was written through it.
    if (auto st = (*db)->Close(); !st) logging::Warn("Can't close database:", st.error());
    if (!v) {
      logging::Panicf("couldn't read database version from database file {}. The error was: {}",
                      kFile, v.error());
    }
    current = *v;
  }
  // Compared with the length of the table, not with CurrentProgramDBVersion, so this path doesn't
  // depend on that being set.
  if (version > kProgramDBVersion) {
    const std::string msg = fmt::format(
        "You requested upgrade of the database to version {}, but this program can only upgrade "
        "to version {}. Impossible to proceed",
        version, kProgramDBVersion);
    logging::Errorf("{}", msg);
    return errors::Fail(msg);
  }
  if (current == -1) {
    // The chain has no start without a version.
    const std::string msg = fmt::format(
        "The database in file {} has no version. Can't perform upgrade of database.", kFile);
    logging::Errorf("{}", msg);
    return errors::Fail(msg);
  }
  // The target may be below the program's version: from 30 to 32 runs two steps and stops there.
  if (current < version) {
    if (auto st = upgrade(current, version); !st) {
      logging::Errorf(
          "Upgrade of the database in file {} from version {} to {} couldn't complete: {}", kFile,
          current, version, st.error());
      return st;
    }
    return {};
  }
  // Also reached when the database is newer than this program, for example 35 with a request for
  // 34.
  logging::Infof(
      "You requested upgrade of the database to version {}, but the database already has version "
      "{}. There's nothing to do.",
      version, current);
  return {};
}

}  // namespace sqldbupgrade
