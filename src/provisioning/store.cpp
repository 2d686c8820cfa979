/*
 * Keeps provisioning data in the database: certificates, private keys, the release track and a few
 * plain strings. Functions that take a Tx leave the commit to their caller, so several writes can
 * succeed or fail together; the Handler methods and the functions that take a DB begin a
 * transaction of their own. PEM text passes through SetBytes and GetBytes, other strings are
 * stored as JSON, and the track is stored raw. CreateTrackFile alone works on a file.
 */
#include "provisioning/store.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <nlohmann/json.hpp>

#include "base/base64/base64.h"
#include "base/log/log.h"
#include "database/sql/bucket.h"
#include "database/sql/db.h"
#include "provisioning/crypto.h"

namespace provisioning {

// Base64 keeps arbitrary bytes valid inside a JSON string: the bytes abc are stored as "YWJj".
errors::Status SetBytes(sql::Tx& tx, std::string_view key, const std::string& bytes) {
  return tx.SetJSONValue(key, base64::Encode(bytes));
}

// On an error, out keeps its former content. A missing key comes back as the error of
// GetJSONValue, unlike a stored null, which is a success.
errors::Status GetBytes(sql::Tx& tx, std::string_view key, std::string& out) {
  nlohmann::json j;
  if (auto st = tx.GetJSONValue(key, j); !st) return st;
  if (j.is_null()) {
    out.clear();
    return {};
  }
  if (!j.is_string())
    return errors::Failf("failed to decode value to json, want a base64 string, got {}",
                         j.type_name());
  auto decoded = base64::Decode(j.get<std::string>());
  if (!decoded) return errors::Fail("failed to decode value to json, illegal base64 data");
  out = std::move(*decoded);
  return {};
}

// Stops at the first failed write. The values written before it stay in tx, so the caller must not
// commit after an error.
errors::Status WriteCertsToDBTx(sql::Tx& tx, const SignedCertificates& c) {
  if (auto s = SetBytes(tx, kKeyOrgCA, c.OrgCaCertPem); !s) return s;
  if (auto s = tx.SetJSONValue(kKeyOrgName, c.OrgName); !s) return s;
  if (auto s = SetBytes(tx, kKeyCACert, c.ScCaCertPem); !s) return s;
  if (auto s = SetBytes(tx, kKeyServerCert, c.ScServerCertPem); !s) return s;
  if (auto s = SetBytes(tx, kKeyMQTTCert, c.ScMQTTCertPem); !s) return s;
  // An empty cloud certificate is skipped, not written as empty: one stored earlier stays in
  // place, and where none was stored ReadCloudCertFromDB accepts the missing key.
  if (!c.ScCloudCertPem.empty()) return SetBytes(tx, kKeyCloudCert, c.ScCloudCertPem);
  return {};
}

errors::Status WritePrivateKeysToDBTx(sql::Tx& tx, const PrivateKeysPEM& k) {
  if (auto s = SetBytes(tx, kKeyCloudKey, k.CloudKey); !s) return s;
  if (auto s = SetBytes(tx, kKeyMQTTKey, k.MQTTKey); !s) return s;
  if (auto s = SetBytes(tx, kKeyServerKey, k.ServerKey); !s) return s;
  return SetBytes(tx, kKeyCAKey, k.CAKey);
}

// A missing certificate is a success that leaves out untouched, so pass an empty string to read
// absence as empty, as ReadCertsFromDB does.
errors::Status ReadCloudCertFromDB(sql::Tx& tx, std::string& out) {
  auto st = GetBytes(tx, kKeyCloudCert, out);
  if (!st && st.error().Is(sql::ErrValueNotFound)) return {};
  return st;
}

errors::Status SetUpdateTrackTx(sql::Tx& tx, const track::Track& t) {
  // Written with SetValue, not as JSON, because Track reads the bytes back with GetValue. The view
  // points into the temporary from String(), which lives until the call returns.
  return tx.SetValue(kKeyTrack, std::string_view(t.String()));
}

errors::Status SetUpdateTrack(sql::DB& db, const track::Track& t) {
  auto tx = db.MustBegin(true);
  if (auto s = SetUpdateTrackTx(tx, t); !s) return s;
  if (auto s = tx.Commit(); !s) return s;
  logging::Infof("sets the track to {}", t.String());
  return {};
}

// A missing value gives the default track without an error, and so does stored text that names no
// track. A failed read gives the default track too, but with the error as second member.
std::pair<track::Track, std::optional<errors::Error>> Track(sql::DB& db) {
  auto tx = db.MustBegin(false);
  auto v = tx.GetValue(kKeyTrack);
  if (!v) {
    if (v.error().Is(sql::ErrValueNotFound)) return {track::Track(), std::nullopt};
    return {track::Track(), v.error()};
  }
  return {track::StringToTrack(std::string(v->begin(), v->end())), std::nullopt};
}

errors::Status CreateTrackFile(const std::string& text) {
  track::Track t = track::StringToTrack(text);
  // Production() includes the experimental track, so "experimental-x" is accepted and
  // "development" is refused. The check comes before the open because O_TRUNC empties an existing
  // file.
  if (!t.Production())
    return errors::Failf("track must be valid production track nightly|alpha|beta|stable ({})",
                         text);
  int fd = ::open(kTrackFile, O_RDWR | O_CREAT | O_TRUNC, 0666);
  if (fd < 0) return errors::Failf("open {}: {}", kTrackFile, std::strerror(errno));
  std::string s = t.String();
  std::optional<errors::Error> err;
  if (::write(fd, s.data(), s.size()) != static_cast<ssize_t>(s.size())) {
    err = errors::Error(fmt::format("write {}: {}", kTrackFile, std::strerror(errno)));
  }
  // The descriptor is closed even after a failed write, and the first error is the one reported. A
  // failed close counts too, as a file system may report a write error that late.
  if (::close(fd) != 0 && !err)
    err = errors::Error(fmt::format("close {}: {}", kTrackFile, std::strerror(errno)));
  if (err) return errors::Fail(*err);
  return {};
}

// ---- Handler storage operations ---------------------------------------------------------

errors::Result<SignedCertificates> Handler::ReadCertsFromDB() {
  // One transaction covers all the reads. Each value must be present except the cloud certificate.
  auto tx = db_->MustBegin(false);
  SignedCertificates c;
  if (auto s = GetBytes(tx, kKeyOrgCA, c.OrgCaCertPem); !s) return errors::Fail(s.error());
  if (auto s = tx.GetJSONValue(kKeyOrgName, c.OrgName); !s) return errors::Fail(s.error());
  if (auto s = GetBytes(tx, kKeyCACert, c.ScCaCertPem); !s) return errors::Fail(s.error());
  if (auto s = GetBytes(tx, kKeyServerCert, c.ScServerCertPem); !s) return errors::Fail(s.error());
  if (auto s = GetBytes(tx, kKeyMQTTCert, c.ScMQTTCertPem); !s) return errors::Fail(s.error());
  if (auto s = ReadCloudCertFromDB(tx, c.ScCloudCertPem); !s) return errors::Fail(s.error());
  return c;
}

errors::Result<PrivateKeysPEM> Handler::ReadPrivateKeysFromDB() {
  auto tx = db_->MustBegin(false);
  PrivateKeysPEM k;
  if (auto s = GetBytes(tx, kKeyCloudKey, k.CloudKey); !s) return errors::Fail(s.error());
  if (auto s = GetBytes(tx, kKeyMQTTKey, k.MQTTKey); !s) return errors::Fail(s.error());
  if (auto s = GetBytes(tx, kKeyServerKey, k.ServerKey); !s) return errors::Fail(s.error());
  if (auto s = GetBytes(tx, kKeyCAKey, k.CAKey); !s) return errors::Fail(s.error());
  // Parsed in the order CA, cloud, MQTT, server.
  for (const std::string* pem : {&k.CAKey, &k.CloudKey, &k.MQTTKey, &k.ServerKey}) {
    // Parsing is just a check: the PEM text itself is returned, and one key that does not parse
    // fails the whole read.
    if (auto s = crypto::ParsePrivateKeyRSA(*pem); !s) return errors::Fail(s.error());
  }
  return k;
}

errors::Status Handler::WritePrivateKeysToDB(const PrivateKeysPEM& keys) {
  auto tx = db_->MustBegin(true);
  if (auto s = WritePrivateKeysToDBTx(tx, keys); !s) return s;
  return tx.Commit();
}

errors::Result<std::string> Handler::CloudKey() {
  auto tx = db_->MustBegin(false);
  std::string pem;
  if (auto s = GetBytes(tx, kKeyMQTTKey, pem); !s) {
    return errors::Wrapf(s.error(), "could not get private PEM key using database key: {}",
                         kKeyMQTTKey);
  }
  if (auto s = crypto::ParsePrivateKeyRSA(pem); !s) return errors::Fail(s.error());
  return pem;
}

errors::Result<std::string> Handler::ReadCloudKeyFromDB() {
  auto tx = db_->MustBegin(true);
  std::string pem;
  if (auto s = GetBytes(tx, kKeyCloudKey, pem); !s) return errors::Fail(s.error());
  if (auto s = crypto::ParsePrivateKeyRSA(pem); !s)
    return errors::Wrap(s.error(), "could not parse the PEM file");
  return pem;
}

errors::Status Handler::WriteCloudKeyToDB(const std::string& pem) {
  auto tx = db_->MustBegin(true);
  if (auto s = SetBytes(tx, kKeyCloudKey, pem); !s) return s;
  return tx.Commit();
}

errors::Status Handler::WriteCloudCertToDB(const std::string& pem) {
  auto tx = db_->MustBegin(true);
  if (auto s = SetBytes(tx, kKeyCloudCert, pem); !s) return s;
  return tx.Commit();
}

// False covers every failure, a transaction that cannot begin as well as a missing or undecodable
// value. True means that the value decodes, not that it holds a certificate.
bool Handler::CheckIfCloudCertExists() {
  auto tx = db_->Begin(false);
  if (!tx) return false;
  std::string pem;
  return GetBytes(*tx, kKeyCloudCert, pem).has_value();
}

errors::Result<std::string> Handler::CloudEnvironment() {
  auto tx = db_->Begin(false);
  if (!tx) return errors::Wrap(tx.error(), "while starting TX for getting cloud environment");
  std::string env;
  auto st = tx->GetJSONValue(kKeyCloudEnv, env);
  if (!st) {
    // No stored environment is a normal state and reads as an empty string, whereas IAMID reports
    // a missing value as an error.
    if (st.error().Is(sql::ErrValueNotFound)) return std::string();
    return errors::Wrap(st.error(), "while getting cloud environment from database");
  }
  return env;
}

errors::Result<std::string> Handler::IAMID() {
  auto tx = db_->MustBegin(false);
  std::string id;
  if (auto st = tx.GetJSONValue(kKeyDeviceIAMID, id); !st) return errors::Fail(st.error());
  return id;
}

}  // namespace provisioning
