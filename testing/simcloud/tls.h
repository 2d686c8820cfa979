// TLS for a simulated cloud server on 127.0.0.1: a fresh CA and a leaf for 127.0.0.1 and
// localhost. Test-only.
#pragma once

#include <string>

#include "base/errors/errors.h"
#include "http/server.h"
#include "testing/certs/certs.h"

namespace simcloud {

struct LoopbackTLS {
  http::TLSConfig server;
  std::string caPEM;  // what a client trusts
};

inline errors::Result<LoopbackTLS> NewLoopbackTLS(const std::string& caName) {
  auto ca = certs::NewCA({.common_name = caName});
  if (!ca) return errors::Fail(ca.error());
  auto leaf = certs::NewLeaf(*ca, {.subject = {.common_name = "127.0.0.1"},
                                   .dns_names = {"localhost"},
                                   .ip_addresses = {"127.0.0.1"}});
  if (!leaf) return errors::Fail(leaf.error());
  return LoopbackTLS{
      http::TLSConfig{.certificate_pem = leaf->cert_pem, .private_key_pem = leaf->key_pem},
      ca->cert_pem};
}

}  // namespace simcloud
