#pragma once

// The part of CreateVeskPtlSocket both protocol modules share: arguments, the protocol text, the network
// object and the TLS wrap of the lower socket.

#include <string>

#include "protocol_text.h"
#include "tavrin/device_interfaces.h"
#include "tavrin/sdk/interface_ptr.h"

namespace msgsock {

struct SocketParts {
    CInterfacePtr<IVeskTcpSocket> lower;  // the TLS socket over the caller's when TLS starts at once
    CInterfacePtr<IVeskNetwork> network;
    Transport transport = Transport::Tcp;
    std::string version;
};

// wrapAt: the transports whose TLS begins before the first byte. 0, or the result the factory returns.
HRESULT PrepareSocket(InstancesManager* manager, IUnknown** ppLower, const char* protocol, void** ppObject,
                      bool wrapTls, bool wrapSsl, SocketParts* out) noexcept;

}  // namespace msgsock
