#include "vnet_proxy_http_handler.h"

#include "tavrin/sdk/com_object.h"
#include "tavrin/sdk/interface_ptr.h"

namespace proxy {

namespace {

constinit vesksdk::CModuleLogger g_logger("CVeskPtlSocket(proxy.http)");

constexpr std::string_view kBasic = "Basic";
constexpr std::string_view kDigest = "Digest";

}  // namespace

CVNetProxyHttpHandler::CVNetProxyHttpHandler(IVeskNetwork* network, INet* inner) noexcept
    : CProxyHandler(network, inner, g_logger) {}

HRESULT CVNetProxyHttpHandler::Connect(tagSTRING host, uint32_t port, uint32_t priority, IVeskIoOperation* op,
                                       int32_t timeout) noexcept {
    return ConnectThroughProxy(host, port, priority, op, timeout);
}

HRESULT CVNetProxyHttpHandler::Request(tagSTRING a, tagSTRING b, IUnknown* head,
                                       IVeskIoOperation* op) noexcept {
    {
        common::CMutexGuard guard(m_lock);
        if (m_state != kStatePassing) return E_NOTIMPL;
    }
    CInterfaceQIPtr<INet> inner(m_wrapped.get());
    return inner ? inner->Request(a, b, head, op) : E_NOTIMPL;
}

HRESULT CVNetProxyHttpHandler::SetTunnelMode(uint32_t enable) noexcept {
    common::CMutexGuard guard(m_lock);
    m_tunnel = enable;
    return S_OK;
}

HRESULT CVNetProxyHttpHandler::CheckContext(std::string_view method, const std::string&,
                                            ProxyContext* context) {
    if (method.empty()) method = kBasic;
    if (!method.starts_with(kBasic) && !method.starts_with(kDigest)) return E_NOTIMPL;
    context->method.assign(method);
    return S_OK;
}

HRESULT CVNetProxyHttpHandler::NewSibling(IVeskRawSocket* clone, IUnknown** made) noexcept {
    CInterfaceQIPtr<INet> inner(clone);
    if (!inner) return E_NOINTERFACE;
    CVNetProxyHttpHandler* sibling = nullptr;
    if (const HRESULT hr =
            vesksdk::CreateObject<CVNetProxyHttpHandler>(&sibling, m_network.get(), inner.get());
        hr != S_OK)
        return hr;
    {
        common::CMutexGuard guard(m_lock);
        sibling->InheritFrom(*this);
    }
    *made = sibling->Self();
    return S_OK;
}

}  // namespace proxy
