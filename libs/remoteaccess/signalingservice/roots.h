// The five public root certificates trusted for the signaling service beside the system's.
#pragma once

#include <string>

namespace signalingservice {

// PEM, five certificates.
const std::string& PublicRootsPEM();

}  // namespace signalingservice
