// The dashboard summary: counts, distributions and groupings of the site's devices and
// policies. A SummaryPayload is made cheaply per request; each field is computed only when
// the request selects it, from device and policy lists that the payload's loader reads at
// most once. Field values are answered as the API objects in JSON form.
//
// Thread-safety: the executor may compute several fields of one payload at once; the loader
// guards each list with its own lock, and the lists are read-only once loaded.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/timeutil/time.h"
#include "graphql/error.h"
#include "types/devicemodel.h"
#include "types/policy.h"

namespace devicemanagement {

struct SummaryDataSources {
  // Every site device with its model records, in ascending device ID.
  std::function<std::vector<types::DeviceWithModel>()> Devices;
  // Every stored policy.
  std::function<std::vector<types::Policy>()> Policies;
  types::RecommendedFirmwareRule RecommendedFirmwareRule;
  timeutil::Time Now;  // what warranty and end-of-life dates are measured against
};

class summaryLoader {
 public:
  explicit summaryLoader(SummaryDataSources sources) : sources_(std::move(sources)) {}
  const std::vector<types::DeviceWithModel>& devices();
  const std::vector<types::Policy>& policies();
  const SummaryDataSources& sources() const { return sources_; }

 private:
  SummaryDataSources sources_;
  std::mutex deviceMu_, policyMu_;
  std::optional<std::vector<types::DeviceWithModel>> devices_;
  std::optional<std::vector<types::Policy>> policies_;
};

class SummaryPayload {
 public:
  explicit SummaryPayload(SummaryDataSources sources)
      : loader_(std::make_shared<summaryLoader>(std::move(sources))) {}

  std::int64_t DeviceTotalCount() const;
  std::int64_t DevicesOffline() const;
  std::int64_t PolicyErrors() const;
  std::int64_t UnstableDevices() const;
  std::int64_t DefaultPassword() const;
  std::int64_t LatestFirmware() const;
  std::int64_t DevicesWithUnsupportedFirmware() const;
  graphql::Json PolicyDistributions() const;
  graphql::Json DiscontinuedDevices() const;
  graphql::Json DeviceOverview() const;
  graphql::Json WarrantyExpiration() const;
  graphql::Json WarrantyExpirationDistribution() const;
  graphql::Json DeviceInventory() const;
  graphql::Json FirmwareDistribution() const;
  graphql::Json FirmwareManagementDistribution() const;
  graphql::Json FirmwareManagementDistributionV2() const;
  graphql::Json ApplicationDistribution() const;
  graphql::Json DeviceUsers() const;

 private:
  graphql::Json FirmwareManagement(bool v2) const;
  std::shared_ptr<summaryLoader> loader_;
};

// A "YYYY-MM-DD" date as midnight UTC of that day.
std::optional<timeutil::Time> getDate(std::string_view text);

}  // namespace devicemanagement
