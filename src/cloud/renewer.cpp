/*
 * Carries a cloud certificate from request to use. Round chooses between creation and the expiry
 * check; both paths make a signing request from the stored cloud key, post it as JSON and meet in
 * acceptReply. That sorts out transport errors and status codes and hands the body to
 * acceptAnswer, which verifies the certificate, stores it and has the publisher renew its client,
 * in that order. Failures travel upwards as errors and are logged in Round or checkAndRenew.
 */
#include "cloud/renewer.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/base64/base64.h"
#include "base/log/log.h"
#include "pkg/certificates/certificates.h"

namespace cloud {

namespace {

// Any other code, 201 included, counts as a refusal. A 204 passes here, but as the reply to a
// certificate request its empty body then fails to parse as JSON.
bool Success(int status) { return status == 200 || status == 202 || status == 204; }

errors::Result<std::string> RequestBody(const std::string& csrPEM) {
  try {
    return nlohmann::json{{"csr", base64::Encode(csrPEM)}}.dump();
  } catch (const std::exception& e) {
    return errors::Failf("could not get a json encoded CSR, err: {}", e.what());
  }
}

PublishData JSONRequest(const std::string& url, std::string body, bool digest) {
  PublishData d{.URL = url, .HTTPRequestMethod = "POST", .ContentType = "application/json"};
  // The digest has to be taken before the body is moved into d.Data on the next line.
  if (digest) d.Digest = BodyDigest(body);
  d.Data = std::move(body);
  return d;
}

// "2026-12-27 09:30:00" in UTC.
std::string ExpiryText(const timeutil::Time& t) {
  auto f = t.UTC().Fields();
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", f.year, f.month, f.day, f.hour,
                     f.minute, f.second);
}

}  // namespace

// Example: 31 December 2026, 10:05 gives the first of the target month, 1 February 2027, then 30
// days more, 3 March 2027, and the time 10:05 is put back.
std::chrono::system_clock::time_point AddTwoMonths(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto day = floor<days>(t);
  year_month_day ymd{day};
  // Counting months from day 1 keeps the date valid; adding them to the 31st could name a day that
  // does not exist.
  auto target = ymd.year() / ymd.month() / 1d + months{2};
  auto moved = sys_days(target) + (ymd.day() - 1d);  // rolls over past the month's end
  return moved + (t - day);
}

// The publisher is held by reference and must outlive the renewer; the store is shared.
Renewer::Renewer(Publisher& publisher, std::shared_ptr<CloudCertStore> store,
                 RenewerOptions options)
    : publisher_(publisher), store_(std::move(store)), options_(std::move(options)) {}

// options_.now replaces the system clock when it is set.
std::chrono::system_clock::time_point Renewer::now() const {
  return options_.now ? options_.now() : std::chrono::system_clock::now();
}

// One loop for both phases: a certificate removed later (a re-provisioning that dropped it)
// sends the site back to daily creation attempts instead of failing every expiry check.
utils::Scheduler::Next Renewer::Round(std::stop_token stop) {
  if (stop.stop_requested()) return std::nullopt;
  if (!store_->CheckIfCloudCertExists()) {
    if (auto st = createCloudCert(); !st) {
      logging::Warnf("could not create cloud cert due to: {}", st.error());
    }
  } else {
    (void)checkAndRenew();
  }
  // Checked again because the round may have spent a long time on requests; a stop in that time
  // ends the timer at once.
  if (stop.stop_requested()) return std::nullopt;
  // The wait is the same after a failure, so a failed attempt is repeated one interval later.
  return options_.interval;
}

bool Renewer::checkAndRenew() {
  auto info = store_->GetProvisioningInfo();
  errors::Result<certificates::Certificate> cert =
      info ? certificates::ParseCertificate(info->cloudCertPEM)
           : errors::Result<certificates::Certificate>(tl::unexpected(info.error()));
  if (!cert) {
    logging::Warnf("could not get the cloud cert expiration date: {}", cert.error());
    return false;
  }
  // A certificate expiring exactly two months from now is left alone. With now at 15 January, one
  // that ends on 14 March is renewed and one that ends on 15 March is not. An expired one also
  // goes on to renewal.
  if (cert->NotAfter.ToSys() >= AddTwoMonths(now())) return false;
  // Logged before the attempt, so the metric appears in each round in which renewal is due,
  // whether or not it succeeds.
  logging::Metric({{"Cloud_Certificate_Expires", ExpiryText(cert->NotAfter)}});
  if (auto st = renewAndStoreCloudCert(); !st) {
    logging::Warnf("could not renew cloud certificate due to, {}", st.error());
    return false;
  }
  return true;
}

errors::Status Renewer::createCloudCert() {
  auto key = store_->ReadCloudKeyFromDB();
  if (!key) return errors::Wrap(key.error(), "could not read private key from db due to");
  // The identity comes from the publisher's configuration here, while a renewal takes it from the
  // provisioning info.
  auto csr = store_->GenerateCloudCSR(publisher_.OrgID(), publisher_.SiteID(), *key);
  if (!csr) return errors::Wrap(csr.error(), "could not generate cloud CSR");
  auto body = RequestBody(*csr);
  if (!body) return tl::unexpected(body.error());
  // Goes over plain TLS with the site's token, since there is no client certificate to
  // authenticate with yet.
  auto resp = publisher_.TLS().PublishSignedRequestAndReturnBody(
      JSONRequest(options_.issueURL, std::move(*body), true), options_.maxAnswerBytes);
  return acceptReply(resp, *key, "could not get cloud cert");
}

