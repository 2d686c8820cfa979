// URL parsing and form encoding for outgoing requests. Plain functions, thread-safe.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/errors.h"

namespace http::client {

struct URL {
  std::string scheme;     // "http"
  std::string host;       // host with port when given: "127.0.0.1:8080", "[::1]:80"
  std::string hostname;   // without port and brackets
  std::string port;       // "" when not given
  std::string path;       // as written (percent-encoded)
  std::string raw_query;  // without "?"
  bool has_query = false;

  // Path and query as sent on the request line: "/a/b?x=1" ("/" for an empty path).
  std::string RequestURI() const;
};

// Parses an absolute URL; fails with `parse "<url>": <reason>`, the URL without its query.
errors::Result<URL> ParseURL(std::string_view url);

// The URL as error texts and log lines show it: without its query and fragment, which can
// carry credentials ("pwd=").
std::string WithoutQuery(std::string_view url);

// Form encoding of one query component: space as "+", everything but letters, digits and
// "-_.~" as %XX (upper-case hex).
std::string QueryEscape(std::string_view s);
// Reverses QueryEscape ("+" is a space); fails on a malformed escape.
errors::Result<std::string> QueryUnescape(std::string_view s);

// Form values: name -> values, encoded in ascending name order.
class Values {
 public:
  void Add(std::string name, std::string value) { m_[std::move(name)].push_back(std::move(value)); }
  void Set(std::string name, std::string value) { m_[std::move(name)] = {std::move(value)}; }
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const { return m_.find(std::string(name)) != m_.end(); }
  const std::map<std::string, std::vector<std::string>>& Map() const { return m_; }
  // "a=1&b=x+y", names sorted, values in the order added.
  std::string Encode() const;

 private:
  std::map<std::string, std::vector<std::string>> m_;
};

// Parses "a=1&b=2" (";" is not a separator). A malformed escape fails, returning what was read.
errors::Result<Values> ParseQuery(std::string_view query, Values* partial = nullptr);

}  // namespace http::client
