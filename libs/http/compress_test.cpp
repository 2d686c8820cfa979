/*
 * Tests the compression middleware by wrapping small handlers and looking at the body and headers
 * that come out. A table pairs type lists, content types and Accept-Encoding values with the
 * expected encoding, and compressed bodies are inflated again to prove that they round-trip. A
 * second test covers answers that must pass unchanged.
 */
#include "http/compress.h"

#include <gtest/gtest.h>
#include <zlib.h>

namespace http {
namespace {

std::string Inflate(const std::string& data, bool gzip) {
  z_stream z{};
  inflateInit2(&z, gzip ? 15 + 16 : 15);
  // 65536 bytes hold the 4000-byte test body with room to spare; inflate gets a single call and
  // cannot ask for more.
  std::string out(1 << 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = inflate(&z, Z_FINISH);
  out.resize(z.total_out);
  inflateEnd(&z);
  // An incomplete or damaged stream yields a marker that cannot equal the expected body, so the
  // comparison fails visibly.
  return rc == Z_STREAM_END ? out : "<corrupt>";
}

TEST(Compress, ByContentTypeAndAcceptEncoding) {
  // One repeated character compresses well, which the check for a smaller body relies on.
  const std::string body(4000, 'x');
  struct Case {
    std::vector<std::string> types;
    std::string content_type, accept, want_encoding;
  } cases[] = {
      {{"application/json"}, "application/json; charset=utf-8", "gzip, deflate", "gzip"},
      {{"application/json"}, "Application/JSON", "deflate", "deflate"},
      {{"text/*"}, "text/html", "br, gzip;q=0.5", "gzip"},
      {{"application/json"}, "application/json", "gzip;q=0, deflate", "deflate"},
      {{"application/json"}, "application/json", "gzip;q=0", ""},
      {{"application/json"}, "application/json", "*", "gzip"},
      {{"application/json"}, "application/json", "", ""},
      {{"application/json"}, "text/html", "gzip", ""},
      // The API server's setting: the list holds only "gzip", a type no answer carries.
      {{"gzip"}, "application/json", "gzip, deflate", ""},
  };
  for (const auto& c : cases) {
    // The handler captures the case and the body by reference, which holds because it is called
    // within the same iteration.
    auto h = Compress(5, c.types)([&](Request&) {
      Response r;
      r.headers.Set("Content-Type", c.content_type);
      r.body = body;
      return r;
    });
    Request req;
    req.method = "POST";
    // An empty accept stands for a request without the header, which must get the plain body.
    if (!c.accept.empty()) req.headers.Set("Accept-Encoding", c.accept);
    Response res = h(req);
    EXPECT_EQ(res.headers.Get("Content-Encoding"), c.want_encoding)
        << c.content_type << " / " << c.accept;
    if (c.want_encoding.empty()) {
      EXPECT_EQ(res.body, body);
      // Vary comes only with a compressed answer, even where the type was listed and the encoding
      // refused.
      EXPECT_FALSE(res.headers.Has("Vary"));
    } else {
      EXPECT_LT(res.body.size(), body.size());
      EXPECT_EQ(Inflate(res.body, c.want_encoding == "gzip"), body);
      EXPECT_EQ(res.headers.Get("Vary"), "Accept-Encoding");
    }
  }
}

TEST(Compress, AlreadyEncodedAndEmptyAnswersPass) {
  // Both answers carry a listed type and the request accepts gzip, so only the existing encoding
  // or the empty body can stop compression.
  auto h = Compress(5, {"application/json"})([](Request& req) {
    Response r;
    r.headers.Set("Content-Type", "application/json");
    if (req.path == "/encoded") {
      r.headers.Set("Content-Encoding", "br");
      r.body = "already";
    }
    return r;
  });
  Request req;
  req.headers.Set("Accept-Encoding", "gzip");
  req.path = "/encoded";
  EXPECT_EQ(h(req).body, "already");
  req.path = "/empty";
  auto res = h(req);
  // Even an empty gzip stream has a header and trailer, so a body of "" shows that compression was
  // skipped.
  EXPECT_EQ(res.body, "");
  EXPECT_FALSE(res.headers.Has("Content-Encoding"));
}

}  // namespace
}  // namespace http
