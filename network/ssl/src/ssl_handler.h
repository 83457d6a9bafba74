#pragma once

// The TLS protocol socket's handler: the ISsl face over a lower socket, its binding to the security provider,
// its certificate and target, and the host events of the handshake. The TLS socket itself (handshake driving,
// data phase, listener) comes on top of this.

#include <mutex>
#include <string>

#include "credentials.h"
#include "pal/sspi.h"
#include "pal/wincrypt.h"
#include "schannel_interface.h"
#include "tavrin/sdk/com_object_chain.h"
#include "tavrin/sdk/interface_ptr.h"
#include "tavrin/sdk/interface_stubs.h"
#include "tavrin/tavrin.h"

namespace ssl {

inline constexpr std::string_view kEventCertGet = "server/cert.get";
inline constexpr std::string_view kEventClientVerify = "client/ssl.cert.verify";
inline constexpr std::string_view kEventServerVerify = "server/ssl.cert.verify";

class CVNetSslHandler final
    : public vesksdk::CComObjectChain<CVNetSslHandler, vesksdk::CMultiThreadModelObject,
                                      vesksdk::CVeskRawSocketStub<ISsl>> {
public:
    CVNetSslHandler(IVeskRawSocket* lower, std::string protocol) noexcept;
    // Over a binding of the caller's (tests script the provider).
    CVNetSslHandler(IVeskRawSocket* lower, std::string protocol,
                    const SecurityFunctionTableA& table) noexcept;
    ~CVNetSslHandler();

    // Forwarded to the lower socket.
    HRESULT GetHandle(uint32_t index, uint64_t* handle) noexcept override;
    HRESULT GetSockAddress(IStringSetter* pHost, void* pAddr, uint16_t* pPort,
                           uint32_t* af) noexcept override;
    HRESULT GetSockOpt(uint32_t index, int32_t level, int32_t optname, tagSTRING* value) noexcept override;
    HRESULT SetSockOpt(uint32_t index, int32_t level, int32_t optname, tagSTRING* value) noexcept override;
    // *size = the binding's maximum message; the lower socket's answer.
    HRESULT GetBlockSize(uint32_t* size) noexcept override;

    HRESULT SetCryptContext(tagSTRING target, const CERT_CONTEXT* pctx, tagSTRING cert,
                            tagSTRING password) noexcept override;
    HRESULT VerifyPeerCertificate(const CERT_CONTEXT* pctx, uint32_t flags) noexcept override;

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
    // "server/cert.get": the host may call SetCryptContext on this handler and set ";version".
    HRESULT RequestCertificate(IVeskMessageEvents* sink) noexcept;
    // The verification event at the end of a handshake: 1 refuses (E_ACCESSDENIED). A client takes 0 as the
    // host's acceptance; any other answer, or no sink, gets the platform's verdict on peer. A server takes
    // any answer but 1 as acceptance.
    HRESULT RaiseVerifyEvent(IVeskMessageEvents* sink, bool client, const CERT_CONTEXT* peer) noexcept;

private:
    CInterfacePtr<IVeskRawSocket> m_lower;
    CSchannelInterface m_binding;
    mutable std::mutex m_lock;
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
