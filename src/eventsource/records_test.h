// Small record types and a database fixture shared by the store's tests.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "eventsource/eventsource.h"
#include "eventsource/storefixture_test.h"

namespace estore {

using Str = std::optional<std::string>;

// Used on its own and as the followed member of Device. Its members are plain values, so an unset
// one reads as an empty string, false or 0, not as absent.
struct Warranty {
  std::string WarrantyDate;
  bool Registered = false;
  std::int64_t Years = 0;
};
BOOST_DESCRIBE_STRUCT(Warranty, (), (WarrantyDate, Registered, Years))
EVENTSOURCE_FIELDS(Warranty, (WarrantyDate, "ifield", "warrantyDate"), (Registered, "ifield"))

struct App {
  std::string Name;
  std::int64_t ID = 0;
};
// App is described for reflection but has no field tags of its own; Device holds it in a list that
// is tagged by count.
BOOST_DESCRIBE_STRUCT(App, (), (Name, ID))

// A device-like record: key, version, indexed, GDPR and local fields, a followed record.
struct Device {
  std::string DeviceID;
  std::uint64_t Version = 0;
  Str IP;
  Str Name;
  Str Password;
  std::optional<timeutil::Time> LastSnapshotTime;
  std::optional<bool> IsPartOfSite;
  std::optional<std::vector<App>> Apps;
  // The type is written with its namespace because the member has the same name and hides it
  // inside Device.
  std::optional<estore::Warranty> Warranty;
  std::optional<std::map<std::string, std::string>> Labels;
};
// A new member must be added to this list as well, since reflection sees only what is named here.
// Labels is listed but has no tag below, which makes it the plain untagged case.
BOOST_DESCRIBE_STRUCT(Device, (),
                      (DeviceID, Version, IP, Name, Password, LastSnapshotTime, IsPartOfSite, Apps,
                       Warranty, Labels))
EVENTSOURCE_FIELDS(Device, (DeviceID, "key"), (Version, "version"), (IP, "mandatory,ifield"),
                   (Name, "ifield"), (Password, "GDPR"), (LastSnapshotTime, "local"),
                   (IsPartOfSite, "ifield"), (Apps, "ifield_count"), (Warranty, "follow"))

// A deletable record with a mandatory field.
struct Policy {
  std::string ID;
  std::uint64_t Version = 0;
  Str Name;
  Str Notes;
  std::optional<std::vector<std::string>> Tags;
};
// Notes and Tags carry no tag, while Name is the mandatory one that NewPolicy fills in.
BOOST_DESCRIBE_STRUCT(Policy, (), (ID, Version, Name, Notes, Tags))
EVENTSOURCE_FIELDS(Policy, (ID, "key, deletable"), (Version, "version"), (Name, "mandatory"))

// Auto-increment keys and an indexed time.
struct LogEntry {
  std::string ID;
  std::uint64_t Version = 0;
  Str Text;
  std::optional<timeutil::Time> When;
};
BOOST_DESCRIBE_STRUCT(LogEntry, (), (ID, Version, Text, When))
EVENTSOURCE_FIELDS(LogEntry, (ID, "key,autoincrement"), (Version, "version"), (When, "ifield"))

// Stored but never published.
struct DevicePolicyConnectionSending {
  std::string ID;
  std::uint64_t Version = 0;
  Str DeviceID;
};
BOOST_DESCRIBE_STRUCT(DevicePolicyConnectionSending, (), (ID, Version, DeviceID))
EVENTSOURCE_FIELDS(DevicePolicyConnectionSending, (ID, "key, deletable"), (Version, "version"))

// Never registered.
struct Stranger {
  std::string ID;
  std::uint64_t Version = 0;
};
// RegisterAll leaves this type out on purpose, so it must not be added there.
BOOST_DESCRIBE_STRUCT(Stranger, (), (ID, Version))
EVENTSOURCE_FIELDS(Stranger, (ID, "key"), (Version, "version"))

inline Device NewDevice(std::string id, std::string ip) {
  Device d;
  d.DeviceID = std::move(id);
  d.IP = std::move(ip);
  return d;
}

inline Policy NewPolicy(std::string id, std::string name) {
  Policy p;
  p.ID = std::move(id);
  p.Name = std::move(name);
  return p;
}

// The shared store fixture with a clock the test moves.
class StoreTest : public eventsourcetest::StoreFixture {
 protected:
  // A fatal assertion in the base SetUp returns from that function only, so the check keeps store_
  // from being used after a failed start. The clock reads clock_ns_ at each call, so a test moves
  // time by storing a new value.
  void SetUp() override {
    StoreFixture::SetUp();
    if (HasFatalFailure()) return;
    store_->SetClock([this] { return timeutil::Time::FromUnixNano(clock_ns_.load()); });
  }
  // SetUp does not call this; a test that needs the record types registers them itself.
  void RegisterAll() {
    store_->MustAddEntityType<Device>();
    store_->MustAddEntityType<Policy>();
    store_->MustAddEntityType<LogEntry>();
    store_->MustAddEntityType<DevicePolicyConnectionSending>({.unpublished = true});
  }

  // Nanoseconds since the Unix epoch, here 1,700,000,000 whole seconds. Atomic, so that a test may
  // move it while another thread reads the clock.
  std::atomic<std::int64_t> clock_ns_{1'700'000'000'000'000'000};
};

}  // namespace estore
