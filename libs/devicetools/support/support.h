// Which device APIs a device offers, its device category and its OS version, found once per
// device client, and the choice of API kind for an operation from its requirement list.
//
// Thread-safety: GetAPISupport is as safe as the Client it is given; ResolveCGIKind and the
// comparisons are pure; the category letter table is read and replaced under a lock.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "base/errors/errors.h"
#include "devicetools/fetch/client.h"

namespace devicetools::support {

// The device OS version; compares field by field.
struct TarnOS {
  uint32_t Major = 0;
  uint32_t Minor = 0;
  uint32_t Patch = 0;
};
// -1, 0 or 1.
int CompareTarnOS(const TarnOS& a, const TarnOS& b);

// 0: not known; 1 to 5: the device categories the requirement tables name.
using TarnDeviceCategory = int;

struct ApiSupport {
  bool Zemra = false;  // the device offers the maker's device API
  bool Onvif = false;  // never set by detection; requirements may ask for it
  support::TarnOS TarnOS;
  support::TarnDeviceCategory TarnDeviceCategory = 0;
};

enum OpKind : int {
  kOpKindNone = 0,
  kOpKindParamCGI = 1,  // legacy parameter and CGI requests
  kOpKindJSONAPI = 2,
};

// RequiredAPI read as a requirement: the APIs that must be offered and, with Zemra, the
// lowest OS version and the exact category.
struct OpKindRequirements {
  ApiSupport RequiredAPI;
  OpKind Kind = kOpKindNone;
};

// Three to seven requests: whether the device offers the API (brand CGI, then both basic
// device information calls), its category and its version.
errors::Result<ApiSupport> GetAPISupport(fetch::Context ctx, const fetch::Client& c);

// The Kind of the first requirement the device meets; kOpKindNone when it meets none.
OpKind ResolveCGIKind(const std::vector<OpKindRequirements>& requirements,
                      const ApiSupport& device);

// The category of a short product name ("TARN Q1615" -> the category of 'Q'); 0 for a name
// without the "TARN " prefix, shorter than 7 characters or with a letter outside the table.
TarnDeviceCategory CategoryOfShortName(std::string_view prod_short_name);

// The category letter table (product data: a setting). Replacing it affects detections
// that start afterwards.
std::map<char, TarnDeviceCategory> CategoryLetters();
void SetCategoryLetters(std::map<char, TarnDeviceCategory> letters);

// "10.12.220" -> {10, 12, 220}; parts after the third are ignored.
errors::Result<TarnOS> ParseTarnOS(std::string_view version);

}  // namespace devicetools::support
