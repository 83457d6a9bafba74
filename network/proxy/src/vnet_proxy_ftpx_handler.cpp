#include "vnet_proxy_ftpx_handler.h"

#include "tavrin/sdk/com_object.h"
#include "tavrin/sdk/interface_ptr.h"

namespace proxy {

namespace {

constinit vesksdk::CModuleLogger g_logger("CVeskPtlSocket(proxy.ftpx)");

// The log-in commands a FTP proxy knows: a user name with the target in it, an OPEN or a SITE of the target.
constexpr std::string_view kUser = "USER";
constexpr std::string_view kOpen = "OPEN";
constexpr std::string_view kSite = "SITE";

}  // namespace

CVNetProxyFtpxHandler::CVNetProxyFtpxHandler(IVeskNetwork* network, INet* inner) noexcept
    : CProxyHandler(network, inner, g_logger) {}

HRESULT CVNetProxyFtpxHandler::Connect(tagSTRING host, uint32_t port, uint32_t priority, IVeskIoOperation* op,
                                       int32_t timeout) noexcept {
    return ConnectThroughProxy(host, port, priority, op, timeout);
}

HRESULT CVNetProxyFtpxHandler::Request(tagSTRING a, tagSTRING b, IUnknown* head,
                                       IVeskIoOperation* op) noexcept {
    {
        common::CMutexGuard guard(m_lock);
        if (m_state != kStatePassing) return E_NOTIMPL;
    }
    CInterfaceQIPtr<INet> inner(m_wrapped.get());
    return inner ? inner->Request(a, b, head, op) : E_NOTIMPL;
}

HRESULT CVNetProxyFtpxHandler::CheckContext(std::string_view method, const std::string& account,
                                            ProxyContext* context) {
    const size_t colon = account.find(':');
    context->user.assign(account, 0, colon);
    context->password = colon == std::string::npos ? std::string() : account.substr(colon + 1);
    if (method.empty()) method = context->user.empty() ? kOpen : kUser;
    if (method != kUser && method != kOpen && method != kSite) return E_INVALIDARG;
    if (method == kUser && context->user.empty()) return E_INVALIDARG;
    context->method.assign(method);
    return S_OK;
}

HRESULT CVNetProxyFtpxHandler::NewSibling(IVeskRawSocket* clone, IUnknown** made) noexcept {
    CInterfaceQIPtr<INet> inner(clone);
    if (!inner) return E_NOINTERFACE;
    CVNetProxyFtpxHandler* sibling = nullptr;
    if (const HRESULT hr =
            vesksdk::CreateObject<CVNetProxyFtpxHandler>(&sibling, m_network.get(), inner.get());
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
