#pragma once

// The HTTP proxy handler over an inner HTTP socket.

#include "proxy_handler.h"

namespace proxy {

class CVNetProxyHttpHandler final : public CProxyHandler<CVNetProxyHttpHandler, INet, IHttpTxTunnel> {
public:
    CVNetProxyHttpHandler(IVeskNetwork* network, INet* inner) noexcept;

    // IVeskTcpSocket
    HRESULT Connect(tagSTRING host, uint32_t port, uint32_t priority, IVeskIoOperation* op,
                    int32_t timeout) noexcept override;
    // INet
    HRESULT Request(tagSTRING a, tagSTRING b, IUnknown* head, IVeskIoOperation* op) noexcept override;
    // IHttpTxTunnel
    HRESULT SetTunnelMode(uint32_t enable) noexcept override;

protected:
    HRESULT CheckContext(std::string_view method, const std::string& account, ProxyContext* context) override;
    HRESULT NewSibling(IVeskRawSocket* clone, IUnknown** made) noexcept override;
};

}  // namespace proxy
