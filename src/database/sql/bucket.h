// JSON values in the key/value bucket: Tx::SetJSONValue and Tx::GetJSONValue for any type that
// nlohmann::json can convert (to_json / from_json). Include this header where they are used.
#pragma once

#include <nlohmann/json.hpp>

#include "database/sql/tx.h"

namespace sql {

template <class T>
errors::Status Tx::SetJSONValue(std::string_view key, const T& value) {
  std::string text;
  try {
    text = nlohmann::json(value).dump();
  } catch (const nlohmann::json::exception& e) {
    return errors::Failf("failed to encode value to json, {}", e.what());
  }
  return SetValue(key, std::string_view(text));
}

template <class T>
errors::Status Tx::GetJSONValue(std::string_view key, T& dest) {
  auto bytes = GetValue(key);
  if (!bytes) return errors::Fail(bytes.error());
  try {
    nlohmann::json::parse(bytes->begin(), bytes->end()).get_to(dest);
  } catch (const nlohmann::json::exception& e) {
    return errors::Failf("failed to decode value to json, {}", e.what());
  }
  return {};
}

}  // namespace sql
