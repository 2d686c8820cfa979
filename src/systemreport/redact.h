// The rules that take the secrets out of stored values for the support report's copy of the
// database, where they really sit:
//   - a member whose name says it holds a secret (password, private key, API key, secret; any
//     case, "RootPassword", "AccountPasswords", "APIKeyToBin" alike): every text or byte value
//     under it, however deep, becomes kRedacted; numbers, flags and nulls stay, so that
//     "a password is set" stays readable;
//   - any text that holds a private key, in clear PEM, JSON-escaped or base64-encoded (the
//     bucket's key entries are JSON strings of base64 PEM) becomes kRedacted.
// Everything else keeps its bytes: MessagePack is rewritten value by value, copying what it
// does not change, so fields this build does not know survive too.
//
// Pure functions, safe from any thread.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/errors/errors.h"

namespace systemreport {

inline constexpr std::string_view kRedacted = "REDACTED";

// The name of a member or key/value entry that holds a secret.
bool IsSecretName(std::string_view name);

// A text that holds a private key in clear, or base64-encoded (standard or URL alphabet, with
// or without line breaks).
bool HoldsPrivateKey(std::string_view text);

// Redacts in place; true when anything changed.
bool RedactJSON(nlohmann::ordered_json& value);

// The MessagePack value (one, filling the whole input) with its secrets redacted; unchanged
// bytes when there is none. Fails on input that is not one well-formed value.
errors::Result<std::string> RedactMessagePack(std::string_view data);

// A key/value entry: a secret entry's whole value goes; otherwise the value is redacted as
// JSON when it is JSON, else as one text. The provisioning TLS identity keeps its certificate
// and loses its key. Returns the new value, or nullopt when nothing changes.
std::optional<std::string> RedactBucketValue(std::string_view key, std::string_view value);

// A stored JSON document (a task payload): its secrets redacted; nullopt when
// nothing changes. A document that does not parse but mentions a password or holds a private
// key becomes "{}": what it holds cannot be told apart.
std::optional<std::string> RedactJSONDocument(std::string_view text);

}  // namespace systemreport
