/*
 * Builds a database with known secrets in its key/value entries, records and task payloads, makes
 * the redacted copy and looks at the result in two ways. The raw bytes of the copy are searched
 * for each secret in several encodings, and the cells of both databases are compared, so that a
 * leak and an unwanted change both fail. Dump must read the source before the copy is made, since
 * its cells are the reference for the later comparisons. Two further tests call the redaction
 * functions directly, without a database, to pin down names, encoded keys and MessagePack
 * rewriting.
 */
#include "systemreport/dbcopy.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "base/base64/base64.h"
#include "eventsource/msgpack_pool.h"
#include "eventsource/msgpack_pool_impl.h"
#include "msgpack/writer.h"
#include "systemreport/redact.h"
#include "testing/certs/certs.h"
#include "types/device.h"
#include "types/policy.h"
#include "types/store_test.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The loop variable is unsigned because std::isalnum is undefined for negative values, which a
// signed char would give for bytes from 0x80 up. "Svc/Pa55+w&rd=1" becomes
// "Svc%2FPa55%2Bw%26rd%3D1".
std::string URLEncoded(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// The forms a secret may take in a file: as it is, JSON-escaped, URL-encoded, and base64 in
// both alphabets at each of the three alignments (without the symbols the neighbours share).
std::vector<std::string> Forms(const std::string& s) {
  std::vector<std::string> out = {
      s, URLEncoded(s), Json(s).dump(-1, ' ', false, Json::error_handler_t::replace).substr(1)};
  // substr(1) above took the opening quote of the JSON string and this takes the closing one, so
  // that the escaped text is also found inside a longer string.
  out.back().pop_back();
  // Base64 packs three bytes into four symbols, so the symbols of a secret depend on how many
  // bytes precede it modulo three. Zero bytes in front stand in for those neighbours. Example:
  // "Task/Secret+1" has 13 bytes; with k = 1 the 14 bytes give 20 symbols, 16 after the first
  // group is cut, 15 without the "=" and 11 after the tail is cut.
  for (int k = 0; k < 3; ++k) {
    const std::string padded = std::string(static_cast<size_t>(k), '\0') + s;
    for (std::string b : {base64::Encode(padded), base64::EncodeRawURL(padded)}) {
      // The first group mixes the padding with the start of the secret, so it would differ in a
      // real file.
      if (k > 0) b.erase(0, 4);
      while (!b.empty() && b.back() == '=') b.pop_back();
      // The last symbols may depend on the bytes that follow. A form of four symbols or fewer
      // stays whole, which also keeps the subtraction from wrapping around. Secrets should be
      // long: an empty form is found in any file, and a very short one may match by chance.
      if (b.size() > 4) b.resize(b.size() - 4);
      out.push_back(b);
    }
  }
  return out;
}

// A PEM key, its base64 body, each body line and the DER bytes: none of them may remain. A line
// that public material holds as well (an EC key ends with its public point, which its
// certificate holds too) is no secret.
std::vector<std::string> KeyParts(const std::string& pem, const std::string& publicText) {
  std::vector<std::string> out = {pem};
  std::string body;
  std::istringstream in(pem);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("-----")) continue;
    // With an empty publicText each non-empty line is kept. A line skipped here still goes into
    // the body below.
    if (publicText.find(line) == std::string::npos) out.push_back(line);
    body += line;
  }
  // The order counts: the body is second to last and the DER bytes are last, and the
  // SecretNamesAndEncodedKeys test picks them by these positions.
  out.push_back(body);
  out.push_back(*base64::Decode(body));
  return out;
}

