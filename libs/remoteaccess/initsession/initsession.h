// The JSON of the signaling service's "initSession" message: the session to open and the ICE
// servers to use.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace initsession {

struct ICEServer {
  std::vector<std::string> urls;
  std::string username;
  std::string password;  // never logged
};

struct SessionRequest {
  std::string sessionType;
};

struct Data {
  std::string sessionId;
  SessionRequest sessionRequest;
};

// Absent members stay empty; a member of the wrong type throws nlohmann::json::exception.
inline void from_json(const nlohmann::json& j, ICEServer& s) {
  if (auto it = j.find("urls"); it != j.end() && !it->is_null()) {
    if (it->is_string())
      s.urls = {it->get<std::string>()};
    else
      it->get_to(s.urls);
  }
  if (auto it = j.find("username"); it != j.end() && !it->is_null()) it->get_to(s.username);
  if (auto it = j.find("password"); it != j.end() && !it->is_null()) it->get_to(s.password);
}

inline void from_json(const nlohmann::json& j, SessionRequest& r) {
  if (auto it = j.find("sessionType"); it != j.end() && !it->is_null()) it->get_to(r.sessionType);
}

inline void from_json(const nlohmann::json& j, Data& d) {
  if (auto it = j.find("sessionId"); it != j.end() && !it->is_null()) it->get_to(d.sessionId);
  if (auto it = j.find("sessionRequest"); it != j.end() && !it->is_null())
    it->get_to(d.sessionRequest);
}

}  // namespace initsession
