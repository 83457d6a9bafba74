#pragma once

// The SOCKS 4, 4a and 5 handler over the caller's socket: CONNECT and BIND through the control connection
// (the caller's TCP socket). The dialogue runs on the handler's frame; the reply parsers are pure functions
// (socks_reply.h).

#include <string>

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
    // Device operations with a SOCKS meaning.
    HRESULT Open(ITavrinThread* thread, int32_t af, int32_t type, int32_t protocol) noexcept override;
    HRESULT Read(IVeskIoOperation* op) noexcept override;
    HRESULT Write(IVeskIoOperation* op, uint64_t ttl) noexcept override;
    HRESULT Close(uint32_t how) noexcept override;
    HRESULT Attach(ITavrinThread* thread, uint32_t type, uint32_t copy, HANDLE h1, HANDLE h2,
                   IVeskIoOperation* op) noexcept override;
    HRESULT Detach(uint32_t level) noexcept override;
    HRESULT GetSockAddress(IStringSetter* host, void* address, uint16_t* port,
                           uint32_t* af) noexcept override;
    HRESULT SetProxyContext(tagSTRING host, uint32_t port, tagSTRING method,
                            IKeyvalSetter* params) noexcept override;

    HRESULT OnMessage(uint32_t message, uint64_t lparam1, uint64_t lparam2,
                      IUnknown** object) noexcept override;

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
    // What a dialogue step does once the lock is let go.
    struct Next;

    HRESULT Step(IVeskIoOperation* op, uint32_t action) noexcept;
    void ConnectedLocked(IVeskIoOperation* op, uint32_t error, Next* next) noexcept;
    void WrittenLocked(uint32_t error, uint32_t transferred, Next* next) noexcept;
    void ReceivedLocked(IVeskIoOperation* op, uint32_t error, uint32_t transferred, Next* next) noexcept;
    void ResolvedLocked(IVeskIoOperation* op, uint32_t error, Next* next) noexcept;
    void MethodReplyLocked(const uint8_t* data, uint32_t length, Next* next) noexcept;
    void AuthReplyLocked(const uint8_t* data, uint32_t length, Next* next) noexcept;
    void ChallengeLocked(const uint8_t* data, uint32_t length, Next* next) noexcept;
    void RequestReplyLocked(const uint8_t* data, uint32_t length, Next* next) noexcept;
    void SendRequestLocked(Next* next) noexcept;
    void SendLocked(const uint8_t* bytes, uint32_t length, uint16_t status, Next* next) noexcept;
    void ReadLocked(uint32_t need, Next* next) noexcept;
    void FailLocked(uint32_t code, Next* next) noexcept;
    void Run(Next& next) noexcept;
    // Starts the dialogue of command with the caller's op bound to an operation of the frame.
    HRESULT StartDialogue(IVeskIoOperation* op, uint16_t command, int32_t timeout,
                          uint32_t priority) noexcept;
    void ResetDialogueLocked() noexcept;

    const uint32_t m_major;
    const uint32_t m_minor;
    bool m_wholeAccountAsUserId = false;
    uint16_t m_status = 0;
    uint16_t m_command = 0;
    uint32_t m_controlFamily = 0;
    uint32_t m_targetFamily = 0;
    uint8_t m_proxyAddress[16] = {};
    std::string m_boundHost;
    uint16_t m_boundPort = 0;
    uint32_t m_have = 0;  // reply bytes read so far
    CInterfacePtr<IVeskNetIoOperation> m_op;
    CInterfacePtr<IVeskIoOperation> m_accept;  // the caller's Accept while its reply is read
};

}  // namespace proxy
