// The simulated device-software-deployment functions of the cloud that the device model
// catalogue and the deployer call, served on 127.0.0.1 (an ephemeral port), over plain HTTP
// or, with tls, over HTTPS with a certificate of its own CA (CACertPEM):
//   POST <BaseURL()>/get-sn-info-v1            serial numbers -> sales unit IDs
//   POST <BaseURL()>/get-device-model-info-v2  sales unit IDs -> model information
//   POST <BaseURL()>/get-device-sw-info-v1     major hardware IDs -> firmware lists, and per
//                                              firmware version the application keys
//   GET  <BaseURL()>/get-supported-dulos       the supported-application list
//   POST <BaseURL()>/get-pub-firmware-key      a camera group's PEM key (404 when unknown)
// Each answers from the tables set below, only for what was asked, and checks the API key.
// Faults can be queued per function: the next answers with a given status, a raw body, a
// delay, an answer padded beyond a size, stray pairs. Every request is recorded. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "base/errors/errors.h"
#include "http/server.h"

namespace simcloud {

class DSDFunctions {
 public:
  struct Firmware {
    std::int64_t id = 0;
    std::string version;
    std::string track;
    std::string external_lts_name;
    std::string url;  // urlToBin
    bool is_latest = false;
    std::string hash;  // the image's SHA-256 (hex); "" answers "sha256:<version>"
  };
  struct Model {
    std::vector<Firmware> final;
    std::map<std::string, Firmware> daily;  // track -> build
  };
  // One entry of the answer's "applicationMap".
  struct Application {
    std::int64_t id = 0;
    std::string name;
    std::string version;
    std::string url;
    std::string hash;  // "" answers "sha256:<version>"
  };
  struct Recorded {
    std::string path;  // below the base path, e.g. "/get-sn-info-v1"
    nlohmann::json body;
    std::map<std::string, std::string> headers;  // lower-case names
  };

  static errors::Result<std::unique_ptr<DSDFunctions>> Start(
      std::string sn_key = "Qh7RzKe2LmVd9XpWs4NfTb6YcJu8GaOi", std::string sw_key = "plum_k8rz2vq",
      bool tls = false);
  ~DSDFunctions();

  // "http://127.0.0.1:<port>/deviceSoftwareDeploy" ("https://..." with tls).
  std::string BaseURL() const;
  // The CA that signed the HTTPS certificate (empty without tls).
  const std::string& CACertPEM() const { return ca_pem_; }

  // Devices of the model on the firmware version get the application keys (in this order).
  void SetApplications(const std::string& major_hwid, const std::string& firmware_version,
                       std::vector<std::string> keys);
  // An entry of "applicationMap"; keys without one are left out of the map.
  void SetApplication(const std::string& key, Application app);
  void SetSupportedApplications(nlohmann::json list);
  void SetFirmwareKey(const std::string& camera_group, std::string pem);
  // The next `count` answers of the function are this body with status 200.
  void AnswerNextRaw(const std::string& path, std::string body, int count = 1);
  // Every answer of the function waits this long first.
  void DelayAnswers(const std::string& path, std::chrono::milliseconds delay);
  // Answers of the function wait until ReleaseAnswers (or the end of this object): a test
  // knows a request is in flight for as long as it wants.
  void HoldAnswers(const std::string& path);
  void ReleaseAnswers(const std::string& path);

  void SetSalesUnit(const std::string& serial, std::int64_t sales_unit);
  // The model information of a sales unit: the JSON object the function answers for it.
  void SetModelInfo(std::int64_t sales_unit, nlohmann::json info);
  void SetModel(const std::string& major_hwid, Model model);
  // Pairs added to every serial-number answer, asked for or not.
  void AddStrayPair(const std::string& serial, std::int64_t sales_unit);
  // The next `count` requests of the function (path as above) are answered with the status.
  void FailNext(const std::string& path, int status, int count = 1);
  // Answers of the function are padded with blanks after the JSON value to this size.
  void PadAnswers(const std::string& path, std::size_t size);

  std::vector<Recorded> Requests() const;
  int Count(const std::string& path) const;
  void ClearRequests();

  // Answers a request whose path begins with the base path, for a host that serves these
  // functions beside others (the cloud API host of the task service).
  http::Response Serve(const http::Request& req);

 private:
  DSDFunctions(std::string sn_key, std::string sw_key)
      : sn_key_(std::move(sn_key)), sw_key_(std::move(sw_key)) {}
  nlohmann::json SoftwareInfo(const nlohmann::json& body);
  nlohmann::json Answer(const std::string& path, const nlohmann::json& body, int* status);

  const std::string sn_key_, sw_key_;
  mutable std::mutex mu_;
  std::map<std::string, std::int64_t> sales_units_;
  std::map<std::string, std::int64_t> stray_;
  std::map<std::int64_t, nlohmann::json> model_info_;
  std::map<std::string, Model> models_;
  std::map<std::string, std::deque<int>> failures_;
  std::map<std::string, std::size_t> pad_;
  std::map<std::string, std::map<std::string, std::vector<std::string>>> app_keys_;
  std::map<std::string, Application> apps_;
  nlohmann::json supported_ = nlohmann::json::array();
  std::map<std::string, std::string> firmware_keys_;
  std::map<std::string, std::deque<std::string>> raw_;
  std::map<std::string, std::chrono::milliseconds> delay_;
  std::set<std::string> held_;
  bool closing_ = false;
  std::condition_variable released_;  // under mu_
  std::string ca_pem_;
  bool tls_ = false;
  std::vector<Recorded> requests_;
  std::unique_ptr<http::Server> server_;
};

}  // namespace simcloud
