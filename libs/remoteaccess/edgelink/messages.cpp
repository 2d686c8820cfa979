/*
 * Translates between the signaling connection's JSON texts and the edge link's own values.
 * MessageType reads just the type, DecodeDownlinkRequest fills a DownlinkRequest, Validate checks
 * what a complete request needs, and DownlinkResponseText builds the answer. Decoding and
 * validating are separate steps, so a later chunk with an empty method and no headers still
 * decodes, though Validate would refuse it. No state is kept between calls.
 */
#include "remoteaccess/edgelink/messages.h"

#include <nlohmann/json.hpp>

#include "base/base64/base64.h"
#include "remoteaccess/log/log.h"
#include "remoteaccess/signalingservice/boundedjson.h"

namespace edgelink {

namespace {

using nlohmann::json;

// Only s is lowered, so prefix must be given in lower case: "ZEMRA/x" matches "zemra/". The cast
// is needed because tolower is undefined for negative char values.
bool HasPrefixFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  return true;
}

std::string TypeName(const json& v) {
  switch (v.type()) {
    case json::value_t::string:
      return "string";
    case json::value_t::boolean:
      return "bool";
    case json::value_t::object:
      return "object";
    case json::value_t::array:
      return "array";
    case json::value_t::null:
      return "null";
    // Signed, unsigned and floating-point numbers all end up here.
    default:
      return "number";
  }
}

// An empty field means that the message itself, not one of its members, has the wrong type.
errors::Error TypeError(const json& v, const char* field, const char* want) {
  if (*field == '\0')
    return errors::Error(fmt::format("downlink request: want {}, got {}", want, TypeName(v)));
  return errors::Error(
      fmt::format("downlink request member \"{}\": want {}, got {}", field, want, TypeName(v)));
}

}  // namespace

// A prefix test, so anything after "reload", such as a query, is accepted too.
bool DownlinkRequest::IsMetadataEventsReload() const {
  return HasPrefixFold(url, "metadata-events/reload");
}
bool DownlinkRequest::IsVMSRequest() const { return HasPrefixFold(url, "kvx/"); }
bool DownlinkRequest::IsZEMRARequest() const { return HasPrefixFold(url, "zemra/"); }

http::client::Header DownlinkRequest::Header() const {
  http::client::Header h;
  // One Add for each value, so a name with two values is added twice and a name with an empty list
  // is left out.
  for (const auto& [name, values] : headers)
    for (const auto& v : values) h.Add(name, v);
  return h;
}

std::string MessageType(std::string_view message) {
  return MessageType(signalingservice::ParseJSON(message));
}

// Returns "" for whatever has no usable type. A missing or null type is passed over silently;
// broken JSON, a non-object or a type that is no string is logged.
std::string MessageType(const nlohmann::json& j) {
  if (j.is_discarded() || !j.is_object()) {
    ralog::Warnf("Failed to unmarshal baseMsg: {}",
                 j.is_discarded() ? "invalid JSON" : "not a JSON object");
    return "";
  }
  auto t = j.find("type");
  if (t == j.end() || t->is_null()) return "";
  if (!t->is_string()) {
    ralog::Warnf("Failed to unmarshal baseMsg: {}", TypeError(*t, "type", "a string").Message());
    return "";
  }
  return t->get<std::string>();
}

errors::Status DecodeDownlinkRequest(std::string_view message, DownlinkRequest& out) {
  return DecodeDownlinkRequest(signalingservice::ParseJSON(message), out);
}

