// Many exchanges of one client at once on the calling thread (curl's multi interface), each
// ending as soon as the final reply's header block is in: the body is never read. For sweeps
// where the status and header fields are the whole answer (a scan of addresses), without a
// thread per exchange.
//
// Each exchange is set up as Client::Do sets it up, with the client's Options: time-outs,
// proxy, TLS settings and session cache, header size limit; its result is the one Do would
// give (the Response without a body). Host names are resolved by curl's resolver, which may
// take a short-lived thread of its own; literal addresses need none.
//
// Thread-safety: FetchHeaders runs on the calling thread and calls next and done there; it
// may run on several threads at once, with one client or several.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <stop_token>

#include "base/errors/errors.h"
#include "httpclient/client.h"

namespace http::client {

// The next request to start, or nullopt when there are no more (never asked again then).
using NextRequest = std::function<std::optional<Request>()>;
// The end of one started request, index its place in the order next gave them (from 0): the
// reply's status line and header fields, or the error Do would return (ErrCanceled when
// stopped). Called once per request that next gave.
using HeadersDone =
    std::function<void(std::size_t index, const Request&, errors::Result<Response>)>;

// Runs the requests that next gives with at most max_in_flight (at least 1) under way at
// once, starting the next one as soon as one ends. Returns when next has no more and every
// exchange has ended. A stop request (or the client's Options::stop, or a request's own stop)
// ends the exchanges in flight at once, as canceled, and starts no more.
void FetchHeaders(const Client& client, std::size_t max_in_flight, const NextRequest& next,
                  const HeadersDone& done, std::stop_token stop = {});

}  // namespace http::client
