// Template bodies of typeinfo.h; included by it, not for inclusion elsewhere.
#pragma once

#include "eventsource/typeinfo.h"

namespace eventsource {
namespace detail {

// The && does not stop Held<M>::type from being named for a type that is not optional, so Held
// must offer a type for those as well.
template <class M>
inline constexpr bool kIsList = kIsVector<M> ||
                                (kIsOptional<M> && kIsVector<typename Held<M>::type>);

// Maps a member type to the record that "follow" descends into. Only an optional record or an
// optional list of records matches a specialisation below; other types, a plain record included,
// keep void, which GetTypeInfoHelper turns into an error.
template <class M>
struct Followed {
  using type = void;
};
template <class R>
requires Record<R>
struct Followed<std::optional<R>> {
  using type = R;
  static constexpr bool kList = false;
};
template <class R>
requires Record<R>
struct Followed<std::optional<std::vector<R>>> {
  using type = R;
  static constexpr bool kList = true;
};

// V serves only to name the declared type in the message; the return type matches MemberColumn, so
// that function can return this directly.
template <class V>
errors::Result<std::optional<ColumnValue>> ColumnOrError() {
  return errors::Failf("could not find SQL type for {}", DeclaredTypeName<V>());
}

// Reads member D of the T behind p. T and D are fixed at compile time, so the function's address
// alone can be stored in FieldInfo::column. p must really point to a T.
template <class T, class D>
errors::Result<std::optional<ColumnValue>> MemberColumn(const void* p) {
  using M = std::remove_cvref_t<decltype(std::declval<T&>().*D::pointer)>;
  const M& m = static_cast<const T*>(p)->*D::pointer;
  // Decided by type before the value is looked at, so a member without a column type gives the
  // error even when it is absent. Being if constexpr, it also keeps ColumnOf from being compiled
  // for such types.
  if constexpr (SqlTypeOf<M>() == nullptr) {
    return ColumnOrError<M>();
  } else if constexpr (kIsOptional<M>) {
    if (!m) return std::optional<ColumnValue>();
    return std::optional<ColumnValue>(ColumnOf(*m));
  } else {
    return std::optional<ColumnValue>(ColumnOf(m));
  }
}

// An absent optional list gives no count, while a present but empty one gives 0; callers can tell
// the two apart.
template <class T, class D>
errors::Result<std::optional<std::int64_t>> MemberCount(const void* p) {
  using M = std::remove_cvref_t<decltype(std::declval<T&>().*D::pointer)>;
  const M& m = static_cast<const T*>(p)->*D::pointer;
  if constexpr (kIsVector<M>) {
    return std::optional<std::int64_t>(static_cast<std::int64_t>(m.size()));
  } else if constexpr (kIsOptional<M> && kIsVector<typename Held<M>::type>) {
    if (!m) return std::optional<std::int64_t>();
    return std::optional<std::int64_t>(static_cast<std::int64_t>(m->size()));
  } else {
    (void)m;
    return errors::Fail("Should be a slice or a pointer to a slice.");
  }
}

// The followed record inside a following member: nullptr when absent, ErrObjectFieldNotFound
// for a list of records.
template <class T, class D>
errors::Result<const void*> FollowStep(const void* p) {
  using M = std::remove_cvref_t<decltype(std::declval<T&>().*D::pointer)>;
  const M& m = static_cast<const T*>(p)->*D::pointer;
  // Absence is tested before the list case, so an absent list of records yields no value and only
  // a present one yields the error.
  if (!m) return static_cast<const void*>(nullptr);
  if constexpr (Followed<M>::kList) {
    return tl::unexpected(errors::Error(ErrObjectFieldNotFound));
  } else {
    // Points into the outer record, so it holds only while that record lives and the member is not
    // reassigned.
    return static_cast<const void*>(&*m);
  }
}

template <class T>
errors::Result<TypeInfo> GetTypeInfoHelper(int depth);

}  // namespace detail

template <class T>
errors::Result<TypeInfo> GetTypeInfo() {
  // Depth 0 marks the type being registered. The rules on key, version and optional members apply
  // only there, not to followed records.
  return detail::GetTypeInfoHelper<T>(0);
}

namespace detail {

// Walks the members once, checks their options and fills one FieldInfo per member. A followed
// member calls this function again for its record type and adds that record's paths under its own
// name. The first fault found ends the description.
template <class T>
errors::Result<TypeInfo> GetTypeInfoHelper(int depth) {
  if constexpr (!Record<T>) {
    return errors::Fail("you can only add struct types to the database");
  } else {
    const std::string type_name = ShortName(typeid(T));
    // A record that follows a list of its own type would otherwise recurse without end. Depths 0
    // to 32 are accepted.
    if (depth > 32) return errors::Failf("follow nests too deep in {}", type_name);
    const auto& meta = StructMeta<T>::Get();
    if (!meta.unknown_tags().empty()) {
      return errors::Failf("tag for undescribed member {} in {}", meta.unknown_tags().front(),
                           type_name);
    }
    TypeInfo info;
    std::optional<errors::Error> err;
    using Members = boost::describe::describe_members<T, boost::describe::mod_public>;
    std::size_t index = 0;
    boost::mp11::mp_for_each<Members>([&](auto d) {
      using D = decltype(d);
      using M = std::remove_cvref_t<decltype(std::declval<T&>().*D::pointer)>;
      // meta.fields() runs parallel to the described members, so index moves on before any early
      // return.
      const auto& mf = meta.fields()[index++];
      if (err) return;
      const std::string name(D::name);
      if (!name.empty() && std::islower(static_cast<unsigned char>(name[0]))) {
        err = errors::Error(
            fmt::format("the type {} contains an unexported field {}", type_name, name));
        return;
      }
      FieldInfo fi;
      fi.declaredType = DeclaredTypeName<M>();
      fi.sqlType = SqlTypeOf<M>();
      fi.isList = kIsList<M>;
      fi.column = &MemberColumn<T, D>;
      fi.count = &MemberCount<T, D>;
      // The reference stays good while "follow" adds more paths, because inserting into a std::map
      // does not move its entries. The flags below are set through entry, as fi is only the copied
      // start value.
      auto& entry = info.fields[name] = fi;
      if (mf.eventdb.empty()) {
        if (depth == 0 && !kIsOptional<M>) {
          err = errors::Error(fmt::format("field {}.{} is not a pointer", type_name, name));
        }
        return;
      }
      // Options are handled from left to right, so "key,autoincrement" passes, while
      // "autoincrement,key" fails because no key is known yet when autoincrement is read.
      for (const std::string& opt : SplitOptions(mf.eventdb)) {
        if (opt == "key") {
          if (!info.primaryKeyName.empty()) {
            err = errors::Error(fmt::format("duplicate primary key declaration in {}", type_name));
            return;
          }
          if (!Text<M>) {
            err = errors::Error("key must be a string");
            return;
          }
          info.primaryKeyName = name;
        } else if (opt == "autoincrement") {
          if (info.primaryKeyName.empty()) {
            err = errors::Error("autoincrement should follow the key attribute");
            return;
          }
          info.autoIncrementKey = true;
        } else if (opt == "version") {
          if (!info.versionFieldName.empty()) {
            err =
                errors::Error(fmt::format("duplicate version field declaration in {}", type_name));
            return;
          }
          // All three tests are needed: a signed 64-bit integer fails the first, and an unsigned
          // 32-bit one fails the last.
          if (!(std::is_unsigned_v<M> && Integer<M> && sizeof(M) == 8)) {
            err = errors::Error("version must be an uint64");
            return;
          }
          info.versionFieldName = name;
        } else if (opt == "deletable") {
          info.deletable = true;
        } else if (opt == "mandatory") {
          if (!kIsOptional<M>) {
            err = errors::Error(
                fmt::format("mandatory field {} is not a pointer in {}", name, type_name));
            return;
          }
          entry.mandatory = true;
        } else if (opt == "GDPR") {
          entry.GDPR = true;
        } else if (opt == "local") {
          entry.local = true;
        } else if (opt == "ifield") {
          entry.ifield = true;
        } else if (opt == "ifield_count") {
          if (!kIsList<M>) {
            err = errors::Error(
                fmt::format("ifield_count field {} is not a slice in {}", name, type_name));
            return;
          }
          entry.ifieldCount = true;
        } else if (opt == "follow") {
          using F = Followed<M>;
          // With if constexpr the recursive call below is not compiled for void.
          if constexpr (std::is_void_v<typename F::type>) {
            err = errors::Error(fmt::format("follow on a non struct type {} ", type_name));
            return;
          } else {
            using R = typename F::type;
            auto sub = GetTypeInfoHelper<R>(depth + 1);
            if (!sub) {
              err = errors::Error(fmt::format("could not get typeinfo for {}.{}:{}", type_name,
                                              name, sub.error().Message()));
              return;
            }
            // Only the fields of the followed record are taken over; its key, version and
            // deletable settings are dropped. Flags and column type are copied with each field.
            for (auto& [path, child] : sub->fields) {
              FieldInfo f = child;
              auto step = &FollowStep<T, D>;
              // The inner function expects a pointer to the followed record, so step first goes
              // from the outer record to it. For a path such as A/B/C each level wraps the one
              // below, and an absent record at any level ends with no value.
              f.column = [step, inner = child.column](
                             const void* p) -> errors::Result<std::optional<ColumnValue>> {
                auto r = step(p);
                if (!r) return tl::unexpected(r.error());
                if (*r == nullptr) return std::optional<ColumnValue>();
                return inner(*r);
              };
              f.count = [step, inner = child.count](
                            const void* p) -> errors::Result<std::optional<std::int64_t>> {
                auto r = step(p);
                if (!r) return tl::unexpected(r.error());
                if (*r == nullptr) return std::optional<std::int64_t>();
                return inner(*r);
              };
              info.fields[name + "/" + path] = std::move(f);
            }
          }
        } else {
          err = errors::Error(fmt::format("unknown struct tag {} on {}", opt, type_name));
          return;
        }
      }
    });
    if (err) return tl::unexpected(*err);
    if (depth == 0) {
      // The key is tested first, so a type with neither key nor version reports the missing key.
      if (info.primaryKeyName.empty()) {
        return errors::Failf("the type {} has no primary key", type_name);
      }
      if (info.versionFieldName.empty()) {
        return errors::Failf("the type {} has no uint64 version field", type_name);
      }
    }
    return info;
  }
}

}  // namespace detail
}  // namespace eventsource
