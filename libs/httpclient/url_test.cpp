/*
 * Pins the URL helpers by example: ParseURL splits an address into the parts a request needs, and
 * Values with ParseQuery turn form fields into text and back.
 */
#include "httpclient/url.h"

#include <gtest/gtest.h>

namespace http::client {
namespace {

TEST(URLTest, Parse) {
  auto u = ParseURL("https://10.0.0.1:8443/tarn-cgi/x.cgi?a=b");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->host, "10.0.0.1:8443");
  EXPECT_EQ(u->hostname, "10.0.0.1");
  EXPECT_EQ(u->RequestURI(), "/tarn-cgi/x.cgi?a=b");
  auto bare = ParseURL("http://[::1]");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->host, "[::1]");
  EXPECT_EQ(bare->RequestURI(), "/");
  for (const char* bad : {"http://[::1", "not a url", "/relative"}) {
    auto r = ParseURL(bad);
    ASSERT_FALSE(r) << bad;
    // rfind from position 0 can match only at the front, so this is a prefix test and leaves the
    // reason after it free.
    EXPECT_EQ(r.error().Message().rfind(std::string("parse \"") + bad + "\": ", 0), 0u)
        << r.error().Message();
  }
}

TEST(URLTest, FormEncoding) {
  EXPECT_EQ(QueryEscape("a b&c=d/é~"), "a+b%26c%3Dd%2F%C3%A9~");
  Values v;
  v.Set("pwd", "p&ss word");
  v.Set("action", "add");
  v.Set("User", "x");
  // Keys come out in byte order, not in the order they were set: 'U' (0x55) sorts before 'a'
  // (0x61).
  EXPECT_EQ(v.Encode(), "User=x&action=add&pwd=p%26ss+word");
  auto back = ParseQuery(v.Encode());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Get("pwd"), "p&ss word");
  EXPECT_FALSE(ParseQuery("a=%zz"));
  EXPECT_FALSE(QueryUnescape("%4"));
}

}  // namespace
}  // namespace http::client
