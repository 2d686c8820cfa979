/*
 * Serves the reports interface by forwarding to the free functions in systemreport. The archive
 * call uses only the stored options, while both inventory calls dereference the device and policy
 * handlers, so neither handler may be null by then. The factory settles the file size cap before
 * it builds the object, which then keeps its own copy of the options.
 */
#include "api/devicemanagement/systemreports.h"

#include "base/utils/settings.h"
#include "systemreport/inventory.h"

namespace devicemanagement {

namespace {

class SystemReports : public Reports {
 public:
  SystemReports(std::shared_ptr<devices::Handler> d, std::shared_ptr<policy::Handler> p,
                systemreport::Options o)
      : devices_(std::move(d)), policies_(std::move(p)), options_(std::move(o)) {}
  errors::Result<std::string> GenerateFromAPI(const std::string& text,
                                              std::optional<std::int64_t> maxSize) override {
    return systemreport::GenerateFromAPI(text, maxSize, options_);
  }
  errors::Result<std::string> GenerateDeviceInventoryCSVByDeviceIDs(
      const std::vector<std::string>& ids) override {
    return systemreport::GenerateDeviceInventoryCSVByDeviceIDs(*devices_, *policies_, ids);
  }
  errors::Result<std::string> GenerateDeviceInventoryCSVByFilter(
      const devices::Filter& filter) override {
    return systemreport::GenerateDeviceInventoryCSVByFilter(*devices_, *policies_, filter);
  }

 private:
  std::shared_ptr<devices::Handler> devices_;
  std::shared_ptr<policy::Handler> policies_;
  systemreport::Options options_;
};

}  // namespace

std::shared_ptr<Reports> NewSystemReports(std::shared_ptr<devices::Handler> devices,
                                          std::shared_ptr<policy::Handler> policies,
                                          systemreport::Options options) {
  // The cap goes through size_t for the settings reader, with the option's own value as the
  // starting point.
  std::size_t cap = static_cast<std::size_t>(options.apiMaxFileSizeCap);
  utils::ReadPositiveSetting(utils::Getenv, "TARN_SC_REPORT_MAX_FILE_SIZE", cap);
  // Clamped before the cast back, since a setting above INT64_MAX would otherwise turn into a
  // negative cap.
  options.apiMaxFileSizeCap = static_cast<int64_t>(std::min<std::size_t>(cap, INT64_MAX));
  return std::make_shared<SystemReports>(std::move(devices), std::move(policies),
                                         std::move(options));
}

}  // namespace devicemanagement
