// Test doubles of the inventory's neighbours and a seeded store.
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "devices/deps.h"
#include "devices/handler.h"
#include "pkg/zemra/cgi/cgi.h"
#include "types/device.h"
#include "types/policy.h"
#include "types/store_test.h"

namespace devices::testing {

// Site policies kept as policy records: a policy with a SiteConnection-like tag "site".
class FakePolicies : public PolicyConnections {
 public:
  // The device ID is recorded before the policies are read, so copied shows the call even when no
  // policy carries the tag. Absent tags or connections are treated as empty lists.
  void CopySitePoliciesToDevice(const std::string& device_id,
                                eventsource::Transaction& tx) override {
    copied.push_back(device_id);
    for (auto& [id, p] : tx.MustValueMap<types::Policy>()) {
      auto tags = p.Tags.value_or(std::vector<std::string>{});
      if (std::find(tags.begin(), tags.end(), "site") == tags.end()) continue;
      auto conns = p.DeviceConnections.value_or(std::vector<types::DevicePolicyConnection>{});
      bool listed = std::any_of(conns.begin(), conns.end(),
                                [&](const auto& c) { return c.DeviceID == device_id; });
      // Skipping a policy that already names the device keeps a repeated copy from adding a second
      // connection for it.
      if (listed) continue;
      conns.push_back(types::DevicePolicyConnection{.DeviceID = device_id});
      // The record put holds the ID and the complete new connection list; its other fields stay at
      // their defaults.
      types::Policy change;
      change.ID = id;
      change.DeviceConnections = conns;
      tx.MustPut(change);
    }
  }
  void RemovePoliciesFromDevices(const std::vector<std::string>& ids,
                                 eventsource::Transaction& tx) override {
    removed.insert(removed.end(), ids.begin(), ids.end());
    for (auto& [id, p] : tx.MustValueMap<types::Policy>()) {
      auto conns = p.DeviceConnections.value_or(std::vector<types::DevicePolicyConnection>{});
      std::erase_if(conns, [&](const auto& c) {
        return std::find(ids.begin(), ids.end(), c.DeviceID) != ids.end();
      });
      // A put follows for each policy, even one that lost no connection, and a policy whose
      // connections were absent is put with an empty list.
      types::Policy change;
      change.ID = id;
      change.DeviceConnections = conns;
      tx.MustPut(change);
    }
  }
  std::vector<std::string> copied, removed;
};

class FakeWarranty : public WarrantyRegistrar {
 public:
  void RegisterDevices(const std::vector<std::string>& ids, const std::string& user) override {
    // The lock covers the append; a test that reads calls while registrations can still arrive has
    // to hold mu too.
    std::lock_guard g(mu);
    calls.push_back({ids, user});
  }
  std::mutex mu;
  std::vector<std::pair<std::vector<std::string>, std::string>> calls;
};

class FakeRefresher : public Refresher {
 public:
  void ForceRefreshDevices(const std::vector<std::string>& ids) override {
    std::lock_guard g(mu);
    calls.push_back(ids);
  }
  // Returns a copy made under the lock, so a test can look through it while later refreshes append
  // to calls.
  std::vector<std::vector<std::string>> Calls() {
    std::lock_guard g(mu);
    return calls;
  }
  std::mutex mu;
  std::vector<std::vector<std::string>> calls;
};

// The inventory's dependencies as the API tests build them: fakes for its neighbours, the
// real device API layers over `observer`.
inline Dependencies FakeDependencies(eventsource::Handler* store,
                                     std::shared_ptr<httpnet::IAuthenticationObserver> observer) {
  // Built while observer still holds its pointer: further down it is moved into deps and is null
  // afterwards. The users and snapshot handlers share this one instance.
  std::shared_ptr<const cgi::Handler> cgi = cgi::New(observer);
  Dependencies deps;
  // The caller keeps ownership of store, which has to outlive the use of deps.
  deps.eventSource = store;
  deps.policies = std::make_shared<FakePolicies>();
  deps.warranty = std::make_shared<FakeWarranty>();
  deps.refresher = std::make_shared<FakeRefresher>();
  deps.users = std::make_shared<users::Handler>(cgi);
  deps.authenticationObserver = std::move(observer);
  deps.snapshots = std::make_shared<snapshot::Handler>(cgi);
  return deps;
}

inline types::Device NewDevice(const std::string& id, const std::string& ip = "10.0.0.1") {
  types::Device d;
  d.DeviceID = id;
  d.IP = ip;
  d.PresentationURL = "http://" + ip + "/";
  return d;
}

}  // namespace devices::testing
