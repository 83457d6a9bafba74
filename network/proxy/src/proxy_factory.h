#pragma once

#include "tavrin/interfaces.h"

namespace proxy {

// The SOCKS, HTTP-proxy or FTP-proxy handler of a protocol text over the caller's socket.
HRESULT CreateProxySocket(InstancesManager* manager, IUnknown** ppLower, const char* protocol,
                          void** ppObject) noexcept;

}  // namespace proxy
