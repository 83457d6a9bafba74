#pragma once

// The HTTP proxy handler over an inner HTTP socket: a CONNECT tunnel opened at the connect or by the first
// write, or requests forwarded with absolute URIs; Basic and Digest answers to the proxy's challenges and one
// redirect.

#include <string>

#include "proxy_handler.h"

namespace proxy {

// The handler's states.
inline constexpr uint32_t kHttpIdle = 0;          // idle, or connected without a tunnel
inline constexpr uint32_t kHttpForwarded = 1;     // a forwarded request is out
inline constexpr uint32_t kHttpConnectWrite = 2;  // CONNECT sent for a write
inline constexpr uint32_t kHttpConnectOpen = 3;   // CONNECT sent after the connect
inline constexpr uint32_t kHttpDone = 4;          // tunnel open, reply delivered, or failed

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
    HRESULT Close(uint32_t how) noexcept override;
    // IVeskIoDevice: a net operation's host and port become the target.
    HRESULT Attach(ITavrinThread* thread, uint32_t type, uint32_t copy, HANDLE h1, HANDLE h2,
                   IVeskIoOperation* op) noexcept override;

    // For the tests' known answers: the next Digest answers use this cnonce (empty: random again).
    static void SetCnonceForTest(const std::string& cnonce);

protected:
    HRESULT CheckContext(std::string_view method, const std::string& account, ProxyContext* context) override;
    HRESULT NewSibling(IVeskRawSocket* clone, IUnknown** made) noexcept override;
    HRESULT CoreRead(IVeskIoOperation* op) noexcept override;
    HRESULT CoreWrite(IVeskIoOperation* op, uint64_t ttl) noexcept override;
    HRESULT DialogueMessage(IVeskIoOperation* internal, uint64_t action) noexcept override;
    uint32_t ConnectingState() const noexcept override { return kHttpIdle; }

private:
    CInterfacePtr<INet> Inner() const noexcept;
    HRESULT NewInternal(IVeskIoOperation* caller, uint64_t action,
                        CInterfacePtr<IVeskIoOperation>* out) noexcept;
    // CONNECT for the target through internal, in state.
    HRESULT SendConnect(uint32_t state, IVeskIoOperation* internal) noexcept;
    // The request of the dialogue again, without an operation, then the next reply read with internal.
    HRESULT Resend(IVeskIoOperation* internal, uint32_t state) noexcept;
    HRESULT ReadReply(IVeskIoOperation* internal, uint32_t state) noexcept;
    HRESULT OnReply(IVeskIoOperation* internal) noexcept;
    // Completes the caller's operation linked to internal with error (and object); state 4. E_NOTIMPL.
    HRESULT Finish(IVeskIoOperation* internal, uint32_t error, IUnknown* object) noexcept;
    // The answer to the challenges of reply; false when none is to be given.
    bool AnswerChallenge(INetmsg* reply);

    // Before a forwarded request goes out again, the body of the reply it got is read away (reply null: the
    // drain goes on).
    HRESULT DrainThenResend(IVeskIoOperation* internal, INetmsg* reply, uint32_t state) noexcept;

    CInterfacePtr<IKeyvalSetter> m_headers;
    bool m_draining = false;
    std::string m_method;
    std::string m_uri;
};

}  // namespace proxy
