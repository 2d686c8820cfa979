// Feeds arbitrary text to the Digest challenge parser, as one parameter list and as the
// WWW-Authenticate values of a 401 answer (one per line), and checks that the answer built
// from a challenge that was read carries the challenge's values back unchanged.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "httpclient/auth.h"
#include "pkg/httpnet/digest.h"

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)http::client::ParseAuthParams(text);

  http::client::Response resp;
  resp.status_code = 401;
  for (std::string_view rest = text; !rest.empty();) {
    const size_t nl = rest.find('\n');
    resp.header.Add("WWW-Authenticate", std::string(rest.substr(0, nl)));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }
  auto challenge = httpnet::GetResponseDigestComponents(resp);
  if (!challenge) return 0;
  Check(challenge->count("nonce") == 1 && challenge->count("realm") == 1);

  httpnet::DigestComponents c = *challenge;
  http::client::Request req;
  req.method = "GET";
  req.url = "http://127.0.0.1:8080/tarn-cgi/param.cgi?action=list";
  httpnet::AddRequestDigestComponents(c, req, "us\"er", "pass\\word");
  const std::string header = httpnet::BuildAuthHeaderDigest(c);
  Check(header.rfind("Digest ", 0) == 0);
  auto answer = http::client::ParseAuthParams(std::string_view(header).substr(6));
  Check(answer.has_value());
  for (const char* key : {"realm", "nonce", "qop", "opaque"}) {
    auto want = challenge->find(key);
    auto got = answer->find(key);
    Check((want == challenge->end()) == (got == answer->end()));
    if (want != challenge->end()) Check(got->second == want->second);
  }
  Check(answer->at("username") == "us\"er");
  Check(answer->at("uri") == "/tarn-cgi/param.cgi?action=list");
  Check(answer->at("response").size() == 32);
  return 0;
}
