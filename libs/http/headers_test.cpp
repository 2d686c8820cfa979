/*
 * Tests list-valued header fields and the WebSocket checks made on them. The first table drives
 * Headers::Tokens and RequestedSubprotocols with the same values and expects equal lists. The
 * other two vary one part of an upgrade request while the rest stays valid, so that part alone
 * decides the result.
 */
#include "http/headers.h"

#include <gtest/gtest.h>

#include "http/message.h"
#include "http/websocket.h"

namespace http {
namespace {

TEST(HeadersTokens, SplitsTrimsAndSkipsEmptyTokensOfEveryValue) {
  struct Case {
    std::vector<std::string> values;
    std::vector<std::string> want;
  } cases[] = {
      {{}, {}},
      {{""}, {}},
      {{"Upgrade"}, {"Upgrade"}},
      {{"keep-alive, Upgrade"}, {"keep-alive", "Upgrade"}},
      {{" \ta ,\tb\t, , ,c "}, {"a", "b", "c"}},
      {{",,a,,"}, {"a"}},
      {{"a b, c"}, {"a b", "c"}},  // only the ends are trimmed
      {{"x", "y, z", ""}, {"x", "y", "z"}},
  };
  for (const auto& c : cases) {
    Headers h;
    // An unrelated field whose value must not turn up among the tokens.
    h.Add("Other", "ignored");
    // Added in lower case and looked up in mixed case, so the match must ignore case; each value
    // becomes a field of its own.
    for (const auto& v : c.values) h.Add("sec-websocket-protocol", v);
    EXPECT_EQ(h.Tokens("Sec-WebSocket-Protocol"), c.want) << ::testing::PrintToString(c.values);

    Request req;
    req.headers = h;
    EXPECT_EQ(RequestedSubprotocols(req), c.want);
  }
}

TEST(HeadersTokens, ConnectionUpgradeIsFoundInAnyValueAndCase) {
  struct Case {
    std::vector<std::string> connection;
    bool want;
  } cases[] = {
      {{"Upgrade"}, true},
      {{"keep-alive, UPGRADE"}, true},
      {{"keep-alive", " upgrade\t"}, true},
      {{"keep-alive"}, false},
      {{"upgrade-please"}, false},
      {{}, false},
  };
  for (const auto& c : cases) {
    Request req;
    req.method = "GET";
    req.headers.Set("Upgrade", "websocket");
    for (const auto& v : c.connection) req.headers.Add("Connection", v);
    // The token must match as a whole: "upgrade-please" contains the word but does not count.
    EXPECT_EQ(req.IsWebSocketUpgrade(), c.want) << ::testing::PrintToString(c.connection);
  }
}

// The table expects the first Upgrade value to decide, compared with its case: "websocket" before
// "h2c" passes, the reverse order and "WebSocket" do not. Connection tokens, by contrast, match in
// any case.
TEST(HeadersTokens, UpgradeMustBeExactlyWebsocketOnAGet) {
  struct Case {
    std::string method;
    std::vector<std::string> upgrade;
    bool want;
  } cases[] = {
      {"GET", {"websocket"}, true},
      {"GET", {"websocket", "h2c"}, true},
      {"GET", {"WebSocket"}, false},
      {"GET", {"h2c", "websocket"}, false},
      {"GET", {}, false},
      {"POST", {"websocket"}, false},
  };
  for (const auto& c : cases) {
    Request req;
    req.method = c.method;
    req.headers.Set("Connection", "Upgrade");
    for (const auto& v : c.upgrade) req.headers.Add("Upgrade", v);
    EXPECT_EQ(req.IsWebSocketUpgrade(), c.want)
        << c.method << " " << ::testing::PrintToString(c.upgrade);
  }
}

}  // namespace
}  // namespace http
