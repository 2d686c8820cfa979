// HTTP header fields with case-insensitive names.
//
// Keeps the fields in the order they were added; a name may occur more than once. A plain
// value type: not synchronised, copy it to share it between threads.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http {

// True when a and b are equal ignoring ASCII letter case.
bool EqualFold(std::string_view a, std::string_view b);

class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // The first value of the field, or "" when there is none.
  std::string Get(std::string_view name) const;
  // Every value of the field, in order.
  std::vector<std::string> Values(std::string_view name) const;
  // The tokens of every value of a comma-separated list field ("keep-alive, Upgrade"), in
  // order, without surrounding blanks; empty tokens are left out.
  std::vector<std::string> Tokens(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every earlier value of the field.
  void Set(std::string name, std::string value);
  void Add(std::string name, std::string value);
  void Del(std::string_view name);

  auto begin() const { return fields_.begin(); }
  auto end() const { return fields_.end(); }
  std::size_t size() const { return fields_.size(); }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

}  // namespace http
