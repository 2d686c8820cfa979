/*
 * Brings up the TLS server that offers the provisioning API behind an access code.
 * StartPreProvisioningServer takes its routes from the Handler and its certificate from
 * GetServerTLSConfig, which reuses the identity in the database or makes a new one. The access
 * code comes in as a parameter, so LoadOrCreateAccessCode has to run earlier when the code is kept
 * in the file.
 */
#include "provisioning/preprovisioning.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

#include "api/middleware/middleware.h"
#include "api/server/server.h"
#include "base/log/log.h"
#include "database/sql/bucket.h"
#include "http/cors.h"
#include "provisioning/crypto.h"
#include "restart/restart.h"

namespace provisioning {

http::TLSConfig GetServerTLSConfig(sql::DB& db) {
  crypto::SelfSigned id;
  bool have = false;
  {
    // The inner block ends this read before the write transaction further down begins.
    auto tx = db.MustBegin(false);
    nlohmann::json j;
    if (tx.GetJSONValue(kKeyPreProvisioningTLS, j) && j.is_object() && j.contains("cert") &&
        j.contains("key")) {
      id.cert_pem = j["cert"].get<std::string>();
      id.key_pem = j["key"].get<std::string>();
      auto facts = crypto::ParseCertificate(id.cert_pem);
      // Reuse needs a certificate that parses, a key that matches it and more than 24 hours left:
      // with 25 hours it is kept, with 23 it is replaced. The facts test comes first because
      // not_after is read through it.
      have = facts && crypto::CheckKeyPair(id.cert_pem, id.key_pem) &&
             facts->not_after > std::chrono::system_clock::now() + std::chrono::hours(24);
    }
  }
  if (!have) {
    auto made = crypto::CreateSelfSignedTLS();
    if (!made) logging::Panicf("could not generate private key for provisioning");
    id = *made;
    auto tx = db.MustBegin(true);
    nlohmann::json j = {{"cert", id.cert_pem}, {"key", id.key_pem}};
    // A failed write is not fatal, since the identity in memory still serves this run. Commit is
    // skipped when SetJSONValue fails.
    if (auto s = tx.SetJSONValue(kKeyPreProvisioningTLS, j); !s || !tx.Commit()) {
      logging::Warnf(
          "could not keep the provisioning TLS certificate: it changes at the next start");
    }
  }
  if (auto fp = crypto::Fingerprint(id.cert_pem)) {
    logging::Infof("provisioning TLS certificate SHA-256 fingerprint: {}", *fp);
  }
  http::TLSConfig cfg;
  cfg.certificate_pem = id.cert_pem;
  cfg.private_key_pem = id.key_pem;
  return cfg;
}

namespace {

// Four decimal digits, with surrounding white space (an editor's line end) allowed.
std::optional<std::string> AccessCode(std::string text) {
  // std::isspace is undefined for negative char values, hence unsigned char.
  auto space = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!text.empty() && space(static_cast<unsigned char>(text.back()))) text.pop_back();
  std::size_t lead = 0;
  while (lead < text.size() && space(static_cast<unsigned char>(text[lead]))) ++lead;
  text.erase(0, lead);
  // By now " 0427\r\n" is trimmed to "0427" and passes; "12 34" still has five characters and
  // fails, as does blank text.
  if (text.size() != 4 || text.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  return text;
}

}  // namespace

errors::Result<std::string> LoadOrCreateAccessCode(const std::string& dir) {
  auto path = std::filesystem::path(dir) / kPinFile;
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link counts as present and is removed
  // below; otherwise the O_EXCL open would fail on it.
  if (std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found) {
    std::ifstream in(path);
    std::stringstream ss;
    if (in) ss << in.rdbuf();
    if (auto code = AccessCode(ss.str())) return *code;
    // Whatever it holds is no usable code (and is not logged): a new one takes its place.
    logging::Warnf("the provisioning access code in {} is not four digits; a new code replaces it",
                   std::filesystem::absolute(path).string());
    if (!std::filesystem::remove(path, ec) || ec) {
      return errors::Failf("could not remove {}: {}", path.string(),
                           ec ? ec.message() : "not found");
    }
  }
  // Uniform over 0000..9999 from the system's random source.
  uint32_t n = 0;
  // 32 bits give 4294967296 values; the top 7296 are drawn again, which leaves each remainder
  // exactly 429496 sources.
  do {
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&n), sizeof n) != 1) {
      return errors::Fail("could not generate the access code");
    }
  } while (n >= 4294960000u);  // a multiple of 10000: no bias
  // Padding keeps the four digits that AccessCode demands: 1230042 leaves 42, written as "0042".
  std::string code = fmt::format("{:04d}", n % 10000);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (fd < 0) return errors::Failf("could not create {}: {}", path.string(), std::strerror(errno));
  // A short write counts as failure; the fewer than four digits it leaves are replaced at the next
  // call.
  bool ok = ::write(fd, code.data(), code.size()) == static_cast<ssize_t>(code.size());
  // close stands first so that the descriptor is released even after a failed write.
  ok = (::close(fd) == 0) && ok;
  if (!ok) return errors::Failf("could not write {}", path.string());
  logging::Infof("a provisioning access code was created in {}",
                 std::filesystem::absolute(path).string());
  return code;
}

PreProvisioningServer StartPreProvisioningServer(Handler& handler, int port,
                                                 const std::string& access_code,
                                                 std::stop_token stop) {
  http::Middleware pin =
      middleware::NewPinCodeHandler(access_code, middleware::PinCodeOptionsFromEnvironment());
  auto [prefix, router] = handler.Routes();
  http::TLSConfig tls = GetServerTLSConfig(handler.DB());
  std::vector<http::Middleware> chain = {middleware::MaxPostBodySizeAllowed, http::Cors,
                                         http::Options, pin};
  // ServeTLS yields just a shutdown function, so map adds the requested port to match the pair
  // that ServeTLSRandomPort gives.
  auto served = port == 0 ? server::ServeTLSRandomPort(tls, {{prefix, router}}, chain, stop)
                          : server::ServeTLS(port, tls, {{prefix, router}}, chain, stop)
                                .map([port](server::ShutdownFunc f) {
                                  return std::pair{std::move(f), port};
                                });
  if (!served) {
    logging::Errorf("failed to bind tcp listener on :{}, {}", port, served.error());
    logging::Infof("restart will commence in 1 minute...");
    restart::MustRestartServiceWithTimeout(std::chrono::seconds(60), stop);
    // Callers can still invoke shutdown here: it does nothing and reports success, and port 0
    // shows that nothing was bound.
    return {[] { return errors::Ok(); }, 0};
  }
  logging::Infof("serving provisioning api TLS on port: {}", served->second);
  return {served->first, served->second};
}

}  // namespace provisioning