// Every cell of every table, by table and rowid.
using Cells = std::map<std::tuple<std::string, int64_t, std::string>, std::string>;
// Opens its own read-only connection, so it sees what is committed and cannot alter the file it
// inspects.
Cells Dump(const fs::path& file) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  Cells out;
  std::vector<std::string> tables;
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(
      db, "SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%'", -1, &st,
      nullptr);
  while (sqlite3_step(st) == SQLITE_ROW)
    tables.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
  sqlite3_finalize(st);
  for (const auto& t : tables) {
    // The rowid comes first and becomes part of the map key, so cells of two databases match up
    // only where the rows keep their rowids.
    EXPECT_EQ(
        sqlite3_prepare_v2(db, ("SELECT rowid, * FROM \"" + t + "\"").c_str(), -1, &st, nullptr),
        SQLITE_OK)
        << t;
    while (sqlite3_step(st) == SQLITE_ROW) {
      const int64_t rowid = sqlite3_column_int64(st, 0);
      for (int c = 1; c < sqlite3_column_count(st); ++c) {
        // SQLite returns a null pointer for NULL and also for a zero-length blob, hence the
        // fallback to "" below.
        const auto* p = static_cast<const char*>(sqlite3_column_blob(st, c));
        // A cell is stored as its one-digit SQLite type code, a colon and the bytes: NULL is "5:"
        // while an empty text is "3:". Callers drop this prefix with substr(2).
        out[{t, rowid, sqlite3_column_name(st, c)}] =
            std::to_string(sqlite3_column_type(st, c)) + ":" +
            std::string(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(st, c)));
      }
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return out;
}

class RedactedCopy : public types::testing::StoreTest {
 protected:
  // A helper that returns a value cannot use ASSERT_TRUE, which needs a void function; a failed
  // generation is recorded and yields an empty string.
  static std::string Key(certs::KeyType t = certs::KeyType::kECP256) {
    auto k = certs::GenerateKey(t);
    EXPECT_TRUE(k);
    return k ? *k : "";
  }
  // A failing ASSERT_TRUE leaves this helper before the commit but does not end the calling test.
  void SetBucket(const std::string& key, const std::string& value) {
    auto tx = db_->MustBegin(true);
    ASSERT_TRUE(tx.SetValue(key, value));
    tx.MustCommit();
  }
  // The counter is static, so ids stay unique over the calls within one run: the first is
  // 00000000-0000-4000-8000-000000000001. The three placeholders take id, payload and status, in
  // that order.
  void Task(int64_t status, const std::string& payload) {
    static int n = 0;
    auto tx = db_->MustBegin(true);
    ASSERT_TRUE(tx.Exec(
        "INSERT INTO task (id, task_type_id, task_source_id, task_group, target, payload, "
        "task_status_id, created_at, updated_at) VALUES (?, 10, 2, 'g', 'ACCC8E000001', ?, ?, "
        "'2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')",
        fmt::format("00000000-0000-4000-8000-{:012d}", ++n), payload, status));
    tx.MustCommit();
  }
  // Decodes the serializedObj cells of a table into one object, so it suits a table with a single
  // row. Without a matching row the result is a default T, which is why the test first checks a
  // known password.
  template <class T>
  T Record(const Cells& cells, const std::string& table) {
    T out;
    for (const auto& [k, v] : cells) {
      if (std::get<0>(k) == table && std::get<2>(k) == "serializedObj") {
        auto codec = eventsource::SharedMessagePackPool().Take();
        EXPECT_TRUE(codec->DecodeRecord(std::string_view(v).substr(2), &out));
      }
    }
    return out;
  }
  // Records are compared by their encoded bytes, so a difference in any field that the codec
  // writes shows up.
  template <class T>
  static std::string Encoded(const T& r) {
    auto codec = eventsource::SharedMessagePackPool().Take();
    return std::string(codec->EncodeRecord(r));
  }
};

