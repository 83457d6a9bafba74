#pragma once

#include <cstdint>

#include "tavrin/device_interfaces.h"

namespace gavrel {

class CVeskNetAgent;

// Serves one client connection as a SOCKS 4, 4a and 5 server: negotiates, asks the host through its events,
// completes op when the session is set up or refused, and relays once the host invokes it. 0: op completes
// later.
HRESULT StartSocksSession(CVeskNetAgent* agent, IVeskTcpSocket* socket, IVeskNetIoOperation* op,
                          uint32_t timeout) noexcept;

}  // namespace gavrel
