// Port probes of the start-up and the discovery reply sockets. Stateless; thread-safe.
#pragma once

namespace network {

// True when a TCP listener could be opened on the port of every local address and closed
// again. Port 0 answers false (the system gives another port). A port outside 0..65535 ends
// the process ("Panic: ...").
bool IsTCPPortFree(int port);

// A UDP port over IPv4 that was free a moment ago; 0 (let the system choose when binding)
// when no socket could be opened.
int GetFreeUDPV4Port();

}  // namespace network
