/*
 * Gathers what a message socket is built from: the parsed protocol, the network object and the
 * lower socket, wrapped in TLS when the transport and the matching flag ask for it. The caller's
 * output pointer is only cleared here.
 */
#include "socket_factory.h"

#include "tavrin/sdk/out_param.h"
#include "tavrin/sdk/string_pair.h"

namespace msgsock {

HRESULT PrepareSocket(InstancesManager* manager, IUnknown** ppLower, const char* protocol, void** ppObject,
                      bool wrapTls, bool wrapSsl, SocketParts* out) noexcept {
    if (ppObject == nullptr) return E_INVALIDARG;
    *ppObject = nullptr;
    if (ppLower == nullptr || *ppLower == nullptr) return E_INVALIDARG;
    if (const HRESULT hr = ParseProtocolText(protocol, &out->transport, &out->version); hr != S_OK) return hr;
    // A missing network object is no error at this point; it matters only if wrapping is needed.
    if (manager != nullptr) vesksdk::GetInstanceInto(manager, "telvor", &out->network);
    CInterfacePtr<IUnknown> lower(*ppLower);
    if ((out->transport == Transport::Tls && wrapTls) || (out->transport == Transport::Ssl && wrapSsl)) {
        // TLS from the first byte: the TLS plug-in's socket over the caller's, with no version of ours.
        if (!out->network) return E_NOTIMPL;
        void* wrapped = nullptr;
        // The call gets a local pointer, so the caller's *ppLower stays unchanged whatever is
        // written through it.
        IUnknown* inner = lower.get();
        const HRESULT hr = out->network->CreateVeskPtlSocket(vesksdk::MakeStringPair("ssl"), &inner,
                                                             vesksdk::MakeStringPair("tls"), &wrapped);
        if (hr != S_OK || wrapped == nullptr) return hr != S_OK ? hr : E_NOTIMPL;
        lower = CInterfacePtr<IUnknown>(static_cast<IUnknown*>(wrapped), false);
    }
    if (vesksdk::QueryInto(lower.get(), &out->lower) != S_OK || !out->lower) return E_INVALIDARG;
    return S_OK;
}

}  // namespace msgsock
