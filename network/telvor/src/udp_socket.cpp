/*
 * Adds datagram behaviour to a raw socket base that does the underlying socket work. Both forms of
 * Open run the base's Open and then set options on the handle it holds. Bind and the group calls
 * fetch that handle first and return ERROR_INVALID_HANDLE when there is none, so the base must
 * hold a socket before they are used. Clone pairs a cloned base with a new wrapper, so two
 * wrappers do not share one base.
 */
#include "udp_socket.h"

#include "group_membership.h"
#include "log_text.h"
#include "net_io_operation.h"
#include "sock_records.h"
#include "socket_routines.h"
#include "tavrin/codes.h"
#include "tavrin/sdk/log_line.h"
#include "tavrin/sdk/logger_client.h"
#include "tavrin/sdk/operation_helpers.h"
#include "tavrin/sdk/out_param.h"
#include "tavrin/sdk/string_pair.h"

namespace telvor {

namespace {

constinit vesksdk::CModuleLogger g_logger("CVeskUdpSocket");

}  // namespace

// HOLDER_SELF has to be answered here: passed on, it would reach the base instead of this wrapper.
HRESULT CVeskUdpSocket::Get(uint32_t index, uint32_t reserved, REFIID riid, void** ppv) noexcept {
    if (index == HOLDER_SELF) {
        if (ppv == nullptr) return E_INVALIDARG;
        return QueryInterface(riid, ppv);
    }
    return m_inner->Get(index, reserved, riid, ppv);
}

HRESULT CVeskUdpSocket::Set(uint32_t index, uint32_t reserved, IUnknown* object) noexcept {
    return m_inner->Set(index, reserved, object);
}

// Takes 28 bytes off the base's size: 1500 becomes 1472, while 28 or less gives 0 because the
// unsigned subtraction would wrap. The result is S_FALSE even when a size was written, so callers
// cannot use S_OK as the sign of success.
HRESULT CVeskUdpSocket::GetBlockSize(uint32_t* size) noexcept {
    uint32_t inner = 0;
    m_inner->GetBlockSize(&inner);
    if (size != nullptr) *size = inner > 28 ? inner - 28 : 0;
    return S_FALSE;
}

HRESULT CVeskUdpSocket::Clone(IUnknown* existing, REFIID riid, void** ppv) noexcept {
    if (ppv == nullptr) return E_INVALIDARG;
    if (existing != nullptr) return existing->QueryInterface(riid, ppv);
    CInterfacePtr<IVeskRawSocket> base;
    if (const HRESULT hr = m_inner->Clone(nullptr, vesksdk::IidOf(base), vesksdk::PutVoid(base)); hr != S_OK)
        return hr;
    // A raw socket base clones into a raw socket base; the new UDP socket takes the reference over.
    auto* copy = static_cast<CVeskRawSocket*>(base.Detach());
    IVeskUdpSocket* made = nullptr;
    // The constructor adopts the reference in copy. When creation fails nothing has adopted it, so
    // it is released by hand below.
    if (const HRESULT hr = vesksdk::CreateObject<CVeskUdpSocket>(&made, copy); hr != S_OK) {
        static_cast<IVeskRawSocket*>(copy)->Release();
        return hr;
    }
    // Adopts the creation reference; QueryInterface adds the caller's own, and if riid is refused
    // the new socket goes away on return.
    CInterfacePtr<IVeskUdpSocket> owned(made, false);
    return owned->QueryInterface(riid, ppv);
}

HRESULT CVeskUdpSocket::Open(ITavrinThread* thread, int32_t af, int32_t type, int32_t protocol) noexcept {
    const HRESULT hr = m_inner->Open(thread, af, type, protocol);
    if (hr == S_OK) {
        const int on = 1;
        // The option's result is not looked at, so Open still reports S_OK if broadcast is
        // refused.
        setsockopt(m_inner->Handle(0), SOL_SOCKET, SO_BROADCAST, reinterpret_cast<const char*>(&on),
                   sizeof(on));
    }
    return hr;
}

HRESULT CVeskUdpSocket::Bind(tagSTRING host, uint32_t port, uint32_t reuse, IVeskIoOperation* op) noexcept {
    VESK_LOG(g_logger, 3,
             "Bind: host=" << LogText(host) << ", port=" << port << ", reuse=" << reuse
                           << ", lpVeskIoOperation=" << op);
    const SOCKET s = m_inner->Handle(0);
    // This early return does not complete op; the caller learns of it from the return value alone.
    if (s == INVALID_SOCKET) return ERROR_INVALID_HANDLE;
    vesksdk::SockAddressRecord local{};
    vesksdk::SockAddressRecord* record = BindRecordOf(op, &local);
    const HRESULT hr = BindSockAddress(s, m_inner->Family(), vesksdk::ViewOf(host),
                                       static_cast<uint16_t>(port), reuse, record, m_inner.get());
    if (op == nullptr) return hr;
    // The bind's own result travels in the operation; the caller learns whether it was delivered.
    return vesksdk::CompleteVeskIoOperation(op, static_cast<uint32_t>(hr), nullptr);
}

HRESULT CVeskUdpSocket::Open(ITavrinThread* thread, int32_t af, int32_t type, int32_t protocol, uint32_t ttl,
                             uint32_t loop) noexcept {
    // Goes through the four-argument Open, so a group socket gets broadcast as well. The multicast
    // options come after it because they need the open handle.
    const HRESULT hr = Open(thread, af, type, protocol);
    if (hr != S_OK) return hr;
    const SOCKET s = m_inner->Handle(1);
    if (s != INVALID_SOCKET) SetMulticastOptions(s, m_inner->Family(), ttl, loop);
    return hr;
}

HRESULT CVeskUdpSocket::Membership(tagSTRING ihost, tagSTRING mhost, bool add) noexcept {
    const SOCKET s = m_inner->Handle(0);
    if (s == INVALID_SOCKET) return ERROR_INVALID_HANDLE;
    return ChangeGroupMembership(s, m_inner->Family(), vesksdk::ViewOf(ihost), vesksdk::ViewOf(mhost), add);
}

HRESULT CVeskUdpSocket::Add(tagSTRING ihost, tagSTRING mhost) noexcept {
    VESK_LOG(g_logger, 3, "Add: ihost=" << LogText(ihost) << ", mhost=" << LogText(mhost));
    return Membership(ihost, mhost, true);
}

HRESULT CVeskUdpSocket::Pop(tagSTRING ihost, tagSTRING mhost) noexcept {
    VESK_LOG(g_logger, 3, "Pop: ihost=" << LogText(ihost) << ", mhost=" << LogText(mhost));
    return Membership(ihost, mhost, false);
}

}  // namespace telvor