// Decodes as much as it can: a member of the wrong type is noted and the rest is still read, so
// out may hold the correlation and request IDs although an error is returned. Missing and null
// members leave their fields as they were. Only broken JSON and non-objects return before out is
// touched.
errors::Status DecodeDownlinkRequest(const nlohmann::json& j, DownlinkRequest& out) {
  if (j.is_discarded()) return errors::Fail("invalid character in JSON text");
  if (!j.is_object()) return errors::Fail(TypeError(j, "", "an object"));
  std::optional<errors::Error> first;
  // Keeps the first error in the order of the reads below, not of the text: with both url and
  // final wrong, url is reported.
  auto note = [&](errors::Error e) {
    if (!first) first = std::move(e);
  };
  auto text = [&](const char* key, std::string& field) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return;
    if (it->is_string())
      field = it->get<std::string>();
    else
      note(TypeError(*it, key, "a string"));
  };
  auto flag = [&](const char* key, bool& field) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return;
    if (it->is_boolean())
      field = it->get<bool>();
    else
      note(TypeError(*it, key, "a boolean"));
  };
  text("apiVersion", out.apiVersion);
  text("type", out.type);
  text("url", out.url);
  text("method", out.method);
  text("correlationId", out.correlationId);
  flag("final", out.final);
  flag("skipResponse", out.skipResponse);
  if (auto it = j.find("seqNumber"); it != j.end() && !it->is_null()) {
    // A number written with a fraction, such as 1.0, is parsed as floating point and refused.
    if (it->is_number_integer())
      out.seqNumber = it->get<std::int64_t>();
    else
      note(TypeError(*it, "seqNumber", "an integer"));
  }
  if (auto it = j.find("cloudSession"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) {
      note(TypeError(*it, "cloudSession", "an object"));
    } else if (auto id = it->find("requestId"); id != it->end() && !id->is_null()) {
      if (id->is_string())
        out.requestId = id->get<std::string>();
      else
        note(TypeError(*id, "cloudSession.requestId", "a string"));
    }
  }
  if (auto it = j.find("headers"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) {
      note(TypeError(*it, "headers", "an object of header lists"));
    } else {
      for (const auto& [name, values] : it->items()) {
        if (values.is_null()) {
          // A null list still enters the name, without values.
          out.headers[name];
          continue;
        }
        if (!values.is_array()) {
          note(TypeError(values, "headers", "[]string"));
          continue;
        }
        // Wrong elements are skipped, the others kept: ["a", 5, "b"] gives "a" and "b" and an
        // error.
        auto& list = out.headers[name];
        for (const auto& v : values) {
          if (v.is_string())
            list.push_back(v.get<std::string>());
          else
            note(TypeError(v, "headers", "string"));
        }
      }
    }
  }
  if (auto it = j.find("payload"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) {
      note(TypeError(*it, "payload", "[]uint8"));
    } else if (auto bytes = base64::Decode(it->get_ref<const std::string&>()); !bytes) {
      note(errors::Error::Wrap(bytes.error(), "illegal base64 data in payload"));
    } else {
      out.payload = std::move(*bytes);
    }
  }
  if (first) return errors::Fail(*first);
  return {};
}

// The first failing check decides the text. Headers are counted by name, so a name without values
// is enough.
errors::Status Validate(const DownlinkRequest& r) {
  if (r.method.empty()) return errors::Fail("invalid method. method cannot be empty");
  if (r.type.empty()) return errors::Fail("invalid type. type cannot be empty");
  if (r.url.empty()) return errors::Fail("invalid url. url cannot be empty");
  if (r.headers.empty())
    return errors::Fail("invalid number of headers. There must be at least one (auth) header");
  return {};
}

// Missing and empty differ in the answer: no headers give null but an empty map gives {}, and no
// payload gives null but an empty one gives "". The ordered JSON type keeps the members in the
// order they are set here.
std::string DownlinkResponseText(const std::optional<HeaderMap>& headers, int statusCode,
                                 std::optional<std::string_view> payload,
                                 const std::string& requestId, const std::string& correlationId,
                                 std::int64_t seqNumber, bool final) {
  nlohmann::ordered_json device;
  if (headers) {
    // Set before the loop, so that an empty map still becomes an object.
    device["headers"] = nlohmann::ordered_json::object();
    for (const auto& [name, values] : *headers) device["headers"][name] = values;
  } else {
    device["headers"] = nullptr;
  }
  device["statusCode"] = statusCode;
  if (payload)
    device["payload"] = base64::Encode(*payload);
  else
    device["payload"] = nullptr;
  nlohmann::ordered_json m;
  m["apiVersion"] = "1.0";
  m["type"] = "downlinkResponse";
  m["deviceResponse"] = std::move(device);
  m["cloudSession"] = {{"requestId", requestId}};
  m["correlationId"] = correlationId;
  m["seqNumber"] = seqNumber;
  m["final"] = final;
  // Compact, on one line. Header values may hold bytes that are not UTF-8; with replace they
  // become replacement characters, where the default handler would throw.
  return m.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace edgelink
