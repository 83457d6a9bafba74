#include "vnet_socks_handler.h"

#include "tavrin/sdk/com_object.h"

namespace proxy {

namespace {

constinit vesksdk::CModuleLogger g_logger("CVeskPtlSocket(proxy.socks)");

}  // namespace

CVNetSocksHandler::CVNetSocksHandler(IVeskNetwork* network, IVeskRawSocket* lower, uint32_t major,
                                     uint32_t minor) noexcept
    : CProxyHandler(network, lower, g_logger), m_major(major), m_minor(minor) {}

// The SOCKS dialogues come with the SOCKS client; until then these fail at once.
HRESULT CVNetSocksHandler::Connect(tagSTRING, uint32_t, uint32_t, IVeskIoOperation*, int32_t) noexcept {
    return E_NOTIMPL;
}

HRESULT CVNetSocksHandler::Bind(tagSTRING, uint32_t, uint32_t, IVeskIoOperation*) noexcept {
    return E_NOTIMPL;
}

HRESULT CVNetSocksHandler::Accept(IVeskIoOperation*) noexcept { return E_NOTIMPL; }

HRESULT CVNetSocksHandler::CheckContext(std::string_view, const std::string&, ProxyContext*) { return S_OK; }

HRESULT CVNetSocksHandler::NewSibling(IVeskRawSocket* clone, IUnknown** made) noexcept {
    CVNetSocksHandler* sibling = nullptr;
    if (const HRESULT hr =
            vesksdk::CreateObject<CVNetSocksHandler>(&sibling, m_network.get(), clone, m_major, m_minor);
        hr != S_OK)
        return hr;
    {
        common::CMutexGuard guard(m_lock);
        sibling->InheritFrom(*this);
    }
    *made = sibling->Self();
    return S_OK;
}

HRESULT CVNetSocksHandler::NewAttachOperation(ITavrin* frame, CInterfacePtr<IVeskIoOperation>* out) noexcept {
    return frame->Pop(0, out->put());
}

}  // namespace proxy
