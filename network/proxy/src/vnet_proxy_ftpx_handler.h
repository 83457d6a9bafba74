#pragma once

// The FTP proxy handler over an inner FTP socket: logs in at the proxy, names the target with the USER, OPEN
// or SITE style, then passes commands, replies and bytes through.

#include <string>

#include "proxy_handler.h"

namespace proxy {

// The handler's states.
inline constexpr uint32_t kFtpIdle = 0;
inline constexpr uint32_t kFtpGreeting = 1;  // connecting, awaiting the greeting
inline constexpr uint32_t kFtpUserSent = 2;
inline constexpr uint32_t kFtpPassSent = 3;
inline constexpr uint32_t kFtpAwaitUser =
    4;  // logged in with the USER style: the caller's USER names the target
inline constexpr uint32_t kFtpThrough = 5;

class CVNetProxyFtpxHandler final : public CProxyHandler<CVNetProxyFtpxHandler, INet> {
public:
    CVNetProxyFtpxHandler(IVeskNetwork* network, INet* inner) noexcept;

    // IVeskTcpSocket
    HRESULT Connect(tagSTRING host, uint32_t port, uint32_t priority, IVeskIoOperation* op,
                    int32_t timeout) noexcept override;
    // INet
    HRESULT Request(tagSTRING a, tagSTRING b, IUnknown* head, IVeskIoOperation* op) noexcept override;
    // IVeskProxySocket: also takes the anonymous password from the params (";anonymous").
    HRESULT SetProxyContext(tagSTRING host, uint32_t port, tagSTRING method,
                            IKeyvalSetter* params) noexcept override;

protected:
    HRESULT CheckContext(std::string_view method, const std::string& account, ProxyContext* context) override;
    HRESULT NewSibling(IVeskRawSocket* clone, IUnknown** made) noexcept override;
    // Open answers 1 once the log-in has begun, not merely once a frame is held.
    bool OpenedLocked() const noexcept override { return m_state != kStateIdle; }
    HRESULT CoreRead(IVeskIoOperation* op) noexcept override;
    HRESULT CoreWrite(IVeskIoOperation* op, uint64_t ttl) noexcept override;
    HRESULT DialogueMessage(IVeskIoOperation* internal, uint64_t action) noexcept override;

private:
    // Sends command and argument, then reads the next reply with internal; state becomes next.
    HRESULT Send(IVeskIoOperation* internal, std::string_view command, std::string_view argument,
                 uint32_t next) noexcept;
    HRESULT SendTarget(IVeskIoOperation* internal) noexcept;
    // Completes the caller's operation with error and the reply; state 5. E_NOTIMPL.
    HRESULT Finish(IVeskIoOperation* internal, uint32_t error, IUnknown* reply) noexcept;

    std::string m_anonymous;
};

}  // namespace proxy