TEST_F(RedactedCopy, NoSecretInAnyFormAndEverythingElseAsItWas) {
  const std::string serverKey = Key(certs::KeyType::kRSA2048),
                    mqttKey = *certs::TraditionalKeyPem(Key());
  const std::string tlsKey = Key(), remoteKey = Key();
  const std::string cert = *certs::SelfSign(tlsKey, {.subject = {.common_name = "site"}});
  // Stored as the provisioning writes them: JSON strings of base64 PEM.
  SetBucket("privateKey.Server", Json(base64::Encode(serverKey)).dump());
  SetBucket("privateKey.MQTT", Json(base64::Encode(mqttKey)).dump());
  SetBucket("cert.Server", Json(base64::Encode(cert)).dump());
  // Here the PEM text sits unencoded in a JSON object, under the name "key". IsSecretName does not
  // take that name for a secret, so the name alone would not get the key redacted.
  SetBucket("scServer.PreProvisioningTLS", Json{{"cert", cert}, {"key", tlsKey}}.dump());
  // Stored as bare PEM without JSON quotes; its replacement is therefore expected without quotes
  // too.
  SetBucket("RemoteAccess.PrivateKey", remoteKey);
  SetBucket("scServer.CloudEnv", "\"prod\"");

  types::Device d;
  d.DeviceID = "ACCC8E000001";
  d.IP = "10.0.0.1";
  d.PresentationURL = "http://10.0.0.1/";
  d.Name = "front door";
  d.Username = "svc-account";
  // The punctuation makes the URL-encoded form differ from the plain text, so the search in the
  // copy covers both.
  d.Password = "Svc/Pa55+w&rd=1";
  // A flag whose name contains "Password" has to survive, as the comparison of the encoded records
  // shows.
  d.HasDefaultPassword = false;
  d.IsPartOfSite = true;
  d.Snapshot = std::vector<std::uint8_t>{0xFF, 0xD8, 0x01, 0x02};
  d.LeasedAccounts =
      std::vector<types::LeaseAccount>{{.Username = "lease", .Password = "Lease/Secret+9"}};
  d.DesiredFirmware = types::DesiredFirmware{
      .Version = "11.8.70", .URLToBin = "https://dl/x.bin", .APIKeyToBin = "Dl-Api-Key-0001"};
  types::Policy p;
  p.ID = "0c6f6b58-8d2f-4bd0-9c57-1f1d3c7d0a01";
  // A harmless value that reads like a secret name: it is the name of a field that decides, so
  // this must stay.
  p.Name = "passwords";
  p.Settings = types::TarnSettings{};
  p.Settings->SSH = true;
  p.Settings->RootPassword = "R00t/Secret+Pw";
  p.Settings->DeviceAccounts = types::DeviceAccountSetting{{{"operator", "Acct/Secret&7"}}};
  p.DeviceConnections =
      std::vector<types::DevicePolicyConnection>{types::NewDevicePolicyConnection(d.DeviceID)};
  {
    auto tx = store_->MustBegin(true);
    tx.MustPut(d);
    tx.MustPut(p);
    tx.MustCommit();
  }
  // A dispatched add-device task keeps the credentials its worker needs; an ended one has none.
  Task(
      1,
      R"({"userID":"user-1","username":"root","password":"Task/Secret+1","factoryDefaultPassword":"Fdp/Secret=2"})");
  // Empty passwords hold nothing to redact, so this payload must come out unchanged;
  // task.payload[2] is absent from the expected changes below.
  Task(2, R"({"userID":"user-1","username":"root","password":"","factoryDefaultPassword":""})");

  const fs::path src = dir_ / "test.sqlite3", dst = dir_ / "copy.sqlite3";
  const Cells before = Dump(src);
  ASSERT_TRUE(systemreport::CopyRedactedDatabase(src.string(), dst.string()));
  // Searching the raw file also covers free pages and slack space, where old bytes could remain
  // although no query returns them.
  const std::string bytes = ReadFile(dst);

  std::vector<std::string> secrets = {*d.Password,
                                      d.LeasedAccounts->at(0).Password.Value(),
                                      *d.DesiredFirmware->APIKeyToBin,
                                      *p.Settings->RootPassword,
                                      "Acct/Secret&7",
                                      "Task/Secret+1",
                                      "Fdp/Secret=2"};
  // The certificate belongs to tlsKey, so it excuses the lines of that key which hold public
  // material.
  for (const auto& k : {serverKey, mqttKey, tlsKey, remoteKey})
    for (const auto& part : KeyParts(k, cert)) secrets.push_back(part);
  for (const auto& s : secrets)
    for (const auto& f : Forms(s))
      EXPECT_EQ(bytes.find(f), std::string::npos) << "secret " << s << " as " << f;

  const Cells after = Dump(dst);
  // Collects the cells whose type or bytes differ. A row or column missing from the copy stops the
  // test at once.
  std::set<std::tuple<std::string, int64_t, std::string>> changed;
  for (const auto& [k, v] : before) {
    auto it = after.find(k);
    ASSERT_NE(it, after.end()) << std::get<0>(k) << " row " << std::get<1>(k) << " lost";
    if (it->second != v) changed.insert(k);
  }
  // Each earlier cell was found above, so equal counts also prove that the copy has no additional
  // cells.
  EXPECT_EQ(before.size(), after.size());
  std::set<std::string> changedNames;
  // Adds the entry's key or the task's status to the column name, so that a failure tells which
  // row changed: the Server key gives bucket.value[privateKey.Server].
  for (const auto& [t, rowid, col] : changed) {
    std::string name = t + "." + col;
    if (t == "bucket") name += "[" + before.at({t, rowid, "key"}).substr(2) + "]";
    if (t == "task") name += "[" + before.at({t, rowid, "task_status_id"}).substr(2) + "]";
    changedNames.insert(name);
  }
  // The sets must be equal: a secret cell left alone is missing from the left side, and a public
  // cell that was touched is surplus there.
  EXPECT_EQ(changedNames, (std::set<std::string>{
                              "bucket.value[privateKey.Server]", "bucket.value[privateKey.MQTT]",
                              "bucket.value[scServer.PreProvisioningTLS]",
                              "bucket.value[RemoteAccess.PrivateKey]", "Device.serializedObj",
                              "Policy.serializedObj", "task.payload[1]"}));

  // Looks for the row whose key column matches, then reads the value column at the same rowid.
  auto bucket = [&](const std::string& key) {
    for (const auto& [k, v] : after)
      if (std::get<0>(k) == "bucket" && std::get<2>(k) == "key" && v.substr(2) == key)
        return after.at({"bucket", std::get<1>(k), "value"}).substr(2);
    return std::string("<none>");
  };
  EXPECT_EQ(bucket("privateKey.Server"), "\"REDACTED\"");
  EXPECT_EQ(bucket("RemoteAccess.PrivateKey"), "REDACTED");
  EXPECT_EQ(Json::parse(bucket("scServer.PreProvisioningTLS")),
            (Json{{"cert", cert}, {"key", "REDACTED"}}));

  // The expected record starts from the stored one rather than from d, so anything that storing
  // may have changed cannot count as a difference. The assertion also rules out comparing two
  // default records.
  auto device = Record<types::Device>(before, "Device");
  ASSERT_EQ(device.Password, d.Password);
  device.Password = "REDACTED";
  device.LeasedAccounts->at(0).Password = "REDACTED";
  device.DesiredFirmware->APIKeyToBin = "REDACTED";
  EXPECT_EQ(Encoded(Record<types::Device>(after, "Device")), Encoded(device));
  auto policy = Record<types::Policy>(before, "Policy");
  ASSERT_EQ(policy.Settings->RootPassword, p.Settings->RootPassword);
  policy.Settings->RootPassword = "REDACTED";
  policy.Settings->DeviceAccounts->AccountPasswords["operator"] = "REDACTED";
  EXPECT_EQ(Encoded(Record<types::Policy>(after, "Policy")), Encoded(policy));
  for (const auto& [k, v] : after) {
    if (std::get<0>(k) != "task" || std::get<2>(k) != "payload") continue;
    // "1:1" is an integer cell with value 1, the task that still carried its credentials.
    if (after.at({"task", std::get<1>(k), "task_status_id"}) != "1:1") continue;
    EXPECT_EQ(Json::parse(v.substr(2)),
              Json::parse(R"({"userID":"user-1","username":"root",)"
                          R"("password":"REDACTED","factoryDefaultPassword":"REDACTED"})"));
  }

  // Replacing values in place must leave a sound file: integrity_check answers with a single row
  // "ok" if it finds no damage.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(dst.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &st, nullptr);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "ok");
  sqlite3_finalize(st);
  sqlite3_close(db);
}

