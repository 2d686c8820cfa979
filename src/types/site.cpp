/*
 * Counts the addresses that range texts cover and edits a site's range lists under a common limit.
 * The validity check and IPCount both go through CountRanges, and AddIPRange assembles a candidate
 * list on the side, moving it into the record only when the total fits.
 */
#include "types/site.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <charconv>

#include "base/log/log.h"
#include "base/text/text.h"
#include "pkg/network/ranges.h"

namespace types {

errors::Result<std::int64_t> CountRanges(const std::vector<std::string>& ranges) {
  auto parsed = network::ParseRanges(ranges);
  if (!parsed) return tl::unexpected(parsed.error());
  return parsed->Count;
}

std::int64_t IPRanges::IPCount() const {
  auto n = CountRanges(Ranges);
  if (!n) {
    logging::Warnf("could not parse ip range [{}]", fmt::join(Ranges, " "));
    return 0;
  }
  return *n;
}

Site::AddIPRangeResult Site::AddIPRange(const std::string& name,
                                        const std::vector<std::string>& ranges) {
  // Checked first, because IPCount turns a parse failure into 0 and bad input would then pass the
  // limit.
  if (!CountRanges(ranges)) {
    logging::Infof("could not parse ip range [{}]", fmt::join(ranges, " "));
    return {"", 0, errors::Error(ErrIPRangeNotValid)};
  }
  std::string id;
  try {
    id = boost::uuids::to_string(boost::uuids::random_generator()());
  } catch (const std::exception& e) {
    return {"", 0, errors::Error(e.what())};
  }
  std::vector<types::IPRanges> list = IPRanges.value_or(std::vector<types::IPRanges>{});
  list.push_back(types::IPRanges{id, name, ranges});
  std::int64_t total = 0;
  for (const auto& r : list) total += r.IPCount();
  // The limit itself is allowed: 25600 passes, 25601 does not.
  if (total > kMaxIPRangeCount) return {"", total, errors::Error(ErrIPRangeCountTooLarge)};
  // Must be read before the list is moved away.
  const std::int64_t count = list.back().IPCount();
  IPRanges = std::move(list);
  return {id, count, std::nullopt};
}

void Site::DeleteIPRange(const std::string& id) {
  if (!IPRanges) return;
  for (auto it = IPRanges->begin(); it != IPRanges->end(); ++it) {
    if (it->ID == id) {
      // Erasing invalidates the iterator, so the loop ends here.
      IPRanges->erase(it);
      return;
    }
  }
}

bool Site::IsTNOS6() const {
  const std::string v = TNOSFWVersion.value_or("");
  return v.starts_with("6.") || v.starts_with("1.6");
}

}  // namespace types
