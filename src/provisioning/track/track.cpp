/*
 * Turns text into a Track and back; text that matches no known form becomes the default track
 * instead of an error.
 */
#include "provisioning/track/track.h"

#include <fmt/format.h>

namespace track {

std::string Track::String() const {
  if (Experimental()) return fmt::format("{}-{}", name_, experimental_name_);
  return name_;
}

bool Track::Production() const {
  return name_ == kNightly || name_ == kAlpha || name_ == kBeta || name_ == kStable ||
         name_ == kExperimental;
}

Track NewStable() { return Track(Name(kStable), ""); }

Track StringToTrack(std::string_view text) {
  constexpr std::string_view kPrefix = "experimental-";
  // More than 12 characters admits the bare 13-character prefix, which gives an empty experimental
  // name, while "experimental-a-b" falls to the default because of its second hyphen.
  if (text.size() > 12 && text.substr(0, kPrefix.size()) == kPrefix) {
    auto first = text.find('-');
    auto rest = text.substr(first + 1);
    if (rest.find('-') != std::string_view::npos) return Track();
    return Track(Name(kExperimental), std::string(rest));
  }
  for (auto n : {kBeta, kAlpha, kStable, kNightly, kDevelopment}) {
    if (text == n) return Track(Name(n), "");
  }
  return Track();
}

}  // namespace track
