/*
 * Turns three questions about devices into JSON POSTs and decodes the answers into plain types.
 * Each call runs the same path: build the request, Marshal it, send it through PostWithRetry,
 * check for status 200, then read the body with ParseLeading and Member. JSON exceptions from
 * encoding and decoding are caught inside the call and come back as error results. The calls share
 * the options and identity headers set up by the constructor and change neither, so they need no
 * order among themselves.
 */
#include "devicemodel/cloud.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <utility>

#include "base/log/log.h"
#include "base/utils/utils.h"
#include "devicesoftwaredeployer/deviceinfoprovider/deviceinfoprovider.h"

namespace devicemodel {
namespace {

using nlohmann::json;

// One JSON value from the start of the text; bytes after it are not looked at, so an answer
// cut by its cap decodes when its value ended before the cut.
json ParseLeading(const std::string& body) {
  // Stream extraction stops after one value, where json::parse would reject trailing bytes. An
  // empty or cut text throws a json::exception, so call this inside a try block.
  std::istringstream in(body);
  json j;
  in >> j;
  return j;
}

// The request's JSON text; a text that is not UTF-8 fails with the call's own prefix.
errors::Result<std::string> Marshal(const nlohmann::ordered_json& j, std::string_view prefix) {
  // dump() throws on a string that is not valid UTF-8, for example a serial number holding the
  // byte 0xff. Catching it here means such a request fails before anything is sent.
  try {
    return j.dump();
  } catch (const json::exception& e) {
    return errors::Fail(fmt::format("{}{}", prefix, e.what()));
  }
}

// "P1234.1" gives "P1234". Without a dot, find returns npos and substr keeps the whole text, so
// "Z9" stays "Z9".
std::string MajorHardwareID(const std::string& hwid) { return hwid.substr(0, hwid.find('.')); }

// The last argument is the lowest value accepted, so a cap can't be set to 0.
std::size_t EnvBytes(const char* name, std::size_t fallback) {
  return static_cast<std::size_t>(utils::MustEnvVarInt(name, static_cast<int64_t>(fallback), 1));
}

// A variable that is set but empty counts as unset and yields the fallback.
std::string EnvText(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::string(v) : std::move(fallback);
}

// A member's value, or the type's zero value when absent or null (members are optional).
template <class T>
T Member(const json& o, const char* name) {
  // A value of the wrong type makes get<T>() throw a json::exception, so only absent and null are
  // forgiven. With T = json the zero value is a JSON null, which callers test with is_null().
  auto it = o.find(name);
  if (it == o.end() || it->is_null()) return T{};
  return it->get<T>();
}

// May throw from Member, so it belongs inside the caller's try block. The build stage comes from
// the list that named the firmware, not from the firmware's own JSON.
types::FirmwareInfo ConvertFirmware(const json& f, const char* build_stage) {
  types::FirmwareInfo out;
  out.FirmwareID = Member<std::int64_t>(f, "firmwareId");
  out.Version = Member<std::string>(f, "firmwareVersion");
  auto lts = Member<std::string>(f, "externalLtsName");
  // A non-empty externalLtsName wins over track: "LTS 2024" with track "active" gives "LTS 2024".
  out.Track = lts.empty() ? Member<std::string>(f, "track") : lts;
  out.BuildStage = build_stage;
  out.Hash = Member<std::string>(f, "hash");
  out.URLToBin = Member<std::string>(f, "urlToBin");
  out.APIKeyToBin = Member<std::string>(f, "apiKeyToBin");
  out.IsLatest = Member<bool>(f, "isLatest");
  out.ReleaseNotesPath = Member<std::string>(f, "releaseNotesPath");
  return out;
}

}  // namespace

// Each field's default member initializer is passed as its own fallback, so the defaults live only
// in the struct. The attempts and the retry pause are not read from the environment.
CloudSettings CloudSettings::FromEnvironment() {
  CloudSettings s;
  s.sn_info_api_key = EnvText("TARN_SC_SN_INFO_API_KEY", s.sn_info_api_key);
  s.sw_info_api_key = EnvText("TARN_SC_SW_INFO_API_KEY", s.sw_info_api_key);
  s.sn_info_max_answer_bytes =
      EnvBytes("TARN_SC_SN_INFO_MAX_ANSWER_BYTES", s.sn_info_max_answer_bytes);
  s.model_info_max_answer_bytes =
      EnvBytes("TARN_SC_MODEL_INFO_MAX_ANSWER_BYTES", s.model_info_max_answer_bytes);
  s.sw_info_max_answer_bytes =
      EnvBytes("TARN_SC_SW_INFO_MAX_ANSWER_BYTES", s.sw_info_max_answer_bytes);
  return s;
}

// The identity headers are built once here, so later changes to the site don't reach the requests.
// Without a site the same three headers are set with empty values.
CloudClient::CloudClient(Options options) : options_(std::move(options)) {
  const types::Site empty;
  const types::Site& site = options_.site ? *options_.site : empty;
  identity_.Set("X-Tarn-Qlx-Site-Id", site.ID);
  identity_.Set("X-Tarn-Qlx-Org-Id", site.OrganizationID.value_or(""));
  identity_.Set("X-Tarn-Qlx-Site-Version", site.SiteVersion.value_or(""));
  // Filled in here so that GetFirmware can call the verifier without testing for an empty
  // function, which would throw.
  if (!options_.host_verifier) {
    options_.host_verifier = [](const std::string& url) { return types::VerifyIsTarnHost(url); };
  }
  // Zero or negative attempts become one, so a request is tried at least once.
  if (options_.settings.attempts < 1) options_.settings.attempts = 1;
}

// An error result means that no answer was obtained. An HTTP failure such as 403 is a successful
// result here, so each caller must check the status before decoding.
errors::Result<CloudClient::Answer> CloudClient::PostWithRetry(const std::string& url,
                                                               const std::string& body,
                                                               std::size_t max_answer_bytes) const {
  auto got = deviceinfoprovider::RequestWithRetry({.attempts = options_.settings.attempts,
                                                   .pause_length = options_.settings.retry_pause,
                                                   .http_client = options_.http_client,
                                                   .stop = options_.stop},
                                                  "POST", url, identity_, body, max_answer_bytes);
  if (!got) return errors::Fail(got.error());
  // got is a local that is not used again, so the body, which may be as large as the cap, is moved
  // rather than copied.
  return Answer{got->status, std::move(got->status_line), std::move(got->body)};
}

errors::Result<types::SalesUnitInfo> CloudClient::GetSalesUnitIDs(
    const std::vector<std::string>& serial_numbers) {
  nlohmann::ordered_json req;
  req["serialNumbers"] = serial_numbers;
  req["key"] = options_.settings.sn_info_api_key;
  // This prefix has no space after the colon, unlike in the other two calls, and the tests compare
  // the text.
  auto body = Marshal(req, "json.Marshal error:");
  if (!body) return errors::Fail(body.error());
  auto answer = PostWithRetry(options_.base_url + "/get-sn-info-v1", *body,
                              options_.settings.sn_info_max_answer_bytes);
  // The message is joined by hand without a space after the colon, where Wrap in the other two
  // calls puts one.
  if (!answer)
    return errors::Fail(
        errors::Error::WithText(answer.error(), "httpClient.Do error:" + answer.error().Message()));
  if (answer->status != 200) {
    return errors::Failf("getSnapiInfo status {}: {}", answer->status_line, answer->body);
  }
  types::SalesUnitInfo out;
  try {
    json j = ParseLeading(answer->body);
    if (!j.is_object()) return errors::Fail("sales unit answer: want a JSON object");
    for (const auto& [name, value] : j.items()) {
      // Decoding is strict here: one unexpected member fails the whole call, even beside a good
      // salesUnitIds.
      if (name != "salesUnitIds")
        return errors::Failf("sales unit answer: unknown member \"{}\"", name);
      // A null salesUnitIds is accepted and leaves the map empty, as does an answer of {}.
      if (value.is_null()) continue;
      out.SalesUnitIDs = value.get<std::map<std::string, std::int64_t>>();
    }
  } catch (const json::exception& e) {
    // Decode errors of this call carry no prefix, unlike those of the other two.
    return errors::Fail(e.what());
  }
  return out;
}

errors::Result<types::ModelInfoBySalesUnitMap> CloudClient::GetModelInfoV2(
    const std::vector<std::string>& sales_unit_ids) {
  nlohmann::ordered_json req;
  req["salesUnitIds"] = sales_unit_ids;
  auto body = Marshal(req, "json.Marshal error: ");
  if (!body) return errors::Fail(body.error());
  const std::string url = options_.base_url + "/get-device-model-info-v2";
  logging::Infof("Calling {}", url);
  auto answer = PostWithRetry(url, *body, options_.settings.model_info_max_answer_bytes);
  if (!answer) return errors::Fail(errors::Error::Wrap(answer.error(), "httpClient.Do error"));
  if (answer->status != 200) {
    return errors::Failf("getModelInfoFromCloud status {}: {}", answer->status_line, answer->body);
  }
  types::ModelInfoBySalesUnitMap out;
  try {
    json j = ParseLeading(answer->body);
    // Shape errors are thrown rather than returned so that the one catch below gives them the same
    // prefix as the JSON library's errors. One malformed member therefore fails the whole answer.
    if (!j.is_object()) throw std::runtime_error("the answer is not an object");
    for (const auto& [name, info] : j.items()) {
      if (!info.is_object())
        throw std::runtime_error(fmt::format("member {} is not an object", name));
      types::DeviceModelBySalesUnit m;
      // The result is keyed by this id, not by the member's name in the answer: {"a":{"id":7}} is
      // stored under "7". A missing id gives "0", and a repeated id keeps the entry read last.
      m.SalesUnitID = std::to_string(Member<std::int64_t>(info, "id"));
      m.ModelName = types::ModelName(Member<std::string>(info, "productVariantName"));
      m.ProductVariantID = Member<std::int64_t>(info, "productVariantId");
      m.EndOfLife = Member<std::string>(info, "endOfLife");
      m.EndOfSupport = Member<std::string>(info, "endOfSupport");
      types::ModelReplacement repl;
      auto list = Member<json>(info, "replacements");
      // Three cases follow: a filled list gives "OK" with its entries; a missing, null or empty
      // list gives "N/A"; any other type fails the call.
      if (list.is_array() && !list.empty()) {
        repl.Status = types::ModelReplacementStatus("OK");
        for (const auto& r : list) {
          repl.Replacements.push_back({.ModelName = Member<std::string>(r, "name"),
                                       .ProductID = Member<std::int64_t>(r, "id")});
        }
      } else if (!list.is_null() && !list.is_array()) {
        throw std::runtime_error("replacements is not a list");
      } else {
        repl.Status = types::ModelReplacementStatus("N/A");
      }
      m.ModelReplacement = std::move(repl);
      out[m.SalesUnitID] = std::move(m);
    }
  } catch (const std::exception& e) {
    return errors::Failf("json decode error: {}", e.what());
  }
  return out;
}

errors::Result<std::map<std::string, types::DeviceModelFirmware>> CloudClient::GetFirmware(
    const std::vector<DeviceSoftwareInfoInput>& inputs) {
  // Returned before anything is sent, so callers with no devices must expect an error and not an
  // empty map.
  if (inputs.empty()) return errors::Fail("no hwids given");
  // Asked anew for each request, so a changed setting applies from the next call.
  const bool tracked = options_.use_tracked_os ? options_.use_tracked_os() : false;
  nlohmann::ordered_json models = nlohmann::ordered_json::object();
  for (const auto& in : inputs) {
    nlohmann::ordered_json versions = nlohmann::ordered_json::object();
    versions[in.firmwareVersion] = nlohmann::ordered_json::array();
    // Assignment replaces an earlier entry of the same major ID: P1234.1 with 10.12.1 followed by
    // P1234.2 with 11.0.0 sends only "P1234": {"11.0.0": []}.
    models[MajorHardwareID(in.hardwareID)] = std::move(versions);
  }
  nlohmann::ordered_json req = nlohmann::ordered_json::object();
  req["key"] = options_.settings.sw_info_api_key;
  req["scTrack"] = options_.track;
  req["trackedTarnOS"] = tracked;
  req["models"] = std::move(models);
  auto body = Marshal(req, "json.Marshal error: ");
  if (!body) return errors::Fail(body.error());
  const std::string url = options_.base_url + "/get-device-sw-info-v1";
  logging::Infof("Calling FW {}", url);
  auto answer = PostWithRetry(url, *body, options_.settings.sw_info_max_answer_bytes);
  if (!answer) return errors::Fail(errors::Error::Wrap(answer.error(), "httpClient.Do error"));
  if (answer->status != 200) {
    return errors::Failf("GetDeviceSwInfo status {}: {}", answer->status_line, answer->body);
  }
  // Declared outside the try block because the loop below still reads them. Either may stay null
  // when the answer lacks it.
  json answer_models, firmware_map;
  try {
    json j = ParseLeading(answer->body);
    if (!j.is_object()) throw std::runtime_error("the answer is not an object");
    answer_models = Member<json>(j, "models");
    firmware_map = Member<json>(j, "firmwareMap");
    if (!answer_models.is_null() && !answer_models.is_object())
      throw std::runtime_error("models is not an object");
    if (!firmware_map.is_null() && !firmware_map.is_object())
      throw std::runtime_error("firmwareMap is not an object");
  } catch (const std::exception& e) {
    return errors::Failf("decode DeviceSwInfo: {}", e.what());
  }

  std::map<std::string, types::DeviceModelFirmware> out;
  try {
    for (const auto& in : inputs) {
      // Null models mean that no model is known, and the call succeeds with an empty map.
      if (!answer_models.is_object()) break;
      auto m = answer_models.find(MajorHardwareID(in.hardwareID));
      if (m == answer_models.end()) continue;
      types::DeviceModelFirmware fw;
      // A known model without a firmwares object still gets an entry, with both lists empty. That
      // differs from an unknown model, which gets none.
      json firmwares = m->is_object() ? Member<json>(*m, "firmwares") : json();
      // Model entries hold only keys; the firmware details sit once in firmwareMap. A key that is
      // missing there, or whose value is not an object, is logged and skipped without failing the
      // call. The returned pointer refers into firmware_map, which must stay unchanged while it is
      // in use.
      auto lookup = [&](const std::string& key) -> const json* {
        if (firmware_map.is_object()) {
          if (auto f = firmware_map.find(key); f != firmware_map.end() && f->is_object())
            return &*f;
        }
        logging::Warnf("malformed response key: {} does not exist in Firmware map", key);
        return nullptr;
      };
      if (firmwares.is_object()) {
        for (const auto& key : Member<std::vector<std::string>>(firmwares, "final")) {
          const json* f = lookup(key);
          if (!f) continue;
          auto conv = ConvertFirmware(*f, "final");
          // The URL is checked before the entry is stored, and one refusal fails the whole call,
          // so no partial result is returned.
          if (auto ok = options_.host_verifier(conv.URLToBin); !ok) return errors::Fail(ok.error());
          fw.Final.push_back(std::move(conv));
        }
        // Daily firmware is a map from track to key, so each track holds at most one entry, while
        // the final list keeps the order of the answer.
        for (const auto& [track, key] :
             Member<std::map<std::string, std::string>>(firmwares, "daily")) {
          const json* f = lookup(key);
          if (!f) continue;
          auto conv = ConvertFirmware(*f, "daily");
          if (auto ok = options_.host_verifier(conv.URLToBin); !ok) return errors::Fail(ok.error());
          fw.Daily[track] = std::move(conv);
        }
      }
      // Stored under the full ID, so P1234.1 and P1234.2 each get their own copy of P1234's
      // firmware.
      out[in.hardwareID] = std::move(fw);
    }
  } catch (const json::exception& e) {
    // Reached when a member has the wrong type, such as a number in the final list.
    return errors::Failf("decode DeviceSwInfo: {}", e.what());
  }
  return out;
}

}  // namespace devicemodel
