#pragma once

// The SOCKS 4, 4a and 5 handler over the caller's socket.

#include "proxy_handler.h"

namespace proxy {

class CVNetSocksHandler final
    : public CProxyHandler<CVNetSocksHandler, IVeskUdpSocket, IVeskTcpSocketListener> {
public:
    CVNetSocksHandler(IVeskNetwork* network, IVeskRawSocket* lower, uint32_t major, uint32_t minor) noexcept;

    // IVeskTcpSocket
    HRESULT Connect(tagSTRING host, uint32_t port, uint32_t priority, IVeskIoOperation* op,
                    int32_t timeout) noexcept override;
    // IVeskUdpSocket, IVeskTcpSocketListener
    HRESULT Bind(tagSTRING host, uint32_t port, uint32_t reuse, IVeskIoOperation* op) noexcept override;
    HRESULT Accept(IVeskIoOperation* op) noexcept override;

    uint32_t Major() const noexcept { return m_major; }
    uint32_t Minor() const noexcept { return m_minor; }

protected:
    HRESULT CheckContext(std::string_view method, const std::string& account, ProxyContext* context) override;
    HRESULT NewSibling(IVeskRawSocket* clone, IUnknown** made) noexcept override;
    bool BusyLocked() const noexcept override { return static_cast<bool>(m_frame); }
    uint32_t CacheSize() const noexcept override { return kOperationCacheSocks; }
    uint32_t WrappedCloseHow(uint32_t) const noexcept override { return 0; }
    HRESULT NewAttachOperation(ITavrin* frame, CInterfacePtr<IVeskIoOperation>* out) noexcept override;

private:
    const uint32_t m_major;
    const uint32_t m_minor;
};

}  // namespace proxy
