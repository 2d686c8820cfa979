/*
 * Turns events into JSON, reads limits from settings into HTTP client options, and makes UUIDs.
 * The option helpers take a copy and return it changed, so they can be chained.
 */
#include "metadataevents/metadata/metadata.h"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "base/utils/settings.h"

namespace metadataevents::metadata {

namespace {
nlohmann::ordered_json Items(const std::vector<SimpleItemJSON>& items) {
  auto a = nlohmann::ordered_json::array();
  for (const auto& i : items)
    a.push_back(nlohmann::ordered_json{{"name", i.Name}, {"value", i.Value}});
  return a;
}
}  // namespace

// ordered_json keeps insertion order, so the order of these assignments is the order of the
// output. Empty propertyOperation and key are left out, whereas empty source and data still appear
// as [].
nlohmann::ordered_json ToJSON(const EventJSON& e) {
  nlohmann::ordered_json j;
  j["localAddress"] = e.LocalAddress;
  if (!e.PropertyOperation.empty()) j["propertyOperation"] = e.PropertyOperation;
  j["utcTimeStamp"] = e.UtcTimeStamp;
  j["topic"] = e.Topic;
  j["source"] = Items(e.Source);
  if (!e.Key.empty()) j["key"] = Items(e.Key);
  j["data"] = Items(e.Data);
  return j;
}

std::size_t AnswerLimitFromSettings(const utils::SettingLookup& lookup) {
  std::size_t max = Config{}.MaxAnswerBytes;
  utils::ReadPositiveSetting(lookup, "TARN_SC_METADATA_MAX_ANSWER_BYTES", max);
  return max;
}

http::client::Options WithAnswerLimit(http::client::Options o) {
  const std::size_t max = AnswerLimitFromSettings([](const char* n) { return utils::Getenv(n); });
  // The setting is a ceiling, and 0 counts as having no limit. With max 1000, both 0 and 5000
  // become 1000, while 200 stays.
  if (o.max_response_body_bytes == 0 || o.max_response_body_bytes > max)
    o.max_response_body_bytes = max;
  return o;
}

ConnectionReuse ConnectionReuseFromSettings(const utils::SettingLookup& lookup) {
  ConnectionReuse r;
  utils::ReadPositiveSetting(lookup, "TARN_SC_METADATA_MAX_CONNECTIONS", r.max_connections);
  utils::ReadPositiveSetting(lookup, "TARN_SC_METADATA_IDLE_TIMEOUT", r.idle);
  return r;
}

// Unlike WithAnswerLimit, this overwrites whatever the caller had set.
http::client::Options WithConnectionReuse(http::client::Options o, const ConnectionReuse& r) {
  o.keep_alive = true;
  o.max_connections = r.max_connections;
  o.idle_timeout = r.idle;
  return o;
}

std::string NewUUID() {
  // The generator is not safe for concurrent use; one per thread avoids a lock.
  thread_local boost::uuids::random_generator gen;
  return boost::uuids::to_string(gen());
}

}  // namespace metadataevents::metadata
