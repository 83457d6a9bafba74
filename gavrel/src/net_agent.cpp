/*
 * Starts proxy sessions on client connections and passes inbound connections to a sink chosen by
 * local port. Startup fetches the network object and two host settings, which the accessors then
 * hand out; Connect checks its arguments and gives the connection to the SOCKS or FTP session
 * starter. AddPortRoute enters a sink in the route map, and whichever comes first of OnMessage,
 * RemovePortRoute and Shutdown takes it out. The map and the held objects change under m_lock, but
 * a sink taken out is called and released after it.
 */
#include "net_agent.h"

#include <new>
#include <utility>

#include "ftpx_server_handler.h"
#include "socks_server_handler.h"
#include "tavrin/codes.h"
#include "tavrin/sdk/keyval_setter.h"
#include "tavrin/sdk/log_line.h"
#include "tavrin/sdk/logger_client.h"
#include "tavrin/sdk/out_param.h"
#include "tavrin/sdk/string_pair.h"

namespace gavrel {

namespace {

constinit vesksdk::CModuleLogger g_logger("gavrel");

constexpr std::string_view kNetworkName = "com.app.telvor";
// Startup does not read its params: the anonymous password is a start-up setting of the host.
constexpr std::string_view kAnonymousPasswordKey = "gavrel_anonymous_password";
constexpr std::string_view kAnonymousPassword = "a@b.org";
constexpr std::string_view kAnonymousUser = "anonymous";
// Unsafe: lets PORT, EPRT and passive replies name any host (FTP bounce).
constexpr std::string_view kFtpBounceKey = "gavrel_ftp_bounce";

// Falls back to the built-in password when the settings object is missing or the key is absent or
// empty.
std::string ReadAnonymousPassword(InstancesManager* manager) {
    CInterfacePtr<IKeyvalSetter> settings;
    std::string value;
    if (vesksdk::GetInstanceInto(manager, "sysargv", &settings) == S_OK && settings &&
        vesksdk::GetKeyvalString(settings.get(), kAnonymousPasswordKey, &value) == S_OK && !value.empty())
        return value;
    return std::string(kAnonymousPassword);
}

// Only the exact value 1 turns the setting on; a failed read or any other text leaves it off.
bool ReadFtpBounce(InstancesManager* manager) {
    CInterfacePtr<IKeyvalSetter> settings;
    std::string value;
    return vesksdk::GetInstanceInto(manager, "sysargv", &settings) == S_OK && settings &&
           vesksdk::GetKeyvalString(settings.get(), kFtpBounceKey, &value) == S_OK && value == "1";
}

}  // namespace

HRESULT CVeskNetAgent::New(void** out) noexcept {
    if (out == nullptr) return E_INVALIDARG;
    *out = nullptr;
    ITavrinPlugin* plugin = nullptr;
    // The object is created through its ITavrinPlugin face, so a caller must cast the void pointer
    // back to that type first.
    if (const HRESULT hr = vesksdk::CreateObject<CVeskNetAgent>(&plugin); hr != S_OK) return hr;
    *out = plugin;
    return S_OK;
}

HRESULT CVeskNetAgent::Startup(InstancesManager* manager, IUnknown*, IKeyvalSetter*) noexcept {
    if (manager == nullptr) return E_NOTIMPL;
    CInterfacePtr<IVeskNetwork> network;
    if (manager->Verify(vesksdk::MakeStringPair(kNetworkName)) != S_OK ||
        vesksdk::GetInstanceInto(manager, kNetworkName, &network) != S_OK || !network)
        return E_NOTIMPL;
    std::string password;
    bool bounce = false;
    // Copying the strings may throw, and an exception leaving a noexcept method would end the
    // process. A failure here comes before the members are touched, so they keep their values.
    try {
        password = ReadAnonymousPassword(manager);
        bounce = ReadFtpBounce(manager);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    {
        common::CMutexGuard guard(m_lock);
        m_manager = manager;
        m_network = std::move(network);
        m_anonymousPassword = std::move(password);
        m_ftpBounce = bounce;
    }
    vesksdk::SetInstancesManager(manager);
    return S_OK;
}

HRESULT CVeskNetAgent::Shutdown() noexcept {
    std::map<uint16_t, Entry> routes;
    CInterfacePtr<IVeskNetwork> network;
    CInterfacePtr<InstancesManager> manager;
    {
        // The members are emptied under the lock, so later calls find no route and no network,
        // while the references themselves are released after it.
        common::CMutexGuard guard(m_lock);
        routes.swap(m_routes);
        network = std::move(m_network);
        manager = std::move(m_manager);
    }
    // The sinks go after the lock: a sink's last release may run a session's close, which removes its route.
    routes.clear();
    return S_OK;
}

// The copy is made under the lock and holds its own reference, so a Shutdown on another thread
// cannot take the object away from the caller.
CInterfacePtr<IVeskNetwork> CVeskNetAgent::Network() noexcept {
    common::CMutexGuard guard(m_lock);
    return m_network;
}

std::string CVeskNetAgent::AnonymousAccount() const {
    common::CMutexGuard guard(const_cast<common::CMutex&>(m_lock));
    return std::string(kAnonymousUser) + ":" + m_anonymousPassword;
}

HRESULT CVeskNetAgent::Connect(IVeskRawSocket* lpVeskRawSocket, tagSTRING protocol,
                               IVeskIoOperation* lpVeskIoOperation, uint32_t timeout) noexcept {
    const std::string_view name = vesksdk::ViewOf(protocol);
    VESK_LOG(g_logger, 3,
             "Connect: lpVeskRawSocket=" << vesksdk::Ptr(lpVeskRawSocket) << ", protocol=" << name
                                         << ", lpVeskIoOperation=" << vesksdk::Ptr(lpVeskIoOperation)
                                         << ", timeout=" << timeout);
    const char* text = protocol.text;
    if (lpVeskIoOperation == nullptr || lpVeskRawSocket == nullptr || text == nullptr || protocol.length == 0)
        return E_INVALIDARG;
    // Both pointers ask for the interface a session needs; an operation or socket without it, such
    // as a UDP socket, gives null and E_INVALIDARG.
    CInterfaceQIPtr<IVeskNetIoOperation> op(lpVeskIoOperation);
    CInterfaceQIPtr<IVeskTcpSocket> socket(lpVeskRawSocket);
    if (!op || !socket) return E_INVALIDARG;
    // Stamped only after the argument checks: an operation refused with E_INVALIDARG keeps its
    // parameters, while one refused for its protocol name is already stamped.
    lpVeskIoOperation->SetOpParams(MSG_IOCOMPLETE, nullptr, IO_CONNECT);
    if (name == "socks") return StartSocksSession(this, socket.get(), op.get(), timeout);
    if (name == "ftp") return StartFtpxSession(this, socket.get(), op.get(), timeout);
    // HTTP sessions are not served yet.
    VESK_LOG(g_logger, 5, "[" << vesksdk::Ptr(this) << "]not support agent: " << name);
    return E_NOTIMPL;
}

HRESULT CVeskNetAgent::OnMessage(uint32_t, uint64_t lparam1, uint64_t lparam2, IUnknown** object) noexcept {
    if (object == nullptr) return E_INVALIDARG;
    const auto port = static_cast<uint16_t>(lparam1 & 0xFFFF);
    CInterfacePtr<IVeskMessageEvents> sink;
    {
        common::CMutexGuard guard(m_lock);
        const auto found = m_routes.find(port);
        if (found == m_routes.end()) return S_FALSE;
        // Taking the sink out with its entry makes a route serve one connection; the next on that
        // port gets S_FALSE.
        sink = std::move(found->second.sink);
        m_routes.erase(found);
    }
    // Called without the lock, so the sink may itself add or remove routes.
    return sink->OnMessage(MSG_IOCOMPLETE, lparam1, lparam2, object);
}

PortRoute CVeskNetAgent::AddPortRoute(uint16_t port, IVeskMessageEvents* sink) noexcept {
    if (sink == nullptr) return {};
    try {
        common::CMutexGuard guard(m_lock);
        // The first serial is 1, since 0 marks the end route. An attempt refused below uses up a
        // number too; serials need only be unique.
        const uint64_t serial = ++m_serial;
        if (!m_routes.try_emplace(port, Entry{serial, CInterfacePtr<IVeskMessageEvents>(sink)}).second)
            return {};
        return {port, serial};
    } catch (const std::bad_alloc&) {
        return {};
    }
}

void CVeskNetAgent::RemovePortRoute(PortRoute& route) noexcept {
    if (route.IsEnd()) return;
    CInterfacePtr<IVeskMessageEvents> sink;
    {
        common::CMutexGuard guard(m_lock);
        const auto found = m_routes.find(route.port);
        // The port may have been routed anew since this route was made; the serials then differ
        // and the newer entry stays.
        if (found != m_routes.end() && found->second.serial == route.serial) {
            sink = std::move(found->second.sink);
            m_routes.erase(found);
        }
        route = {};
    }
}

}  // namespace gavrel
