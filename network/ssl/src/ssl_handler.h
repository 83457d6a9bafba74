#pragma once

// The TLS protocol socket: a TCP socket, a TCP listener and an ISsl object over a lower socket. It runs the
// handshake as client or server through the security provider on a frame of its own, then encrypts what the
// user writes into records and decrypts what arrives.

#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "credentials.h"
#include "pal/sspi.h"
#include "pal/wincrypt.h"
#include "schannel_interface.h"
#include "tavrin/sdk/close_on_release.h"
#include "tavrin/sdk/com_object_chain.h"
#include "tavrin/sdk/interface_ptr.h"
#include "tavrin/sdk/interface_stubs.h"
#include "tavrin/sdk/message_events.h"
#include "tavrin/sdk/mutex.h"
#include "tavrin/tavrin.h"

namespace ssl {

inline constexpr std::string_view kEventCertGet = "server/cert.get";
inline constexpr std::string_view kEventClientVerify = "client/ssl.cert.verify";
inline constexpr std::string_view kEventServerVerify = "server/ssl.cert.verify";
// Milliseconds a server handshake may take unless "ssl_handshake_timeout" says otherwise.
inline constexpr uint32_t kDefaultHandshakeTimeout = 30000;

class CVNetSslHandler final
    : public vesksdk::CComObjectChain<CVNetSslHandler, vesksdk::CCloseOnLastReleaseObject,
                                      vesksdk::CVeskRawSocketStub<ISsl>, vesksdk::CVeskTcpSocketStub<>,
                                      vesksdk::CVeskTcpSocketListenerStub<>, vesksdk::CVeskIoObjectStub<>,
                                      IDataRwInvoke, IDataTransmit>,
      public vesksdk::vesk_message_events_impl {
public:
    CVNetSslHandler(IVeskRawSocket* lower, std::string protocol) noexcept;
    // Over a binding of the caller's (tests script the provider).
    CVNetSslHandler(IVeskRawSocket* lower, std::string protocol,
                    const SecurityFunctionTableA& table) noexcept;
    ~CVNetSslHandler() override;

    // IObjectHolder
    HRESULT Get(uint32_t index, uint32_t flags, REFIID riid, void** ppv) noexcept override;
    HRESULT Set(uint32_t index, uint32_t flags, IUnknown* object) noexcept override;
    // IVeskIoDevice
    HRESULT IsOpened(IStringSetter* kind) noexcept override;
    // *size = the binding's maximum message; the lower socket's answer.
    HRESULT GetBlockSize(uint32_t* size) noexcept override;
    HRESULT GetHandle(uint32_t index, uint64_t* handle) noexcept override;
    HRESULT Read(IVeskIoOperation* op) noexcept override;
    HRESULT Write(IVeskIoOperation* op, uint64_t ttl) noexcept override;
    HRESULT Close(uint32_t how) noexcept override;
    HRESULT Attach(ITavrinThread* thread, uint32_t type, uint32_t copy, HANDLE h1, HANDLE h2,
                   IVeskIoOperation* op) noexcept override;
    HRESULT Detach(uint32_t level) noexcept override;
    HRESULT Clone(IUnknown* existing, REFIID riid, void** ppv) noexcept override;
    // IVeskRawSocket, forwarded to the lower socket but Open.
    HRESULT Open(ITavrinThread* thread, int32_t af, int32_t type, int32_t protocol) noexcept override;
    HRESULT GetSockAddress(IStringSetter* pHost, void* pAddr, uint16_t* pPort,
                           uint32_t* af) noexcept override;
    HRESULT GetSockOpt(uint32_t index, int32_t level, int32_t optname, tagSTRING* value) noexcept override;
    HRESULT SetSockOpt(uint32_t index, int32_t level, int32_t optname, tagSTRING* value) noexcept override;
    // IVeskTcpSocket
    HRESULT Connect(tagSTRING host, uint32_t port, uint32_t priority, IVeskIoOperation* op,
                    int32_t timeout) noexcept override;
    // IVeskTcpSocketListener
    HRESULT Bind(tagSTRING host, uint32_t port, uint32_t reuse, IVeskIoOperation* op) noexcept override;
    HRESULT Accept(IVeskIoOperation* op) noexcept override;
    // IDataTransmit
    HRESULT Transmit(IUnknown* object, const void* data, uint64_t length) noexcept override;
    // ISsl
    HRESULT SetCryptContext(tagSTRING target, const CERT_CONTEXT* pctx, tagSTRING cert,
                            tagSTRING password) noexcept override;
    HRESULT VerifyPeerCertificate(const CERT_CONTEXT* pctx, uint32_t flags) noexcept override;

    // The events of the handler's frame: internal operations and the frame's requests for operations.
    HRESULT OnMessage(uint32_t message, uint64_t lparam1, uint64_t lparam2,
                      IUnknown** object) noexcept override;

    // For the socket and its tests.
    std::string ProtocolText() const;
    std::string Target() const;
    void SetClient(bool client) noexcept;
    bool HasCertificate() const noexcept;
    CSchannelInterface& Binding() noexcept { return m_binding; }
    // The handle of the certificate record as acquired last (mask, flags, certificate, root store).
    SCHANNEL_CRED CredentialRecord() const;
    // Chooses the mask and flags for the side and acquires the credential handle.
    SECURITY_STATUS AcquireCredentials(bool server) noexcept;
    // Milliseconds a server handshake may take (0: no limit).
    void SetHandshakeTimeout(uint32_t ms) noexcept { m_handshakeTimeout = ms; }
    // "server/cert.get": the host may call SetCryptContext on this handler and set ";version".
    HRESULT RequestCertificate(IVeskMessageEvents* sink) noexcept;
    // The verification event at the end of a handshake: 1 refuses (E_ACCESSDENIED). A client takes 0 as the
    // host's acceptance; any other answer, or no sink, gets the platform's verdict on peer. A server takes
    // any answer but 1 as acceptance.
    HRESULT RaiseVerifyEvent(IVeskMessageEvents* sink, bool client, const CERT_CONTEXT* peer) noexcept;

private:
    struct CTransfer;

    // The last outside reference closes an open handler.
    void LastRelease() noexcept override { Close(0); }

    // Handshake (ssl_handshake.cpp). Results below 2 mean "under way".
    HRESULT StartHandshake(IVeskIoOperation* op) noexcept;
    HRESULT HandshakeStep(IVeskIoOperation* op, uint32_t n) noexcept;
    HRESULT FinishHandshake(IVeskIoOperation* op, SecBuffer* input, const std::string& token) noexcept;
    HRESULT HandshakeEvent(IVeskIoOperation* op, uint64_t action) noexcept;
    // Gives op a buffer of at least the record size that keeps its first keep bytes, and reads after them.
    HRESULT ReadAfter(IVeskIoOperation* op, uint32_t keep) noexcept;
    HRESULT SendToken(IVeskIoOperation* op, const void* token, uint32_t length) noexcept;

    // Data phase (ssl_transfer.cpp).
    HRESULT TransferEvent(IVeskIoOperation* op, uint64_t action) noexcept;
    HRESULT ReadPump(IVeskIoOperation* r) noexcept;
    // On the frame thread: the pending reads a Read queued meet the held operation there.
    void ReadStep() noexcept;
    // Decrypts the records held at the start of r's buffer while the plaintext buffer has room.
    // False when a renegotiation took r over.
    bool Decode(IVeskIoOperation* r, CTransfer* t) noexcept;
    HRESULT WritePump() noexcept;
    // Encrypts w's bytes into internal; 0 with the byte count, or the provider's failure.
    HRESULT Encode(IVeskIoOperation* w, IVeskIoOperation* internal, uint32_t* bytes) noexcept;
    // Completes every pending read (and write) with code.
    void FailReads(uint32_t code) noexcept;
    void FailAll(uint32_t code) noexcept;

    // Socket state (ssl_socket.cpp).
    HRESULT NewFrameLocked(ITavrinThread* thread) noexcept;
    CInterfacePtr<ITavrin> Frame() const;
    HRESULT NewOperation(CInterfacePtr<IVeskIoOperation>* out) noexcept;
    std::shared_ptr<CTransfer> Transfer() const;
    void HandshakeExpired() noexcept;
    void SetHandshakeOp(IVeskIoOperation* op) noexcept;
    HRESULT Shut(bool notify, bool detach, uint32_t how) noexcept;
    HRESULT SendCloseNotify() noexcept;
    IVeskMessageEvents* HostSink(IVeskIoOperation* op, CInterfacePtr<IVeskMessageEvents>* holder) noexcept;

    CInterfacePtr<IVeskRawSocket> m_lower;
    CSchannelInterface m_binding;
    // The provider's context is used from the frame thread and from writers: one call at a time.
    std::mutex m_crypt;
    // Guards the pending lists and the held operation, and the few fields that other threads read; never
    // held while the lower socket, the provider or a completion is called.
    mutable common::CMutex m_lock;
    std::deque<CInterfacePtr<IVeskIoOperation>> m_reads;
    std::deque<CInterfacePtr<IVeskIoOperation>> m_writes;
    CInterfacePtr<ITavrinThread> m_thread;
    CInterfacePtr<ITavrin> m_frame;
    std::shared_ptr<CTransfer> m_transfer;
    // The operation of a handshake under way (under m_lock); frame thread only: the bytes it keeps, a
    // renegotiation under way.
    CInterfacePtr<IVeskIoOperation> m_handshakeOp;
    uint32_t m_handshakeKeep = 0;
    bool m_renegotiating = false;
    bool m_pumpPosted = false;  // under m_lock
    uint32_t m_handshakeTimeout = kDefaultHandshakeTimeout;
    std::string m_protocol;
    std::string m_target;
    bool m_client = true;
    const CERT_CONTEXT* m_cert = nullptr;  // a reference of ours
    SCHANNEL_CRED m_cred{};
};

// The export's work: arguments checked, the protocol text made, the trust settings handed to the layer once.
HRESULT CreateSslSocket(InstancesManager* manager, IUnknown** ppLower, const char* protocol,
                        void** ppObject) noexcept;

}  // namespace ssl
