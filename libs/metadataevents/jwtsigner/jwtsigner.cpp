/*
 * Builds a compact JWS in one pass: check the ids, match the configured algorithm name, check the
 * key, then hand header and payload text to jws::Compact. Failures come back as errors in that
 * order, and nothing is stored between calls.
 */
#include "metadataevents/jwtsigner/jwtsigner.h"

#include "fmt/format.h"

namespace metadataevents::jwtsigner {

JwtSigner::JwtSigner(std::shared_ptr<const jws::RSAKey> privKey, std::string algorithm, Clock now)
    : privKey_(std::move(privKey)), algorithm_(std::move(algorithm)), now_(std::move(now)) {}

errors::Result<std::string> JwtSigner::GenerateSignedToken(const std::string& siteID,
                                                           const std::string& orgID) {
  if (siteID.empty()) return errors::Fail("siteID was empty");
  if (orgID.empty()) return errors::Fail("orgID was empty");
  std::optional<jws::Algorithm> alg;
  // Comparing names here, not in the constructor, lets an unknown name such as "HS256" construct
  // normally and then fail at each call.
  for (auto a : {jws::Algorithm::kRS256, jws::Algorithm::kRS512, jws::Algorithm::kPS256,
                 jws::Algorithm::kPS512}) {
    if (jws::Name(a) == algorithm_) alg = a;
  }
  if (!alg)
    return errors::Failf("token is unverifiable: signing method {} is unavailable", algorithm_);
  if (!privKey_) return errors::Fail("key is invalid");
  // Cut down to the whole second: 12:00:00.999 expires at 12:05:00.
  const auto exp = std::chrono::floor<std::chrono::seconds>(now_().time_since_epoch()) +
                   std::chrono::seconds(300);
  // Members in the order the cloud's own tools write them (sorted).
  const std::string header =
      fmt::format(R"({{"alg":{},"kid":{},"typ":"JWT"}})", jws::JSONString(algorithm_),
                  jws::JSONString(fmt::format("{}_{}", orgID, siteID)));
  // No quotes surround the number, so exp is a JSON integer; in the header, JSONString supplies
  // the quotes itself.
  const std::string payload = fmt::format(R"({{"exp":{}}})", exp.count());
  return jws::Compact(*alg, *privKey_, header, payload);
}

}  // namespace metadataevents::jwtsigner
