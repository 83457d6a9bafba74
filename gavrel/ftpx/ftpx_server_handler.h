#pragma once

#include <cstdint>

#include "tavrin/device_interfaces.h"

namespace gavrel {

class CVeskNetAgent;

// Serves one client connection as an FTP proxy: logs the client in to the proxy through the host's events,
// connects to the server it names, passes the server's log-in through and completes op once the server
// accepted it (or with the reply or error that ended it). After the host's Invoke it relays commands,
// replies and every data connection. 0: op completes later.
HRESULT StartFtpxSession(CVeskNetAgent* agent, IVeskTcpSocket* socket, IVeskNetIoOperation* op,
                         uint32_t timeout) noexcept;

}  // namespace gavrel
