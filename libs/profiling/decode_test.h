// Reads a profile back the way a pprof reader does, for tests: gunzip, decode with the
// .proto, and follow the sample's locations to functions. Test-only; not part of the library.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "perftools/profiles/profile.pb.h"
#include "testing/gunzip/gunzip.h"

namespace profiling::testread {

using Profile = perftools::profiles::Profile;

inline std::optional<Profile> Decode(const std::string& gz) {
  auto raw = testing_support::Gunzip(gz);
  Profile p;
  if (!raw || !p.ParseFromString(*raw)) return std::nullopt;
  return p;
}

inline const std::string& Str(const Profile& p, std::int64_t i) {
  return p.string_table(static_cast<int>(i));
}

// "type/unit" of each sample type.
inline std::vector<std::string> SampleTypes(const Profile& p) {
  std::vector<std::string> out;
  for (const auto& t : p.sample_type()) out.push_back(Str(p, t.type()) + "/" + Str(p, t.unit()));
  return out;
}

struct Frame {
  std::string function, file;
  std::int64_t line = 0;
};

// The frames of a sample, the leaf first.
inline std::vector<Frame> Frames(const Profile& p, const perftools::profiles::Sample& s) {
  std::map<std::uint64_t, const perftools::profiles::Location*> locs;
  for (const auto& l : p.location()) locs[l.id()] = &l;
  std::map<std::uint64_t, const perftools::profiles::Function*> funcs;
  for (const auto& f : p.function()) funcs[f.id()] = &f;
  std::vector<Frame> out;
  for (auto id : s.location_id()) {
    const auto* l = locs.at(id);
    Frame f;
    if (l->line_size() > 0) {
      const auto* fn = funcs.at(l->line(0).function_id());
      f = {Str(p, fn->name()), Str(p, fn->filename()), l->line(0).line()};
    }
    out.push_back(f);
  }
  return out;
}

// The sum of value[index] over the samples that have the function (a part of its name) on
// their stack.
inline std::int64_t ValueWith(const Profile& p, const std::string& function, int index) {
  std::int64_t sum = 0;
  for (const auto& s : p.sample()) {
    for (const auto& f : Frames(p, s)) {
      if (f.function.find(function) == std::string::npos) continue;
      sum += s.value(index);
      break;
    }
  }
  return sum;
}

}  // namespace profiling::testread
