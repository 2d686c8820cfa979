// Bucket values of provisioning inside a caller's transaction (internal to the package).
#pragma once

#include <array>
#include <string>

#include "database/sql/tx.h"
#include "provisioning/provisioning.h"

namespace provisioning {

// A value that a provisioning request asked to store could not be stored.
inline const errors::Sentinel ErrStoreValue{"could not store value"};

// PEM bytes as a JSON string of their base64 (JSON null reads as empty).
errors::Status SetBytes(sql::Tx& tx, std::string_view key, const std::string& bytes);
errors::Status GetBytes(sql::Tx& tx, std::string_view key, std::string& out);

errors::Status WriteCertsToDBTx(sql::Tx& tx, const SignedCertificates& certs);
errors::Status WritePrivateKeysToDBTx(sql::Tx& tx, const PrivateKeysPEM& keys);
errors::Status ReadCloudCertFromDB(sql::Tx& tx, std::string& out);
// Four new keys, generated in parallel (server, cloud, CA, MQTT).
errors::Result<PrivateKeysPEM> GeneratePrivateKeys();
// The four requests (server, MQTT, CA, cloud) for these keys.
errors::Result<std::array<std::string, 4>> CSRsForKeys(const PrivateKeysPEM& keys,
                                                       const std::string& org_id,
                                                       const std::string& site_id);
// Stores the track's text form (raw) and logs it; fatal when no transaction can be begun.
errors::Status SetUpdateTrack(sql::DB& db, const track::Track& t);
errors::Status SetUpdateTrackTx(sql::Tx& tx, const track::Track& t);

}  // namespace provisioning