// Checks recognition by content and by name separately. Keys must be found as PEM, as JSON text,
// as bare DER in base64 and even when encoded twice, while certificates, public keys and long
// ordinary text must not be taken for keys.
TEST(Redaction, SecretNamesAndEncodedKeys) {
  const std::string key = *certs::GenerateKey();
  const std::string cert = *certs::SelfSign(key, {.subject = {.common_name = "c"}});
  const auto parts = KeyParts(key, "");  // the PEM, its lines, the body, the DER bytes
  struct Case {
    std::string text;
    bool key;
  } cases[] = {
      {key, true},
      {base64::Encode(key), true},
      {base64::EncodeRawURL(key), true},
      {base64::Encode(base64::Encode(key)), true},
      {Json(key).dump(), true},
      {parts[parts.size() - 2], true},  // the body alone: base64 of the DER key
      {base64::Encode(parts.back()), true},
      {cert, false},
      {base64::Encode(cert), false},
      {base64::Encode(*certs::PublicKeyPem(key)), false},
      {"a plain device name that is long enough to be taken for base64 text at first sight", false},
      {"short", false},
  };
  for (const auto& c : cases) EXPECT_EQ(systemreport::HoldsPrivateKey(c.text), c.key) << c.text;
  for (const char* n :
       {"Password", "RootPassword", "factoryDefaultPassword", "AccountPasswords", "APIKeyToBin",
        "privateKey.Server", "RemoteAccess.PrivateKeyTemp", "client_secret"})
    EXPECT_TRUE(systemreport::IsSecretName(n)) << n;
  // Names that merely contain "key" or name an account are not secret; "PubKey" and "key" mark
  // that border.
  for (const char* n : {"Username", "PubKey", "cert.Server", "key", "Name", "HardwareID"})
    EXPECT_FALSE(systemreport::IsSecretName(n)) << n;
}

