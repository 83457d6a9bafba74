#pragma once

// The FTP proxy handler over an inner FTP socket.

#include "proxy_handler.h"

namespace proxy {

class CVNetProxyFtpxHandler final : public CProxyHandler<CVNetProxyFtpxHandler, INet> {
public:
    CVNetProxyFtpxHandler(IVeskNetwork* network, INet* inner) noexcept;

    // IVeskTcpSocket
    HRESULT Connect(tagSTRING host, uint32_t port, uint32_t priority, IVeskIoOperation* op,
                    int32_t timeout) noexcept override;
    // INet
    HRESULT Request(tagSTRING a, tagSTRING b, IUnknown* head, IVeskIoOperation* op) noexcept override;

protected:
    HRESULT CheckContext(std::string_view method, const std::string& account, ProxyContext* context) override;
    HRESULT NewSibling(IVeskRawSocket* clone, IUnknown** made) noexcept override;
    // Open answers 1 once the log-in has begun, not merely once a frame is held.
    bool OpenedLocked() const noexcept override { return m_state != kStateIdle; }
};

}  // namespace proxy
