// Reading JSON answers into the library's records: members looked up by name, missing or
// null ones left empty, members of another type refused. Private to the zemra package.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/errors/errors.h"

namespace devicetools::zemra::detail {

using nlohmann::json;

errors::Result<json> Parse(std::string_view text);

// The value must be an object (or null, read as an empty one).
errors::Status ExpectObject(const json& v, std::string_view what);

// Reads member name of obj into out; absent and null leave out untouched.
errors::Status Read(const json& obj, const char* name, std::string& out);
errors::Status Read(const json& obj, const char* name, int& out);

}  // namespace devicetools::zemra::detail
