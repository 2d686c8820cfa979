// The error kinds of the device-operations library.
//
// Every failure the library reports belongs to one of a small fixed set of kinds. A kind is an
// errors::Sentinel; the errors handed out carry it as their identity (Kind, Detail), so a
// caller asks IsKind(err, ErrNetwork) and never compares texts. Detail adds ", <value>" to the
// kind's text and keeps only the kind reachable, not the identity of an error given as value.
//
// A status of 500 or above is reported as "unexpected response" joined with "unavailable": it
// has both kinds.
//
// Plain values and functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/errors/errors.h"

namespace devicetools::errkind {

// The request cannot be built or sent, or the exchange fails other than by a time-out.
inline const errors::Sentinel ErrNetwork{"network"};
// The exchange fails by a time-out.
inline const errors::Sentinel ErrUnreachable{"unreachable"};
// The device answered with a status of 500 or above (always with ErrUnexpectedResponse).
inline const errors::Sentinel ErrUnavailable{"unavailable"};
// The device answered with a status of 300 or above other than 401 and 403.
inline const errors::Sentinel ErrUnexpectedResponse{"unexpected response"};
// The device answered 401 after the transport's retry.
inline const errors::Sentinel ErrInvalidCredentials{"invalid credentials"};
// The device answered 403.
inline const errors::Sentinel ErrNotAuthorized{"not authorized"};
// A Digest challenge lacks its nonce or its realm, or cannot be read.
inline const errors::Sentinel ErrMalformedDigestChallenge{"malformed digest challenge"};
// A caller's value is not acceptable.
inline const errors::Sentinel ErrInvalidArgument{"invalid argument"};
// The device lacks the API that an operation needs.
inline const errors::Sentinel ErrDeviceNotSupported{"device not supported"};
// A device API call of an operation failed: a kind of its own, with the same text as
// ErrUnexpectedResponse.
inline const errors::Sentinel ErrOpUnexpectedResponse{"unexpected response"};
// A device answer cannot be parsed.
inline const errors::Sentinel ErrFailedParsingResponse{"failed parsing response"};
// The device took only the first of several NTP servers; the detail names the others.
inline const errors::Sentinel ErrExtraNTPServersNotSet{"extra NTP servers not set"};

// The kind itself.
errors::Error Kind(const errors::Sentinel& kind);

// "<kind>, <detail>", matching the kind.
errors::Error Detail(const errors::Sentinel& kind, std::string_view detail);
errors::Error Detail(const errors::Sentinel& kind, const errors::Error& detail);
errors::Error Detail(const errors::Sentinel& kind, int64_t detail);

// The texts one per line; every error's kind stays reachable.
errors::Error Join(const std::vector<errors::Error>& errs);

// "unexpected response, <status>" joined with "unavailable".
errors::Error ServerFailure(int status);

// Whether err, or an error it wraps or joins, has the kind.
bool IsKind(const errors::Error& err, const errors::Sentinel& kind);

}  // namespace devicetools::errkind
