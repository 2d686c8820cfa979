/*
 * Turns a device event's topic into a short name by walking one table of topic prefixes; the first
 * row whose prefix begins the topic wins. GetTopicNiceName parses the event JSON, finds the row,
 * then looks through the data items for a state if the row's kind has one and adds it as a suffix.
 * The other two lookups take plain text and compare it with the same rows.
 */
#include "metadataevents/topics/topics.h"

#include <nlohmann/json.hpp>

#include "fmt/format.h"
#include "metadataevents/topics/namespaces.h"

namespace metadataevents::topics {
namespace {

std::string Maker(std::string_view path) {
  return fmt::format("[{}]:{}", kMakerTopicNamespace, path);
}
std::string Onvif(std::string_view path) {
  return fmt::format("[{}]:{}", kOnvifTopicNamespace, path);
}

}  // namespace

NiceNames::NiceNames() {
  using K = Kind;
  // Two rows share the base "kestrix", so a base name does not lead back to one topic. The second
  // row's prefix holds two bracketed namespaces, the maker's following ONVIF's "VideoAnalytics/".
  // A new row whose prefix begins another row's prefix must come after that row, or it would hide
  // it.
  rows_ = {
      {Maker("Kelvora/Kestrix/Camera"), "kestrix", K::kActiveInactive},
      {Onvif("VideoAnalytics/") + Maker("KestrixLite/Camera"), "kestrix", K::kActiveInactive},
      {Maker("Call/StateChange"), "callstate", K::kCallState},
      {Onvif("Device/Trigger/Relay"), "relay", K::kBase},
      {Onvif("Device/Trigger/DigitalInput"), "digitalinput", K::kBase},
      {Maker("Kelvora/PaliStow/Camera"), "palistow", K::kActiveInactive},
      {Maker("Kelvora/HoveRelm/Camera"), "hoverelm", K::kActiveInactive},
      {Maker("Kelvora/StirRowan/Camera"), "stirrowan", K::kActiveInactive},
      {Maker("Kelvora/VantRelix/Device"), "vantrelix", K::kActiveInactive},
      {Maker("Kelvora/TARNLumisanAnalytics/Block"), "lumisan-block", K::kActiveInactive},
      {Maker("Kelvora/TARNLumisanAnalytics/Blur"), "lumisan-blur", K::kActiveInactive},
      {Maker("Kelvora/TARNLumisanAnalytics/Under-Exposure"), "lumisan-underexposure",
       K::kActiveInactive},
      {Maker("Kelvora/TARNLumisanAnalytics/Redirect"), "lumisan-redirect", K::kActiveInactive},
      {Maker("Kelvora/TARNLumisanAnalytics/Unsuitability"), "lumisan-unsuitability",
       K::kActiveInactive},
      {Maker("Kelvora/TARNLumisanAnalytics/Any-Active-Events"), "lumisan-anyactiveevents",
       K::kActiveInactive},
  };
}

errors::Result<std::pair<std::string, std::string>> NiceNames::GetTopicNiceName(
    std::string_view event_json) const {
  // With exceptions off, bad JSON comes back as a discarded value and shares one failure with the
  // wrong shapes.
  auto j = nlohmann::json::parse(event_json, nullptr, false);
  std::string topic;
  const nlohmann::json* data = nullptr;
  bool ok = !j.is_discarded() && j.is_object();
  if (ok) {
    // A missing or null topic passes this check and stays empty, so it ends as ErrEmptyTopic and
    // not as a malformed event.
    if (auto it = j.find("topic"); it != j.end() && !it->is_null()) {
      ok = it->is_string();
      if (ok) topic = it->get<std::string>();
    }
    if (auto it = j.find("data"); ok && it != j.end() && !it->is_null()) {
      ok = it->is_array();
      for (const auto& item : *it) ok = ok && item.is_object();
      data = &*it;
    }
  }
  if (!ok) {
    return errors::Failf(
        "failed to unmarshal event data: {}, err: {}", std::string(event_json),
        j.is_discarded() ? "invalid JSON"
                         : "want an object with a string \"topic\" and a list of objects \"data\"");
  }
  if (topic.empty()) return errors::Fail(ErrEmptyTopic);
  const Row* row = nullptr;
  for (const auto& r : rows_) {
    if (topic.compare(0, r.prefix.size(), r.prefix) == 0) {
      row = &r;
      break;
    }
  }
  if (!row) return std::pair<std::string, std::string>{};
  // A missing or non-string field reads as empty text, so the JSON number 1 is not the state "1".
  auto text = [](const nlohmann::json& item, const char* key) {
    auto it = item.find(key);
    return it != item.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  std::string full = row->base;
  if (data && row->kind != Kind::kBase) {
    // An unknown value does not end the search: active "x" followed by active "0" gives
    // "kestrix.inactive". With no usable item the full name equals the base.
    for (const auto& item : *data) {
      const std::string name = text(item, "name");
      const std::string value = text(item, "value");
      if (row->kind == Kind::kActiveInactive && name == "active") {
        if (value == "1") {
          full = row->base + ".active";
          break;
        }
        if (value == "0") {
          full = row->base + ".inactive";
          break;
        }
      } else if (row->kind == Kind::kCallState && name == "Reason") {
        if (value == "Initiated") {
          full = row->base + ".initiated";
          break;
        }
        if (value == "AcceptedByDevice") {
          full = row->base + ".accepted";
          break;
        }
        if (value == "Terminated") {
          full = row->base + ".terminated";
          break;
        }
      }
    }
  }
  return std::pair<std::string, std::string>{row->base, full};
}

// substr clamps to the text's length, so short text just fails the prefix test. A full name such
// as "kestrix.active" passes neither test and yields "".
std::string NiceNames::GetTopicBaseNiceName(std::string_view text) const {
  for (const auto& r : rows_) {
    if (text.substr(0, r.prefix.size()) == r.prefix || text == r.base) return r.base;
  }
  return "";
}

bool NiceNames::IsNiceName(std::string_view text) const {
  for (const auto& r : rows_) {
    if (text == r.base) return true;
  }
  return false;
}

}  // namespace metadataevents::topics
