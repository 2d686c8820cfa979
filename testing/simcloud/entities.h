// The simulated cloud's entity endpoint, POST "/sc/entities": checks the identity headers, the
// body digest and the site token (PS512 against the site's certificate when one is set), then
// keeps a copy of every entity it accepted (a deleted one leaves the copy) and every body it
// received. Switches: 413 for bodies of more than N entities, 404 naming a site ID, a 5xx
// status, a delay. Thread-safe; served by TaskService beside the task endpoints.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "http/server.h"

namespace simcloud {

class Entities {
 public:
  struct Copy {
    std::int64_t version = 0;
    nlohmann::json data;
  };
  // (EntityType, EntityID) -> the last accepted entity.
  using Key = std::pair<std::string, std::string>;

  http::Response Serve(const http::Request& req);

  void SetSiteCertificate(const std::string& pem);
  // Bodies of more than n entities are answered 413 (0: no limit).
  void SetMaxEntities(std::size_t n);
  // Every answer is this status (0: normal answers); a 404 names siteID in its body.
  void SetStatus(int status, std::string siteID = "");
  void SetDelay(std::chrono::milliseconds d);
  // While held, answers wait (what the request carried is kept at once); SetHold(false) lets
  // them go. Release a hold before the server stops.
  void SetHold(bool held);

  std::map<Key, Copy> Store() const;
  std::vector<std::string> Bodies() const;          // every body received
  std::vector<std::string> AcceptedBodies() const;  // the bodies answered 200
  int Count() const;                                // requests received
  int Accepted() const;                             // requests answered 200
  std::vector<std::string> Refusals() const;

 private:
  http::Response Handle(const http::Request& req);

  mutable std::mutex mu_;
  std::string sitePublicKeyPem_;
  std::size_t maxEntities_ = 0;
  int status_ = 0;
  std::string removedSite_;
  std::chrono::milliseconds delay_{0};
  bool held_ = false;
  std::condition_variable released_;  // under mu_
  std::map<Key, Copy> store_;
  std::vector<std::string> bodies_, accepted_bodies_;
  int count_ = 0, accepted_ = 0;
  std::vector<std::string> refusals_;
};

}  // namespace simcloud
