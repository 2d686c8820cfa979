// How a record type is described to the entity store.
//
// A record type is a plain C++ struct described once with BOOST_DESCRIBE_STRUCT (the members
// in declaration order) and, when any member carries store options or a JSON name, one
// EVENTSOURCE_FIELDS table next to it, in the same namespace. Every part of the store reads
// these two declarations: the stored MessagePack form, the JSON form, the type description
// made at registration (key, version, flags, indexed columns), the table builder and the
// change computation. No record type writes serialisation code of its own.
//
// Entries of EVENTSOURCE_FIELDS are (Member, "store options") or (Member, "store options",
// "json tag"); members that are not listed have neither. The options are a comma-separated
// list of key, autoincrement, version, deletable, mandatory, GDPR, local, follow, ifield,
// ifield_count; blanks around options do not matter and they are checked (with their
// messages) when the type is registered. The JSON tag is "name", "name,omitempty",
// ",omitempty" or "-" (never written), as encoding/json reads it; it names the member in the
// JSON form and, for records nested in other records, in the stored form too. A member name
// that does not exist is a compile error.
//
// Member types (the store knows these and any nesting of them):
//   bool, signed and unsigned integers, float, double, enums (stored as their integer),
//   std::string and types derived from it (text-based types, e.g. PasswordString),
//   std::vector<std::uint8_t> (bytes: MessagePack bin, JSON base64),
//   timeutil::Time (timestamp extension; holds the zero time),
//   std::optional<T> (an optional field: absent is distinct from empty),
//   std::vector<T>, std::map<K, V> with text or integer keys,
//   described structs (nested records), nlohmann::json (an open value),
//   and any type with a ValueTraits<T> specialisation (codec.h).
// A registered record has a text key, a std::uint64_t version and otherwise only optional
// members (std::optional<...>); nested records may hold plain members.
//
// Example:
//
//   namespace types {
//   enum class NetworkStatus : int64_t { kReachable = 0, kDisconnected = 1 };
//
//   struct Warranty {
//     std::string WarrantyDate;
//     bool Registered = false;
//   };
//   BOOST_DESCRIBE_STRUCT(Warranty, (), (WarrantyDate, Registered))
//   EVENTSOURCE_FIELDS(Warranty,
//                      (WarrantyDate, "ifield", "warrantyDate"),
//                      (Registered, "ifield"))
//
//   struct Device {
//     std::string DeviceID;
//     std::uint64_t Version = 0;
//     std::optional<std::string> IP;
//     std::optional<types::NetworkStatus> NetworkStatus;
//     std::optional<std::string> Password;
//     std::optional<std::vector<InstalledApplication>> InstalledApplications;
//     std::optional<types::Warranty> Warranty;
//   };
//   BOOST_DESCRIBE_STRUCT(Device, (), (DeviceID, Version, IP, NetworkStatus, Password,
//                                      InstalledApplications, Warranty))
//   EVENTSOURCE_FIELDS(Device,
//                      (DeviceID, "key"),
//                      (Version, "version"),
//                      (IP, "mandatory,ifield"),
//                      (NetworkStatus, "ifield"),
//                      (Password, "GDPR"),
//                      (InstalledApplications, "ifield_count"),
//                      (Warranty, "follow"))
//   }  // namespace types
//
// A member named like its type (Warranty, NetworkStatus above) spells the type with its
// namespace where the member is declared, as above. BOOST_DESCRIBE_STRUCT must list every
// member (checked at compile time for aggregates).
//
// Tables are constexpr data; reading them is safe from any thread.
#pragma once

#include <array>
#include <boost/describe.hpp>
#include <boost/preprocessor/cat.hpp>
#include <boost/preprocessor/comparison/equal.hpp>
#include <boost/preprocessor/control/iif.hpp>
#include <boost/preprocessor/seq/for_each.hpp>
#include <boost/preprocessor/stringize.hpp>
#include <boost/preprocessor/tuple/elem.hpp>
#include <boost/preprocessor/tuple/size.hpp>
#include <boost/preprocessor/variadic/size.hpp>
#include <boost/preprocessor/variadic/to_seq.hpp>
#include <cstddef>
#include <string_view>

namespace eventsource {

// The declarations of one member.
struct FieldTag {
  std::string_view field;    // the member's name
  std::string_view eventdb;  // store options, e.g. "mandatory,ifield"
  std::string_view json;     // JSON tag, e.g. "start_date,omitempty"
};

template <class T>
struct TypeTag {};

// Fallback for types without a table; the macro's overload, found by argument-dependent
// lookup in the record's namespace, is preferred.
template <class T>
constexpr std::array<FieldTag, 0> eventsource_field_tags(TypeTag<T>) {
  return {};
}

template <class T>
constexpr auto FieldTagsOf() {
  return eventsource_field_tags(TypeTag<T>{});
}

}  // namespace eventsource

#define EVENTSOURCE_DETAIL_JSON3(e) BOOST_PP_TUPLE_ELEM(2, e)
#define EVENTSOURCE_DETAIL_JSON2(e) ""
#define EVENTSOURCE_DETAIL_TAG(r, Type, e)                                         \
  ::eventsource::FieldTag{(static_cast<void>(&Type::BOOST_PP_TUPLE_ELEM(0, e)),    \
                           BOOST_PP_STRINGIZE(BOOST_PP_TUPLE_ELEM(0, e))),         \
                           BOOST_PP_TUPLE_ELEM(1, e),                              \
                           BOOST_PP_IIF(BOOST_PP_EQUAL(BOOST_PP_TUPLE_SIZE(e), 3), \
                                        EVENTSOURCE_DETAIL_JSON3, EVENTSOURCE_DETAIL_JSON2)(e)},

// The store options and JSON tags of Type's members; write it in Type's namespace.
#define EVENTSOURCE_FIELDS(Type, ...)                                                    \
  [[maybe_unused]] constexpr auto eventsource_field_tags(::eventsource::TypeTag<Type>) { \
    return std::array<::eventsource::FieldTag, BOOST_PP_VARIADIC_SIZE(__VA_ARGS__)>{     \
        {BOOST_PP_SEQ_FOR_EACH(EVENTSOURCE_DETAIL_TAG, Type,                             \
                               BOOST_PP_VARIADIC_TO_SEQ(__VA_ARGS__))}};                 \
  }
