/*
 * Turns the JSON value of a mutation's input argument into the typed policy input records. Each
 * public decoder hands Decode a lambda; Decode rejects anything but an object and then runs it.
 * The helpers called from the lambda look members up by name and throw Bad at the first one that
 * is missing or does not fit. Decode catches that and returns its text as an error result, so a
 * half-filled record never reaches the caller.
 */
#include "api/devicemanagement/inputs.h"

#include <fmt/format.h>

#include <stdexcept>

namespace devicemanagement {
namespace {

using graphql::Json;

struct Bad : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// An explicit JSON null counts as absent, so {"notes": null} decodes like {}. The pointer reaches
// into o and is valid only while o lives.
const Json* Member(const Json& o, const char* name) {
  auto it = o.find(name);
  return it == o.end() || it->is_null() ? nullptr : &*it;
}

template <class T>
T As(const Json& v, const char* name) {
  try {
    return v.get<T>();
  } catch (const std::exception&) {
    throw Bad(fmt::format("input field {} has the wrong type", name));
  }
}

template <class T>
std::optional<T> Optional(const Json& o, const char* name) {
  const Json* m = Member(o, name);
  if (!m) return std::nullopt;
  return As<T>(*m, name);
}

template <class T>
T Required(const Json& o, const char* name) {
  const Json* m = Member(o, name);
  if (!m) throw Bad(fmt::format("input field {} is missing", name));
  return As<T>(*m, name);
}

// A text that does not parse fails with the parser's own message.
scalars::DayTime Time(const Json& o, const char* name) {
  auto t = scalars::ParseDayTime(Required<std::string>(o, name));
  if (!t) throw Bad(t.error().Message());
  return *t;
}

TarnSettingsInput Settings(const Json& v) {
  if (!v.is_object()) throw Bad("input field settings has the wrong type");
  TarnSettingsInput s;
  s.Bonjour = Optional<bool>(v, "bonjour");
  s.Ftp = Optional<bool>(v, "ftp");
  s.SSH = Optional<bool>(v, "ssh");
  s.PrumV2 = Optional<std::string>(v, "prumV2");
  s.Upnp = Optional<bool>(v, "upnp");
  s.UpnpNatTraversal = Optional<bool>(v, "upnpNatTraversal");
  s.ZeroConf = Optional<bool>(v, "zeroConf");
  s.HTTPAuthentication = Optional<std::string>(v, "httpAuthentication");
  s.AnonymousLogin = Optional<bool>(v, "anonymousLogin");
  s.SystemLog = Optional<bool>(v, "systemLog");
  s.Audio = Optional<bool>(v, "audio");
  s.RootPassword = Optional<std::string>(v, "rootPassword");
  // Once applicationDeploy is given, its list is required: {"applicationDeploy": {}} fails with
  // "input field applications is missing".
  if (const Json* a = Member(v, "applicationDeploy"))
    s.ApplicationDeploy =
        ApplicationDeployInput{Required<std::vector<std::int64_t>>(*a, "applications")};
  return s;
}

// The members both policy inputs share.
template <class In>
void Common(const Json& v, In& in) {
  in.Notes = Optional<std::string>(v, "notes");
  in.Tags = Optional<std::vector<std::string>>(v, "tags");
  in.Manual = Optional<bool>(v, "manual");
  // A schedule needs both ends, so one with only a start fails. The order of the two is not
  // compared here.
  if (const Json* i = Member(v, "intervalSchedule"))
    in.IntervalSchedule = IntervalScheduleInput{Time(*i, "start"), Time(*i, "end")};
}

// Only Bad becomes an error result; an exception of another type passes through to the caller.
template <class F>
auto Decode(const Json& v, F f) -> errors::Result<decltype(f())> {
  if (!v.is_object()) return tl::unexpected(errors::Error("input has the wrong type"));
  try {
    return f();
  } catch (const Bad& e) {
    return tl::unexpected(errors::Error(e.what()));
  }
}

}  // namespace

errors::Result<TarnSettingsInput> DecodeTarnSettingsInput(const Json& v) {
  return Decode(v, [&] { return Settings(v); });
}

errors::Result<CreatePolicyInput> DecodeCreatePolicyInput(const Json& v) {
  return Decode(v, [&] {
    CreatePolicyInput in;
    in.Name = Required<std::string>(v, "name");
    Common(v, in);
    const Json* s = Member(v, "settings");
    // Settings is required on create but may be {}, which leaves each setting unset.
    if (!s) throw Bad("input field settings is missing");
    in.Settings = Settings(*s);
    return in;
  });
}

errors::Result<UpdatePolicyInput> DecodeUpdatePolicyInput(const Json& v) {
  return Decode(v, [&] {
    UpdatePolicyInput in;
    in.ID = Required<std::string>(v, "id");
    in.Name = Optional<std::string>(v, "name");
    Common(v, in);
    // Without settings the optional stays empty, whereas {} gives a present record with nothing
    // set.
    if (const Json* s = Member(v, "settings")) in.Settings = Settings(*s);
    return in;
  });
}

}  // namespace devicemanagement
