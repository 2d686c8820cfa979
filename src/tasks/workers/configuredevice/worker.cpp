/*
 * Brings one device's time zone, NTP mode and text overlay to what a task asks for. Perform calls
 * configure, which validates the payload, looks up the device, builds a client from its URL and
 * credentials and checks its capabilities, all before the first change. The settings are then
 * applied in a fixed order with their failures collected, and Perform maps the joined result to
 * done, unsupported or failed.
 */
#include "tasks/workers/configuredevice/worker.h"

#include <boost/uuid/uuid_io.hpp>
#include <map>
#include <utility>
#include <vector>

#include "base/log/log.h"
#include "base/text/text.h"
#include "devices/handler.h"
#include "devicetools/ops/ops.h"
#include "httpclient/url.h"

namespace configuredevice {

namespace ops = devicetools::ops;

namespace {

// Adapts the full inventory handler to the one lookup the worker needs, and shares ownership of
// it.
class Inventory final : public devicesHandler {
 public:
  explicit Inventory(std::shared_ptr<devices::Handler> h) : h_(std::move(h)) {}
  std::optional<types::DeviceWithModel> GetDeviceWithModel(const std::string& id) override {
    return h_->GetDeviceWithModel(id);
  }

 private:
  std::shared_ptr<devices::Handler> h_;
};

// An absent name and one missing from the table both give 0, so an unknown colour such as "purple"
// raises no error.
template <class T>
int Value(const std::optional<T>& name, const std::map<std::string, int>& values) {
  if (!name) return 0;
  auto it = values.find(*name);
  return it == values.end() ? 0 : it->second;
}

// Keys match by exact spelling and case: "semitransparent" is not found and becomes 0.
const std::map<std::string, int> kColors = {{"black", ops::kColorBlack},
                                            {"red", ops::kColorRed},
                                            {"semiTransparent", ops::kColorSemiTransparent},
                                            {"transparent", ops::kColorTransparent},
                                            {"white", ops::kColorWhite}};
const std::map<std::string, int> kPositions = {
    {"bottom", ops::kPositionBottom},           {"bottomLeft", ops::kPositionBottomLeft},
    {"bottomRight", ops::kPositionBottomRight}, {"top", ops::kPositionTop},
    {"topLeft", ops::kPositionTopLeft},         {"topRight", ops::kPositionTopRight}};

}  // namespace

std::shared_ptr<devicesHandler> FromInventory(std::shared_ptr<devices::Handler> inventory) {
  return std::make_shared<Inventory>(std::move(inventory));
}

errors::Status Worker::configure(
    const types::DispatchedTask<types::ConfigureDeviceTaskPayload>& task) {
  const auto& p = task.Payload;
  if (auto st = p.Validate(); !st) return st;
  auto device = devices_->GetDeviceWithModel(task.TargetID);
  if (!device) return errors::Failf("device not found (id={})", text::Quote(task.TargetID));
  if (!device->PresentationURL) {
    return errors::Failf("presentationURL was nil for device {}", text::Quote(task.TargetID));
  }
  // Only the check matters here: the parsed form is dropped and the client gets the original
  // string.
  if (auto u = http::client::ParseURL(*device->PresentationURL); !u) {
    return tl::unexpected(u.error());
  }

  devicetools::fetch::Client fc;
  fc.BaseURL = *device->PresentationURL;
  fc.Username = device->Username.value_or("");
  fc.Password = device->Password.value_or("");
  fc.Serial = device->DeviceID;
  fc.DefaultHeaders = {{"Tarn-Orig-sw", "true"}};
  fc.Timeout = requestTimeout_;
  auto client = ops::NewClientFromFetch({}, fc);
  if (!client) {
    return tl::unexpected(errors::Error::WithText(
        client.error(), "could not instantiate device client, " + client.error().what()));
  }
  // Asks for the three capabilities together, whatever the payload sets: a task with only a time
  // zone still ends unsupported on a device without text overlay.
  if (!client->IsSupported(
          {ops::kOperationNTP, ops::kOperationTimeZone, ops::kOperationTextOverlay})) {
    return errors::Fail(ErrUnsupported);
  }

  std::vector<std::pair<std::string, errors::Error>> failures;
  // Keeps the error and lets configure go on, so a failed time zone does not hold back NTP or the
  // overlay.
  auto record = [&](const char* step, errors::Status st) {
    if (!st) failures.emplace_back(step, st.error());
  };
  if (p.TimeZone) record("set time zone", client->SetTimeZone({}, p.TimeZone->ID));
  if (p.NTP) {
    ops::NTPMode mode;
    // Static is dereferenced only once IsStatic holds; if none of the three kinds applies, SetNTP
    // gets the mode as constructed.
    if (p.NTP->IsDisable()) {
      mode.Disable = true;
    } else if (p.NTP->IsDynamic()) {
      mode.DHCP = true;
    } else if (p.NTP->IsStatic()) {
      mode.Servers = p.NTP->Static->Servers;
    }
    record("set NTP mode", client->SetNTP({}, mode));
  }
  if (p.TextOverlay) {
    const auto& ts = p.TextOverlay->TextSetting;
    // Takes a pointer to member so that one lambda serves the three colour fields. Without a
    // TextSetting, the colours, position and font size are all passed as 0.
    auto color = [&](auto member) {
      return static_cast<ops::TextOverlayColor>(ts ? Value((*ts).*member, kColors) : 0);
    };
    using TS = types::ConfigureDeviceTaskPayloadTextOverlayConfigurationTextSetting;
    record("set text overlay",
           client->SetTextOverlay(
               {}, p.TextOverlay->Text, color(&TS::TextColor), color(&TS::TextBackgroundColor),
               color(&TS::TextOutlineColor),
               static_cast<ops::TextOverlayPosition>(ts ? Value(ts->Position, kPositions) : 0),
               ts ? static_cast<int>(ts->FontSize.value_or(0)) : 0));
  }
  // Also reached with no failure when the payload names none of the three settings, which then
  // counts as done.
  if (failures.empty()) return errors::Ok();
  std::string text = fmt::format("{}error(s) occurred", failures.size());
  for (const auto& [step, err] : failures) text += fmt::format(", {}: {}", step, err.what());
  return errors::Fail("could not apply device configuration, " + text);
}

types::TaskOutcome Worker::Perform(
    const types::DispatchedTask<types::ConfigureDeviceTaskPayload>& task) {
  auto st = configure(task);
  if (st) return types::TaskEndStatus::kDone;
  // Compared by identity, not text, and returned without an error log line, unlike the failures
  // below.
  if (errors::Is(st.error(), ErrUnsupported)) return types::TaskEndStatus::kUnsupported;
  logging::Errorf("[configureDevice] task={}, target={}, {}",
                  text::Quote(boost::uuids::to_string(task.ID)), text::Quote(task.TargetID),
                  st.error().what());
  return types::TaskEndStatus::kFailed;
}

}  // namespace configuredevice
