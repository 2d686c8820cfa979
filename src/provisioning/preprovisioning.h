// The pre-provisioning server: the provisioning API on the API port while the site has no
// site record, with its TLS identity and access code.
#pragma once

#include <functional>
#include <stop_token>
#include <string>

#include "base/errors/errors.h"
#include "database/sql/db.h"
#include "http/server.h"
#include "provisioning/provisioning.h"

namespace provisioning {

// The TLS settings of the provisioning API. The self-signed identity is made at the first
// start and kept in the database (made anew once it is about to expire), so that a client can
// pin it; its SHA-256 fingerprint is logged. Fatal when no identity can be made.
http::TLSConfig GetServerTLSConfig(sql::DB& db);

// The access code in dir/pin: four decimal digits (white space around them is ignored). When
// the file is missing, or holds anything else, it is created anew (mode 0600) with a random
// four-digit code; where it is, never the code, is logged.
errors::Result<std::string> LoadOrCreateAccessCode(const std::string& dir = ".");

struct PreProvisioningServer {
  std::function<errors::Status()> shutdown;  // graceful, 5 s
  int port = 0;                              // the bound port (port 0 asks the system)
};

// Starts the provisioning API on the port: body limit, CORS, OPTIONS, access code. A listen
// failure logs and restarts the service after 60 s; a stop on the token during that wait
// returns a server with nothing to shut down.
PreProvisioningServer StartPreProvisioningServer(Handler& handler, int port,
                                                 const std::string& access_code,
                                                 std::stop_token stop = {});

}  // namespace provisioning