// Flags and numbers under a secret name stay; texts and bytes go at any depth; fields this
// build does not know keep their bytes.
TEST(Redaction, MessagePackRewriteKeepsWhatItDoesNotRedact) {
  // Builds the same document around three given values, so the expected output comes from the same
  // writer as the input. Each map header must equal the number of pairs written after it: four
  // outside, three in "Nested", one in "AccountPasswords".
  auto doc = [](std::string_view account, std::string_view password, std::string_view token) {
    std::string out;
    msgpack::Writer w(out);
    w.MapHeader(4);
    w.Str("Nested");
    w.MapHeader(3);
    w.Str("AccountPasswords");
    w.MapHeader(1);
    // The name "operator" says nothing about a secret; its text must go because the map around it
    // has a secret name.
    w.Str("operator");
    w.Str(account);
    w.Str("IsRootPasswordNotSet");
    w.Bool(true);
    w.Str("RootPassword");
    w.Nil();
    w.Str("Password");
    w.Str(password);
    w.Str("Seen");
    w.Timestamp(1767225600, 5);
    w.Str("UnknownSecretToken");
    // Written as binary, and expected back as binary, so the replacement must keep the value's
    // type.
    w.Bin(token);
    return out;
  };
  auto out = systemreport::RedactMessagePack(doc("op-pw", "pw", "tok"));
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, doc("REDACTED", "REDACTED", "REDACTED"));
  const std::string clean = doc("", "", "");
  EXPECT_EQ(*systemreport::RedactMessagePack(clean), clean) << "nothing to redact: the same bytes";
  // Input cut short by one byte must give an error, not a partly rewritten document.
  EXPECT_FALSE(systemreport::RedactMessagePack(clean.substr(0, clean.size() - 1)));
  // 0xc0 is a complete MessagePack nil, so this has a second object after the first; trailing data
  // is refused as well.
  EXPECT_FALSE(systemreport::RedactMessagePack(clean + "\xc0"));
}

}  // namespace
