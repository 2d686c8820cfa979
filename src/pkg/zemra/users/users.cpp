/*
 * Manages a device's accounts by sending form-encoded commands to its user-group CGI and reading
 * the text that comes back. Adding an administrator, updating, removing and listing go through
 * CurrentThenLegacy, which accepts a reply only when IsRefusal finds no error line in it, because
 * a request can succeed while its text says the command failed. Listings go on to ParseGetUsers,
 * whose map serves GetUsers and ZemraUsersToDeviceUsers. AddRoot builds its own request instead,
 * since it has to go out without credentials.
 */
#include "pkg/zemra/users/users.h"

#include <re2/re2.h>

#include <algorithm>
#include <chrono>
#include <set>

#include "base/text/text.h"
#include "httpclient/url.h"
#include "pkg/httpnet/httpnet.h"

namespace users {
namespace {

constexpr std::chrono::seconds kTimeout{10};
constexpr char kCurrentPath[] = "tarn-cgi/pwdgrp.cgi";
constexpr char kLegacyPath[] = "tarn-cgi/admin/pwdgrp.cgi";

std::string Esc(const std::string& v) { return http::client::QueryEscape(v); }

// Turns an error line in the body into a failed Status that quotes the whole reply, so the
// device's own wording reaches the caller.
errors::Status parseResponse(const std::string& reply) {
  if (IsRefusal(reply)) return errors::Failf("could not perform user account operation, {}", reply);
  return errors::Ok();
}

// Groups without an entry, such as ptz or digusers, give no role: groupToRole fails for them and
// ZemraUsersToDeviceUsers skips them. The map is a function-local static, whose initialization on
// the first call is thread-safe.
const std::map<std::string, Role>& GroupRoles() {
  static const std::map<std::string, Role> m = {
      {"admin", AdministratorRole}, {"tnadmin", AdministratorRole}, {"operator", OperatorRole},
      {"tnoper", OperatorRole},     {"viewer", ViewerRole},         {"tnviewer", ViewerRole},
  };
  return m;
}

// -1 marks a character that is no hex digit; Unquote has to test for it before casting to
// unsigned.
int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Writes a code point as one to four bytes: the lead byte holds the top bits, each following byte
// six more. U+00E9 becomes 0xC0 | 3 and 0x80 | 0x29, the bytes C3 A9. The range is not checked
// here; Unquote rejects surrogates and values above 0x10FFFF beforehand.
void AppendUTF8(std::string& out, uint32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// A double-quoted string with backslash escapes, the escapes of C (\n, \t, \x41, \u00e9, ...).
errors::Result<std::string> Unquote(std::string_view s) {
  auto invalid = [] { return errors::Fail("invalid syntax"); };
  // The size test comes first: front() on an empty view is undefined, and a lone quote would count
  // as both the opening and the closing one.
  if (s.size() < 2 || s.front() != '"' || s.back() != '"') return invalid();
  s = s.substr(1, s.size() - 2);
  std::string out;
  for (size_t i = 0; i < s.size();) {
    char c = s[i];
    // A bare quote before the end means the string closed early, as in "a"b".
    if (c == '"' || c == '\n') return invalid();
    if (c != '\\') {
      out += c;
      ++i;
      continue;
    }
    // A backslash in last place has nothing to escape, because the quote after it was already
    // stripped as the closing one.
    if (++i >= s.size()) return invalid();
    char e = s[i++];
    switch (e) {
      case 'a':
        out += '\a';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'v':
        out += '\v';
        break;
      case '\\':
        out += '\\';
        break;
      case '"':
        out += '"';
        break;
      case 'x':
      case 'u':
      case 'U': {
        // Exactly 2, 4 or 8 hex digits must follow; further digits are ordinary characters. Eight
        // digits fill 32 bits, so v cannot overflow.
        size_t n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
        if (i + n > s.size()) return invalid();
        uint32_t v = 0;
        for (size_t k = 0; k < n; ++k) {
          int h = Hex(s[i + k]);
          if (h < 0) return invalid();
          v = v * 16 + static_cast<uint32_t>(h);
        }
        i += n;
        if (e == 'x') {
          out += static_cast<char>(v);
        } else {
          if (v > 0x10FFFF || (v >= 0xD800 && v < 0xE000)) return invalid();
          AppendUTF8(out, v);
        }
        break;
      }
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7': {
        // e was the first octal digit, so two more complete the required three: \101 gives
        // (1*8+0)*8+1 = 65, the letter A. Three digits can reach 511, hence the limit of 255
        // below.
        if (i + 2 > s.size()) return invalid();
        uint32_t v = static_cast<uint32_t>(e - '0');
        for (size_t k = 0; k < 2; ++k) {
          char d = s[i + k];
          if (d < '0' || d > '7') return invalid();
          v = v * 8 + static_cast<uint32_t>(d - '0');
        }
        if (v > 255) return invalid();
        i += 2;
        out += static_cast<char>(v);
        break;
      }
      default:
        return invalid();
    }
  }
  return out;
}

}  // namespace

// Goes line by line, since an error may follow other output. The character after the word decides,
// so a listing does not count as a refusal even for a group named error, whose line goes on with
// "=".
bool IsRefusal(std::string_view reply) {
  size_t start = 0;
  // After a final newline start equals size(); substr accepts that and yields an empty line, which
  // matches nothing.
  while (start <= reply.size()) {
    size_t end = reply.find('\n', start);
    std::string_view line = text::TrimSpace(
        reply.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (!line.empty() && line.front() == '#') line = text::TrimSpace(line.substr(1));
    if (line.size() >= 5) {
      std::string head(line.substr(0, 5));
      // The unsigned char parameter keeps bytes above 0x7F from reaching tolower as negative
      // values, which would be undefined.
      std::transform(head.begin(), head.end(), head.begin(),
                     [](unsigned char c) { return std::tolower(c); });
      if (head == "error" && (line.size() == 5 || line[5] == ':' || line[5] == ' ')) return true;
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return false;
}

// The legacy form is tried after a 404 for the current path or after a reply with an error line.
// Other failures, such as 401 or 500, are returned at once.
errors::Result<std::string> Handler::CurrentThenLegacy(std::stop_token ctx,
                                                       const zemra::Device& device,
                                                       const std::string& current_body,
                                                       const std::string& legacy_query,
                                                       bool legacy_post) const {
  // Why the current form failed. Both branches that go on to the legacy request set it, so the
  // dereferences further down are valid.
  std::optional<errors::Error> first;
  auto current = cgiHandler->PostTextRequest(ctx, kTimeout, device, kCurrentPath, current_body);
  if (!current) {
    if (!zemra::IsNoFoundError(current.error())) return tl::unexpected(current.error());
    first = current.error();
  } else if (auto st = parseResponse(*current); st) {
    return std::move(*current);
  } else {
    first = st.error();
  }
  // A form that carries a password goes in the body: URLs end up in logs and proxies.
  auto legacy = legacy_post
                    ? cgiHandler->PostTextRequest(ctx, kTimeout, device, kLegacyPath, legacy_query)
                    : cgiHandler->GetTextRequest(ctx, kTimeout, device,
                                                 std::string(kLegacyPath) + "?" + legacy_query);
  // The legacy request's own error is dropped in favour of the first one. After two 404 replies
  // the caller still gets an error that IsNoFoundError recognizes.
  if (!legacy) return tl::unexpected(*first);
  if (auto st = parseResponse(*legacy); !st) {
    return errors::Failf("failed, Error New {}, Error old: {}", first->Message(),
                         st.error().Message());
  }
  return std::move(*legacy);
}

// Leaves device.Username and device.Password unused and has no legacy try. The path is appended
// directly to device.URL, which must therefore end in "/" as NewDevice ensures.
errors::Status Handler::AddRoot(std::stop_token ctx, const zemra::Device& device,
                                const std::string& password) const {
  http::client::Request req;
  req.url = device.URL + kCurrentPath + "?action=add&user=root&pwd=" + Esc(password) +
            "&grp=root&sgrp=admin:operator:viewer:ptz";
  req.stop = ctx;
  // Parsing serves only as a check: a malformed device URL gets its own message before anything is
  // sent.
  if (auto u = http::client::ParseURL(req.url); !u) {
    return errors::Failf("[AddRoot] error while forming http request. This should not occur: {}",
                         u.error().Message());
  }
  auto resp = httpnet::NoProxyShortKeepAliveClientWithHTTPS(kTimeout)->Do(req);
  if (!resp)
    return errors::Failf("[AddRoot] error while performing http request: {}",
                         resp.error().Message());
  // The body is examined before the status, so a refusal explained in text is reported with that
  // text whatever the status code.
  if (auto st = parseResponse(resp->body); !st) return st;
  // A device that asks for credentials (it has a root password already) has not set it.
  if (resp->status_code != 200) {
    return errors::Failf("[AddRoot] unexpected reply {}: {}", text::Quote(resp->status),
                         text::Quote(resp->body));
  }
  return errors::Ok();
}

// The user name and password are escaped once, here, and shared by both forms. "p&ss word" becomes
// "p%26ss+word"; left as it is, the & would end the pwd field and start another.
errors::Status Handler::AddAdmin(std::stop_token ctx, const zemra::Device& device,
                                 const std::string& username, const std::string& password) const {
  const std::string u = Esc(username), p = Esc(password);
  auto r =
      CurrentThenLegacy(ctx, device,
                        "action=add&user=" + u + "&pwd=" + p +
                            "&grp=users&sgrp=viewer:operator:admin:ptz&comment=DeviceController",
                        "action=add&user=" + u + "&pwd=" + p +
                            "&grp=tnuser&sgrp=tnadmin:tnoper:tnview&comment=DeviceController",
                        true);
  if (!r) return tl::unexpected(r.error());
  return errors::Ok();
}

// The current form sends just the new password, while the legacy form also names the same groups
// as AddAdmin does.
errors::Status Handler::Update(std::stop_token ctx, const zemra::Device& device,
                               const std::string& username, const std::string& password) const {
  const std::string u = Esc(username), p = Esc(password);
  auto r = CurrentThenLegacy(
      ctx, device, "action=update&user=" + u + "&pwd=" + p,
      "action=update&user=" + u + "&pwd=" + p + "&grp=tnuser&sgrp=tnadmin:tnoper:tnview", true);
  if (!r) return tl::unexpected(r.error());
  return errors::Ok();
}

// Both forms have the same text. The legacy one may travel as a GET query since it carries no
// password.
errors::Status Handler::Delete(std::stop_token ctx, const zemra::Device& device,
                               const std::string& username) const {
  const std::string u = Esc(username);
  auto r =
      CurrentThenLegacy(ctx, device, "action=remove&user=" + u, "action=remove&user=" + u, false);
  if (!r) return tl::unexpected(r.error());
  return errors::Ok();
}

// A reply that is accepted but cannot be parsed is an error here; it does not lead to a legacy
// try.
errors::Result<GroupsToUsers> Handler::GetUsersPerGroup(std::stop_token ctx,
                                                        const zemra::Device& device) const {
  auto r = CurrentThenLegacy(ctx, device, "action=get", "action=get", false);
  if (!r) return tl::unexpected(r.error());
  return ParseGetUsers(*r);
}

// The set drops the duplicates that arise when a user is in several groups, and leaves the names
// sorted.
errors::Result<std::vector<std::string>> Handler::GetUsers(std::stop_token ctx,
                                                           const zemra::Device& device) const {
  auto groups = GetUsersPerGroup(ctx, device);
  if (!groups) return tl::unexpected(groups.error());
  std::set<std::string> names;
  for (const auto& [g, us] : *groups) names.insert(us.begin(), us.end());
  return std::vector<std::string>(names.begin(), names.end());
}

// Fetches the whole listing on each call. A failed fetch is an error and not false, so test the
// Result first and then its value: a Result that holds false still converts to true.
errors::Result<bool> Handler::DoesDeviceHaveUser(std::stop_token ctx, const std::string& username,
                                                 const zemra::Device& device) const {
  auto all = GetUsers(ctx, device);
  if (!all) return tl::unexpected(all.error());
  return std::find(all->begin(), all->end(), username) != all->end();
}

// Fails as a whole on the first bad line instead of returning part of a listing. Empty text and
// blank lines between groups fail too, as they do not match the pattern.
errors::Result<GroupsToUsers> ParseGetUsers(const std::string& text) {
  static const RE2 kLine(R"(^[^\s="]+=")");
  GroupsToUsers out;
  // Trimming the whole text first removes the final newline, which would otherwise leave an empty
  // last line and fail the parse.
  std::string_view all = text::TrimSpace(text);
  size_t start = 0;
  while (true) {
    size_t end = all.find('\n', start);
    std::string_view line = text::TrimSpace(
        all.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (!RE2::PartialMatch(line, kLine)) {
      return errors::Failf(
          "failed to parse get users response from Zemra device: expected group name followed by "
          "=\" in '{}'",
          line);
    }
    // The pattern allows no "=" in the name, so the first one found is the separator, and any
    // later one belongs to the quoted value.
    size_t eq = line.find('=');
    auto value = Unquote(line.substr(eq + 1));
    if (!value) return tl::unexpected(value.error());
    std::vector<std::string> us;
    // Splitting an empty value would give one user with an empty name, so it is skipped. In
    // "root,svc" the comma is at 4, giving root and then svc from 5. Empty pieces are kept: "a,,b"
    // gives three names.
    if (!value->empty()) {
      size_t s = 0;
      while (true) {
        size_t c = value->find(',', s);
        us.push_back(value->substr(s, c == std::string::npos ? std::string::npos : c - s));
        if (c == std::string::npos) break;
        s = c + 1;
      }
    }
    // Assignment makes a repeated group keep its last line.
    out[std::string(line.substr(0, eq))] = std::move(us);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

errors::Result<Role> groupToRole(const std::string& group) {
  auto it = GroupRoles().find(group);
  if (it == GroupRoles().end()) return errors::Failf("group: {} has no role match", group);
  return it->second;
}

// Without a digusers group the result is empty, whatever the other groups list. A digest user
// whose groups all lack a role is left out as well. The result is sorted by name, the order of the
// map.
std::vector<User> ZemraUsersToDeviceUsers(const GroupsToUsers& groups) {
  auto dig = groups.find("digusers");
  if (dig == groups.end()) return {};
  std::set<std::string> digest_users(dig->second.begin(), dig->second.end());
  std::map<std::string, Role> best;
  for (const auto& [g, us] : groups) {
    if (us.empty()) continue;
    auto role = groupToRole(g);
    if (!role) continue;
    for (const auto& u : us) {
      if (!digest_users.count(u)) continue;
      auto it = best.find(u);
      // Only a strictly higher level replaces the stored role, so group order does not matter: 10
      // then 30 and 30 then 10 both end at 30.
      if (it == best.end() || it->second.Level < role->Level) best[u] = *role;
    }
  }
  std::vector<User> out;
  for (auto& [u, r] : best) out.push_back(User{u, r});
  return out;
}

}  // namespace users
