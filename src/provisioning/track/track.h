// The release track: which stream of releases this installation follows, or that it has none
// yet ("notprovisioned"). A small immutable value; safe to copy between threads.
#pragma once

#include <string>
#include <string_view>

namespace track {

using Name = std::string;

inline constexpr std::string_view kStable = "stable";
inline constexpr std::string_view kBeta = "beta";
inline constexpr std::string_view kAlpha = "alpha";
inline constexpr std::string_view kNightly = "nightly";
inline constexpr std::string_view kDevelopment = "development";
inline constexpr std::string_view kExperimental = "experimental";
inline constexpr std::string_view kNotProvisioned = "notprovisioned";

class Track {
 public:
  // "notprovisioned".
  Track() : name_(kNotProvisioned) {}
  Track(Name name, std::string experimental_name)
      : name_(std::move(name)), experimental_name_(std::move(experimental_name)) {}

  const Name& name() const { return name_; }
  // "experimental-<name>" for the experimental track, the name alone otherwise.
  std::string String() const;
  // nightly, alpha, beta, stable and experimental.
  bool Production() const;
  bool Stable() const { return name_ == kStable; }
  bool Beta() const { return name_ == kBeta; }
  bool Alpha() const { return name_ == kAlpha; }
  bool Nightly() const { return name_ == kNightly; }
  bool Development() const { return name_ == kDevelopment; }
  bool Experimental() const { return name_ == kExperimental; }
  bool NotProvisioned() const { return name_ == kNotProvisioned; }
  // The experimental name for the experimental track, else "".
  std::string ExperimentalTrack() const {
    return Experimental() ? experimental_name_ : std::string();
  }

  bool operator==(const Track&) const = default;

 private:
  Name name_;
  std::string experimental_name_;
};

Track NewStable();
// Never fails: text that is no track gives "notprovisioned".
Track StringToTrack(std::string_view text);

}  // namespace track
