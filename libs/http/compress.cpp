/*
 * Compresses response bodies with zlib as they leave a handler chain. Compress builds a middleware
 * that runs the next handler first, then checks the answer's media type and the request's
 * Accept-Encoding before calling CompressBody. When compression fails, the plain answer goes out.
 * The captured level and type list are only read.
 */
#include "http/compress.h"

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace http {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool TypeListed(const std::vector<std::string>& types, const std::string& content_type) {
  // Without a ';' find gives npos and substr keeps the whole value.
  std::string media = Lower(Trim(std::string_view(content_type).substr(0, content_type.find(';'))));
  if (media.empty()) return false;
  for (const auto& t : types) {
    std::string want = Lower(t);
    if (want == media) return true;
    if (want.size() > 2 && want.ends_with("/*") &&
        media.starts_with(want.substr(0, want.size() - 1)))
      return true;
  }
  return false;
}

// Whether the Accept-Encoding values admit the encoding (by name or "*"), q=0 refusing.
bool Accepts(const Request& req, std::string_view encoding) {
  // An entry naming the encoding outweighs "*" wherever it stands: "gzip;q=0, *" refuses gzip yet
  // admits deflate.
  bool star = false, named = false, refused = false;
  for (const auto& token : req.headers.Tokens("Accept-Encoding")) {
    std::string_view t = token;
    std::string name = Lower(Trim(t.substr(0, t.find(';'))));
    bool zero = false;
    if (auto q = t.find(";"); q != std::string_view::npos) {
      std::string params = Lower(t.substr(q + 1));
      // "q=0.000" also parses to zero; so does a "q=" without a number, which therefore refuses.
      if (auto p = params.find("q="); p != std::string::npos)
        zero = std::strtod(params.c_str() + p + 2, nullptr) == 0;
    }
    if (name == encoding) {
      named = true;
      refused = zero;
    } else if (name == "*" && !zero) {
      star = true;
    }
  }
  return named ? !refused : star;
}

}  // namespace

errors::Result<std::string> CompressBody(std::string_view body, const std::string& encoding,
                                         int level) {
  z_stream z{};
  // In zlib 15 is the largest window, and adding 16 selects the gzip wrapper instead of the zlib
  // one. Any name other than "gzip" gets the zlib format.
  const int window = encoding == "gzip" ? 15 + 16 : 15;
  if (deflateInit2(&z, level, Z_DEFLATED, window, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return errors::Fail("compression could not start");
  }
  // deflateBound gives room for the worst case, so one deflate call with Z_FINISH can complete the
  // stream.
  std::string out(deflateBound(&z, static_cast<uLong>(body.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
  z.avail_in = static_cast<uInt>(body.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);
  // Cuts the buffer from the bound down to the bytes written.
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return errors::Fail("compression failed");
  return out;
}

Middleware Compress(int level, std::vector<std::string> content_types) {
  return [level, types = std::move(content_types)](Handler next) -> Handler {
    return [level, types, next = std::move(next)](Request& req) {
      Response res = next(req);
      if (res.websocket || res.body.empty() || req.method == "HEAD" || res.status == 204 ||
          res.status == 304 || res.headers.Has("Content-Encoding") ||
          !TypeListed(types, res.headers.Get("Content-Type"))) {
        return res;
      }
      // The order is the preference; apart from zero, q values do not rank, so "gzip;q=0.1,
      // deflate" still gets gzip.
      for (const char* encoding : {"gzip", "deflate"}) {
        if (!Accepts(req, encoding)) continue;
        auto body = CompressBody(res.body, encoding, level);
        if (!body) return res;  // the plain answer is still right
        res.body = std::move(*body);
        res.headers.Set("Content-Encoding", encoding);
        res.headers.Add("Vary", "Accept-Encoding");
        // A length set by the handler counts the uncompressed body and would now be wrong.
        res.headers.Del("Content-Length");
        break;
      }
      return res;
    };
  };
}

}  // namespace http
