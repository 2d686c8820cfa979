// HTTP header fields, keyed by canonical name ("content-type" -> "Content-Type"), each with its
// list of values in the order added. Iteration is in ascending byte order of the canonical
// names. A plain value type: not synchronised.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace http::client {

class Header {
 public:
  using Map = std::map<std::string, std::vector<std::string>>;

  // "content-type" -> "Content-Type"; names holding bytes outside a token are returned as they are.
  static std::string Canonical(std::string_view name);

  // Replaces every value of the name.
  void Set(std::string_view name, std::string value);
  void Add(std::string_view name, std::string value);
  void Del(std::string_view name);
  // The first value, or "".
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  bool Empty() const { return fields_.empty(); }

  const Map& Fields() const { return fields_; }
  Map& MutableFields() { return fields_; }

 private:
  Map fields_;
};

}  // namespace http::client
