/*
 * Splits absolute URLs into parts and converts query strings to and from name/value lists.
 * ParseURL lets Boost.URL check the syntax and copies the pieces out still percent-encoded, so
 * RequestURI can send them as written. ParseQuery and Values::Encode are opposite directions over
 * the same per-component escaping. The functions share no mutable state.
 */
#include "httpclient/url.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <optional>

namespace http::client {

std::string URL::RequestURI() const {
  // has_query, not raw_query, decides on the "?", so a URL ending in a bare "?" keeps it: "/a?"
  // stays "/a?".
  std::string out = path.empty() ? "/" : path;
  if (has_query) out += "?" + raw_query;
  return out;
}

std::string WithoutQuery(std::string_view url) {
  return std::string(url.substr(0, url.find_first_of("?#")));
}

errors::Result<URL> ParseURL(std::string_view text) {
  auto r = boost::urls::parse_absolute_uri(text);
  if (!r) return errors::Failf("parse \"{}\": {}", WithoutQuery(text), r.error().message());
  // The view points into text, so each part is copied into u, which may outlive it.
  const boost::urls::url_view& v = *r;
  if (!v.has_authority()) return errors::Failf("parse \"{}\": missing host", WithoutQuery(text));
  URL u;
  u.scheme = std::string(v.scheme());
  u.hostname = std::string(v.encoded_host_address());
  // encoded_host_address() drops the brackets of an IPv6 literal; host needs them back, or the
  // port's colon would blend into the address: "::1" and "80" give "[::1]:80".
  if (v.host_type() == boost::urls::host_type::ipv6) {
    u.host = "[" + u.hostname + "]";
  } else {
    u.host = u.hostname;
  }
  if (v.has_port()) {
    u.port = std::string(v.port());
    u.host += ":" + u.port;
  }
  u.path = std::string(v.encoded_path());
  u.has_query = v.has_query();
  u.raw_query = std::string(v.encoded_query());
  return u;
}

std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // Unsigned, so that c >> 4 stays within 0 to 15 for bytes above 0x7F: 0xE9 indexes 14 and 9,
  // giving "%E9".
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

namespace {
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

errors::Result<std::string> QueryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      // An escape cut off by the end of the input counts as a bad digit, so "%4" fails.
      int hi = i + 1 < s.size() ? HexValue(s[i + 1]) : -1;
      int lo = i + 2 < s.size() ? HexValue(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) return errors::Failf("invalid URL escape \"{}\"", s.substr(i, 3));
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::string Values::Get(std::string_view name) const {
  auto it = m_.find(std::string(name));
  if (it == m_.end() || it->second.empty()) return "";
  return it->second.front();
}

std::string Values::Encode() const {
  std::string out;
  for (const auto& [k, vs] : m_) {
    for (const auto& v : vs) {
      // Even an empty name and value write "=", so out is empty only before the first pair.
      if (!out.empty()) out += '&';
      out += QueryEscape(k) + "=" + QueryEscape(v);
    }
  }
  return out;
}

errors::Result<Values> ParseQuery(std::string_view query, Values* partial) {
  Values vals;
  std::optional<errors::Error> first_err;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (part.empty()) continue;
    size_t eq = part.find('=');
    std::string_view k = part.substr(0, eq);
    std::string_view v = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
    // Unescaping comes after the splitting, so "%26" and "%3D" end up as data, not as separators.
    auto uk = QueryUnescape(k);
    auto uv = QueryUnescape(v);
    if (!uk || !uv) {
      // Only the first error is reported, but parsing goes on: "a=1&b=%zz&c=3" fails for b and
      // still leaves a and c in partial.
      if (!first_err) first_err = !uk ? uk.error() : uv.error();
      continue;
    }
    vals.Add(std::move(*uk), std::move(*uv));
  }
  if (first_err) {
    if (partial) *partial = vals;
    return tl::unexpected(*first_err);
  }
  return vals;
}

}  // namespace http::client