errors::Status Renewer::acceptReply(const errors::Result<http::client::Response>& resp,
                                    const std::string& keyPEM, const char* refused) {
  if (!resp) {
    // An empty response has status code 0, which acceptAnswer reports as an answer over the cap.
    if (resp.error().Is(http::client::ErrResponseTooLarge)) return acceptAnswer({}, keyPEM);
    return errors::Wrap(resp.error(), "could not get a signed certificate, err");
  }
  if (!Success(resp->status_code)) {
    return errors::Failf("{}, status code : {} returned", refused, resp->status_code);
  }
  return acceptAnswer(*resp, keyPEM);
}

errors::Status Renewer::renewAndStoreCloudCert() {
  auto key = store_->ReadCloudKeyFromDB();
  if (!key) return tl::unexpected(key.error());
  // Gathers the steps so that their failures get one common prefix below; a failure to read the
  // key returns earlier, without it.
  auto renew = [&]() -> errors::Status {
    auto info = store_->GetProvisioningInfo();
    if (!info) return errors::Wrap(info.error(), "could not generate a cloud CSR due to");
    auto csr = store_->GenerateCloudCSR(info->orgID, info->siteID, *key);
    if (!csr) return errors::Wrap(csr.error(), "could not generate a cloud CSR due to");
    auto body = RequestBody(*csr);
    if (!body) return tl::unexpected(body.error());
    // Authenticates with the certificate now in use, so the publisher must already have a
    // mutual-TLS client.
    auto resp = publisher_.MTLS().PublishAndReturnBody(
        JSONRequest(options_.renewURL, std::move(*body), true), options_.maxAnswerBytes);
    return acceptReply(resp, *key, "could not renew cloud cert");
  };
  if (auto st = renew(); !st)
    return errors::Wrap(st.error(), "could not renew the cloud cert due to");
  return {};
}

// resp.status_code 0: the answer was longer than the cap, which no certificate answer is.
errors::Status Renewer::acceptAnswer(const http::client::Response& resp,
                                     const std::string& keyPEM) {
  std::string pem;
  if (resp.status_code == 0) {
    return errors::Failf("could not parse the response, err: answer longer than {} bytes",
                         options_.maxAnswerBytes);
  }
  try {
    auto j = nlohmann::json::parse(resp.body);
    // Matches "pem", "Pem" or "PEM"; a key without a string value is skipped. If no key matches,
    // pem stays empty and goes to verification like that. A filled JSON array throws at key() and
    // is reported as a parse failure.
    for (auto it = j.begin(); it != j.end(); ++it) {
      std::string k = it.key();
      for (auto& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (k == "pem" && it->is_string()) pem = it->get<std::string>();
    }
  } catch (const std::exception& e) {
    return errors::Failf("could not parse the response, err: {}", e.what());
  }
  if (auto st = verifyCloudCert(pem, keyPEM); !st) return st;
  // Storing comes before the renewal because the publisher fetches the certificate anew through
  // its callback; the other way round it could load the old one. If the renewal fails, the new
  // certificate is already stored.
  if (auto st = store_->WriteCloudCertToDB(pem); !st) {
    return errors::Wrap(st.error(), "could not store the cloud certificate");
  }
  return publisher_.RenewMTLSPublisher();
}

errors::Status Renewer::verifyCloudCert(const std::string& certPEM, const std::string& keyPEM) {
  auto cert = certificates::ParseCertificate(certPEM);
  if (!cert) return tl::unexpected(cert.error());
  // Only the first organisation entry is compared, and a certificate without one counts as having
  // an empty name.
  std::string org = cert->Subject.Organization.empty() ? "" : cert->Subject.Organization.front();
  if (org != publisher_.OrgID()) {
    return errors::Failf("wrong organisation id in cloud certificate, was: {}, exp: {}", org,
                         publisher_.OrgID());
  }
  if (cert->Subject.CommonName != publisher_.SiteID()) {
    return errors::Failf("wrong site id in cloud certificate, was: {}, exp: {}",
                         cert->Subject.CommonName, publisher_.SiteID());
  }
  auto key = certificates::ParsePrivateKeyRSA(keyPEM);
  // Pairs the certificate with the cloud key and fails if they do not belong together.
  auto tlsCert = key ? certificates::TLSCertificateRSA(*cert, *key)
                     : errors::Result<certificates::TLSCertificate>(tl::unexpected(key.error()));
  if (!tlsCert) return errors::Fail("failed to create cloud TLS cert");
  // The heartbeat uses a publisher of its own, so the client in service is unaffected if the new
  // certificate is refused.
  auto proving = publisher_.newMTLSPublisher({tlsCert->CertPEM, tlsCert->KeyPEM});
  auto resp = proving->MTLS().PublishCachedJWTAndReturnBody({.URL = options_.heartbeatURL,
                                                             .HTTPRequestMethod = "POST",
                                                             .ContentType = "application/json"},
                                                            kDropBody);
  if (!resp) return tl::unexpected(resp.error());
  if (!Success(resp->status_code)) {
    return errors::Failf("could not communicate with the new cloud cert, status: {}",
                         resp->status_code);
  }
  return {};
}

}  // namespace cloud
