// Seeds the store of a provisioned data directory before the executable runs on it. Test-only.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "database/sql/db.h"
#include "eventsource/eventsource.h"
#include "types/device.h"
#include "types/register.h"

namespace simcloud {

// Runs f(tx) in one write transaction of the store in dir, then commits it.
template <class F>
void WriteStore(const std::filesystem::path& dir, F f) {
  auto db = sql::DB::Open((dir / std::string(sql::kDatabaseFile)).string() + "?_journal_mode=WAL");
  ASSERT_TRUE(db) << db.error().Message();
  {
    eventsource::Handler store(*db);
    types::RegisterEntityTypes(store);
    auto tx = store.MustBegin(true);
    f(tx);
    tx.MustCommit();
  }
  (void)(*db)->Close();
}

// A site device at url, reachable, whose root login ("root", "pass") works: as an inspection
// leaves it, so that the site's services use it at once.
inline types::Device ReachableSiteDevice(const std::string& serial, const std::string& url,
                                         int port, const std::string& firmware) {
  types::Device d;
  d.DeviceID = serial;
  d.IP = "127.0.0.1";
  d.PresentationURL = url;
  d.HTTPPort = port;
  d.HTTPSStatus =
      url.starts_with("https") ? types::HTTPSStatus::kSupported : types::HTTPSStatus::kNotSupported;
  d.IsPartOfSite = true;
  d.NetworkStatus = types::NetworkStatus::kReachable;
  d.CredentialsStatus = true;
  d.FirmwareVersion = firmware;
  d.Username = "root";
  d.Password = "pass";
  d.DeviceType = "TARN";
  return d;
}

}  // namespace simcloud
