/*
 * Creates the plug-in's sockets, operations and resolvers, and keeps the companions they share.
 * Startup builds the speed controllers and the link manager and publishes them together under
 * m_lock; Get lends them out and makes the DNS resolver on first request; Shutdown takes them all
 * back. Protocol sockets and application services come from other modules, reached by owner name
 * through m_modules. Objects are released and outside code is called with m_lock free, because
 * either may call back into the network.
 */
#include "vesk_network.h"

#include <vector>

#include "default_family.h"
#include "dns_resolver.h"
#include "hosts_file.h"
#include "icmp_socket.h"
#include "listen_backlog.h"
#include "log_text.h"
#include "net_io_operation.h"
#include "pal/iphlpapi.h"
#include "pal/winsock.h"
#include "raw_socket.h"
#include "tavrin/codes.h"
#include "tavrin/sdk/keyval_setter.h"
#include "tavrin/sdk/log_line.h"
#include "tavrin/sdk/logger_client.h"
#include "tavrin/sdk/out_param.h"
#include "tavrin/sdk/string_pair.h"
#include "tavrin/sdk/string_setter.h"
#include "tcp_listener.h"
#include "tcp_socket.h"
#include "tcplink_manager.h"
#include "udp_socket.h"

namespace telvor {

namespace {

constinit vesksdk::CModuleLogger g_logger("CVeskNetwork");

using PtlSocketFactory = HRESULT (*)(InstancesManager* manager, IUnknown** pParam1, const char* param2,
                                     void** ppObject);
using AppServiceFactory = HRESULT (*)(InstancesManager* manager, void* pParam1, const char* param2,
                                      IUnknown* events, void** ppObject);

// A tagSTRING is not terminated; the protocol factories take a terminated text, or null when empty.
const char* TerminatedOrNull(const std::string& copy) noexcept {
    // The pointer belongs to copy, so the string must outlive the factory call that receives it.
    return copy.empty() ? nullptr : copy.c_str();
}

}  // namespace

HRESULT CVeskNetwork::New(void** out) noexcept {
    if (out == nullptr) return E_INVALIDARG;
    *out = nullptr;
    ITavrinPlugin* plugin = nullptr;
    // Created through an ITavrinPlugin pointer so that the void* handed out is exactly that face;
    // with several interfaces on one object, another face could have a different address.
    const HRESULT hr = vesksdk::CreateObject<CVeskNetwork>(&plugin);
    if (hr != S_OK) return hr;
    *out = plugin;
    return S_OK;
}

CVeskNetwork::CVeskNetwork() noexcept = default;

CVeskNetwork::~CVeskNetwork() {
    // Balances the WSAStartup of Startup here and not in Shutdown, so Winsock stays up for as long
    // as the network object itself is referenced.
    if (m_winsock) WSACleanup();
}

// The frame supplies a plain operation and CVeskNetIoOperation wraps it with an address family.
// The type argument is never sent to the frame: it serves as the family, and OP_TYPE_DEFAULT
// selects the one Startup set as default.
HRESULT CVeskNetwork::CreateVeskIoOperation(ITavrin* frame, uint32_t type, uint32_t flags, REFIID riid,
                                            void** ppObject) noexcept {
    VESK_LOG(g_logger, 3,
             "CreateVeskIoOperation: frame=" << frame << ", type=" << type << ", flags=" << flags
                                             << ", ppObject=" << ppObject);
    if (frame == nullptr || ppObject == nullptr) return E_INVALIDARG;
    *ppObject = nullptr;
    CInterfacePtr<IVeskIoOperation> inner;
    if (const HRESULT hr = frame->CreateVeskIoOperation(OP_TYPE_DEFAULT, flags, inner.put()); hr != S_OK)
        return hr;
    // Guards against a frame that reports S_OK without giving an operation.
    if (!inner) return E_FAIL;
    const uint32_t family = type == OP_TYPE_DEFAULT ? DefaultFamily() : type;
    return CVeskNetIoOperation::New(inner.get(), family, riid, ppObject);
}

HRESULT CVeskNetwork::CreateVeskDnsResolver(tagSTRING owner, void* pParam1, tagSTRING param2,
                                            const tagSTRING* pFile, IVeskDnsResolver** ppObject) noexcept {
    VESK_LOG(g_logger, 3,
             "CreateVeskDnsResolver: owner="
                 << LogText(owner) << ", pParam1=" << pParam1 << ", param2=" << LogText(param2)
                 << ", pFile=" << (pFile != nullptr ? LogText(*pFile) : "0") << ", ppObject=" << ppObject);
    if (ppObject == nullptr) return E_INVALIDARG;
    *ppObject = nullptr;
    try {
        // A local reference keeps the manager alive through the whole call, even if Shutdown drops
        // the network's own meanwhile.
        CInterfacePtr<InstancesManager> manager = Manager();
        CInterfacePtr<IMultiLanguage2> mlang;
        // The language service is fetched only when a hosts file is named; otherwise HostsPathOf
        // gets a null one.
        if (manager && pFile != nullptr && pFile->length != 0) {
            vesksdk::GetInstanceInto(manager.get(), "multilanguage", &mlang);
        }
        CVeskDnsResolver* resolver = nullptr;
        if (const HRESULT hr =
                CVeskDnsResolver::New(manager.get(), HostsPathOf(pFile, mlang.get()), &resolver);
            hr != S_OK) {
            return hr;
        }
        // The resolver exists before its plug-in is loaded, and it is handed out with S_OK
        // whatever the load does.
        resolver->LoadPlugin(manager.get(), vesksdk::ViewOf(owner), pParam1, vesksdk::ViewOf(param2));
        *ppObject = resolver;
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

HRESULT CVeskNetwork::CreateVeskRawSocket(uint32_t type, IVeskRawSocket** ppObject) noexcept {
    VESK_LOG(g_logger, 3, "CreateVeskRawSocket: type=" << type << ", ppObject=" << ppObject);
    if (ppObject == nullptr) return E_INVALIDARG;
    *ppObject = nullptr;
    // Types other than plain and ICMP are refused, with *ppObject already null.
    if (type != RAW_SOCKET_PLAIN && type != RAW_SOCKET_ICMP) return E_NOTIMPL;
    if (type == RAW_SOCKET_ICMP) return vesksdk::CreateObject<CIcmpSocket>(ppObject, this);
    CVeskRawSocket* socket = CVeskRawSocket::New(this, kSocketDatagram, nullptr, nullptr);
    if (socket == nullptr) return E_OUTOFMEMORY;
    *ppObject = socket;
    return S_OK;
}

HRESULT CVeskNetwork::CreateVeskUdpSocket(IVeskUdpSocket** ppObject) noexcept {
    VESK_LOG(g_logger, 3, "CreateVeskUdpSocket: ppObject=" << ppObject);
    if (ppObject == nullptr) return E_INVALIDARG;
    *ppObject = nullptr;
    CVeskRawSocket* inner = CVeskRawSocket::New(this, kSocketDatagram, nullptr, nullptr);
    if (inner == nullptr) return E_OUTOFMEMORY;
    // On success the UDP socket has adopted inner's reference; on failure it is still held here
    // and has to be released.
    const HRESULT hr = vesksdk::CreateObject<CVeskUdpSocket>(ppObject, inner);
    if (hr != S_OK) static_cast<IVeskRawSocket*>(inner)->Release();
    return hr;
}

HRESULT CVeskNetwork::CreateVeskTcpSocket(IVeskTcpSocket** ppObject) noexcept {
    VESK_LOG(g_logger, 3, "CreateVeskTcpSocket: ppObject=" << ppObject);
    if (ppObject == nullptr) return E_INVALIDARG;
    *ppObject = nullptr;
    // Unlike the UDP case, this pointer gives up its reference on return, so the TCP socket needs
    // one of its own to keep inner.
    CInterfacePtr<CVeskRawSocket> inner(CVeskRawSocket::New(this, kSocketStream, nullptr, nullptr), false);
    if (!inner) return E_OUTOFMEMORY;
    return CVeskTcpSocket::New(inner.get(), 0, IID_IVeskTcpSocket, reinterpret_cast<void**>(ppObject));
}

HRESULT CVeskNetwork::CreateVeskTcpSocketListener(tagSTRING argv,
                                                  IVeskTcpSocketListener** ppObject) noexcept {
    VESK_LOG(g_logger, 3, "CreateVeskTcpSocketListener: argv=" << LogText(argv) << ", ppObject=" << ppObject);
    if (ppObject == nullptr) return E_INVALIDARG;
    *ppObject = nullptr;
    // The text in argv serves only to work out the listen backlog.
    CVeskTcpSocketListener* listener =
        CVeskTcpSocketListener::New(this, ListenBacklogOf(vesksdk::ViewOf(argv)));
    if (listener == nullptr) return E_OUTOFMEMORY;
    *ppObject = listener;
    return S_OK;
}

// Owner names the module. m_modules finds its "CreateVeskPtlSocket" entry and passes it to the
// lambda, which casts it to the factory type, so the signature in PtlSocketFactory must match what
// the modules export.
HRESULT CVeskNetwork::CreateVeskPtlSocket(tagSTRING owner, IUnknown** pParam1, tagSTRING protocol,
                                          void** ppObject) noexcept {
    VESK_LOG(g_logger, 3,
             "CreateVeskPtlSocket: owner=" << LogText(owner) << ", pParam1=" << pParam1
                                           << ", param2=" << LogText(protocol) << ", ppObject=" << ppObject);
    if (ppObject == nullptr || owner.length == 0 || owner.text == nullptr) return E_INVALIDARG;
    try {
        // The copy and the manager reference are locals of this method so that both last until the
        // factory has returned.
        const std::string param2(vesksdk::ViewOf(protocol));
        CInterfacePtr<InstancesManager> manager = Manager();
        return m_modules.Call(manager.get(), vesksdk::ViewOf(owner), "CreateVeskPtlSocket", [&](void* entry) {
            return reinterpret_cast<PtlSocketFactory>(entry)(manager.get(), pParam1, TerminatedOrNull(param2),
                                                             ppObject);
        });
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

// Works as CreateVeskPtlSocket does, with another entry name and a factory that also takes the
// events sink.
HRESULT CVeskNetwork::CreateAppService(tagSTRING owner, void* pParam1, tagSTRING argv, IUnknown* events,
                                       void** ppObject) noexcept {
    VESK_LOG(g_logger, 3,
             "CreateAppService: owner=" << LogText(owner) << ", pParam1=" << pParam1
                                        << ", param2=" << LogText(argv) << ", events=" << events
                                        << ", ppObject=" << ppObject);
    if (ppObject == nullptr || owner.length == 0 || owner.text == nullptr) return E_INVALIDARG;
    try {
        const std::string param2(vesksdk::ViewOf(argv));
        CInterfacePtr<InstancesManager> manager = Manager();
        return m_modules.Call(manager.get(), vesksdk::ViewOf(owner), "CreateAppService", [&](void* entry) {
            return reinterpret_cast<AppServiceFactory>(entry)(manager.get(), pParam1,
                                                              TerminatedOrNull(param2), events, ppObject);
        });
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

// Asks for the size first, then for the list, and reports each adapter to events on the calling
// thread. Windows error codes come back unconverted as positive numbers, so callers should compare
// with S_OK and not test the sign.
HRESULT CVeskNetwork::EnumLocalAdapter(uint32_t af, uint32_t flags, IVeskMessageEvents* events) noexcept {
    VESK_LOG(g_logger, 3, "EnumLocalAdapter: af=" << af << ", flags=" << flags << ", events=" << events);
    if (events == nullptr) return E_INVALIDARG;
    if (flags == 0) flags = GAA_FLAG_INCLUDE_PREFIX;
    ULONG size = 0;
    ULONG result = GetAdaptersAddresses(af, flags, nullptr, nullptr, &size);
    // With no buffer given, the normal answer is the buffer overflow code, 111, with the needed
    // size filled in. Anything else ends the call here and nothing is reported.
    if (result != 111) return static_cast<HRESULT>(result);
    try {
        // 8-byte units: the records hold pointers.
        std::vector<uint64_t> buffer((size + sizeof(uint64_t) - 1) / sizeof(uint64_t));
        auto* list = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data());
        // The list may have grown since the size was asked for; the call then fails again and its
        // code is returned without a retry.
        result = GetAdaptersAddresses(af, flags, nullptr, list, &size);
        if (result != 0) return static_cast<HRESULT>(result);
        for (IP_ADAPTER_ADDRESSES* adapter = list; adapter != nullptr; adapter = adapter->Next) {
            // The record lies in buffer, which is freed when this method returns, so a sink must
            // copy what it wants to keep.
            events->OnMessage(MSG_STATE, adapter->IfType, reinterpret_cast<uint64_t>(adapter), nullptr);
        }
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    return static_cast<HRESULT>(result);
}

// The position of each entry is the contract with the caller: existing slots must keep their
// order, and table must have room for six pointers.
HRESULT CVeskNetwork::GetProcTable(uint32_t flag, void* table) noexcept {
    if (flag != 0) return E_NOTIMPL;
    if (table == nullptr) return E_INVALIDARG;
    void** entries = static_cast<void**>(table);
    entries[0] = reinterpret_cast<void*>(&WSACreateEvent);
    entries[1] = reinterpret_cast<void*>(&WSAEventSelect);
    entries[2] = reinterpret_cast<void*>(&WSASetEvent);
    entries[3] = reinterpret_cast<void*>(&WSAResetEvent);
    entries[4] = reinterpret_cast<void*>(&WSACloseEvent);
    entries[5] = reinterpret_cast<void*>(&WSAEnumNetworkEvents);
    return S_OK;
}

// Copies the pointer under the lock, so the caller owns a reference that a concurrent Shutdown
// cannot take away. An unknown index would land on the link manager, which is why Get filters the
// index first.
CInterfacePtr<IUnknown> CVeskNetwork::Held(uint32_t index) noexcept {
    common::CMutexGuard guard(m_lock);
    switch (index) {
        case HOLDER_READ_CONTROLLER:
        case HOLDER_WRITE_CONTROLLER:
            // The index is used directly as the array position, so both controller constants must
            // stay within 0 and 1.
            return CInterfacePtr<IUnknown>(m_controllers[index].get());
        case HOLDER_RESOLVER:
            return CInterfacePtr<IUnknown>(m_resolver.get());
        default:
            return CInterfacePtr<IUnknown>(m_linkManager.get());
    }
}

HRESULT CVeskNetwork::Get(uint32_t index, uint32_t, REFIID riid, void** ppv) noexcept {
    if (ppv == nullptr) return E_INVALIDARG;
    *ppv = nullptr;
    if (index != HOLDER_READ_CONTROLLER && index != HOLDER_WRITE_CONTROLLER && index != HOLDER_RESOLVER &&
        index != HOLDER_LINK_MANAGER) {
        return E_NOTIMPL;
    }
    // The usual path: a companion that already exists is returned without touching
    // m_resolverMaking.
    CInterfacePtr<IUnknown> held = Held(index);
    if (!held && index == HOLDER_RESOLVER) {
        // One maker at a time, so concurrent first requests make one resolver; the network's own lock is not
        // held meanwhile: the DNS plug-in it loads makes sockets of this network on its own threads.
        common::CMutexGuard making(m_resolverMaking);
        std::string url;
        bool started = false;
        {
            common::CMutexGuard guard(m_lock);
            // Looks again now that this thread is the maker. If threads A and B both found no
            // resolver, B waits while A makes one, then finds A's here and returns it.
            held = CInterfacePtr<IUnknown>(m_resolver.get());
            started = m_started;
            url = m_dnsUrl;
        }
        if (held) return held->QueryInterface(riid, ppv);
        if (!started) return S_FALSE;  // none outside Startup..Shutdown
        CInterfacePtr<IVeskDnsResolver> made;
        const HRESULT hr = CreateVeskDnsResolver(vesksdk::MakeStringPair("dns"), nullptr,
                                                 vesksdk::MakeStringPair(url), nullptr, made.put());
        if (hr != S_OK) return hr;
        // Declared before the guard so that a resolver that is not needed is released after m_lock
        // is free again.
        CInterfacePtr<IVeskDnsResolver> spare;
        {
            common::CMutexGuard guard(m_lock);
            // While the lock was free, Set may have installed a resolver or Shutdown may have run.
            // An installed one wins over the one just made, and after Shutdown nothing is stored,
            // so held stays null and the answer is S_FALSE.
            if (!m_resolver && m_started) {
                m_resolver = made;
            } else {
                spare = std::move(made);
            }
            held = CInterfacePtr<IUnknown>(m_resolver.get());
        }
    }
    if (!held) return S_FALSE;
    return held->QueryInterface(riid, ppv);
}

// Replaces the shared resolver, the only companion that can be set from outside. A null object is
// refused, so this cannot be used to clear it. References that Get lent out earlier stay with the
// old resolver.
HRESULT CVeskNetwork::Set(uint32_t index, uint32_t, IUnknown* object) noexcept {
    if (object == nullptr) return E_INVALIDARG;
    if (index != HOLDER_RESOLVER) return E_NOTIMPL;
    CInterfaceQIPtr<IVeskDnsResolver> resolver(object);
    if (!resolver) return E_INVALIDARG;
    // Outlives the guard below, so the old resolver's last release, if this is it, runs without
    // m_lock.
    CInterfacePtr<IVeskDnsResolver> old;
    {
        common::CMutexGuard guard(m_lock);
        old = std::move(m_resolver);
        m_resolver = resolver.get();
    }
    return S_OK;
}

// Prepares everything in locals and publishes it in one step at the end, so other threads see
// either nothing or the full set. A failed WSAStartup or a missing companion does not fail the
// call: Get answers S_FALSE for a companion that is absent. Running out of memory while reading
// the settings returns before anything is published.
HRESULT CVeskNetwork::Startup(InstancesManager* manager, IUnknown*, IKeyvalSetter* settings) noexcept {
    WSADATA data{};
    m_winsock = WSAStartup(0x0202, &data) == 0;
    vesksdk::SetInstancesManager(manager);
    uint32_t family = static_cast<uint32_t>(VESK_AF_INET);
    std::string url;
    try {
        std::string iaf;
        // Without this setting the family stays VESK_AF_INET.
        if (settings != nullptr && vesksdk::GetKeyvalString(settings, "telvor_net_iaf", &iaf) == S_OK) {
            family = FamilyOfSetting(iaf.c_str());
        }
        if (settings != nullptr) vesksdk::GetKeyvalString(settings, "telvor_dns_url", &url);
        if (url.empty())
            url =
                std::string("udp://*:53/?af=") + (family == static_cast<uint32_t>(VESK_AF_INET) ? "0" : "1");
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    SetDefaultFamily(family);
    CInterfacePtr<ISpeedController> controllers[2];
    if (manager != nullptr) {
        for (auto& controller : controllers) {
            manager->NewInstance(nullptr, SPEED_SINGLE, vesksdk::IidOf(controller),
                                 vesksdk::PutVoid(controller));
        }
    }
    CInterfacePtr<IVeskTcplinkManager> linkManager;
    if (manager != nullptr) {
        if (CVeskTcplinkManager* made = CVeskTcplinkManager::New()) {
            made->Init(manager);
            // Adopts the reference that New returned, so no release is needed here.
            linkManager = CInterfacePtr<IVeskTcplinkManager>(made, false);
        }
    }
    common::CMutexGuard guard(m_lock);
    m_manager = manager;
    m_linkManager = std::move(linkManager);
    m_controllers[0] = std::move(controllers[0]);
    m_controllers[1] = std::move(controllers[1]);
    m_dnsUrl = std::move(url);
    // Set under the same lock as the companions; from here on Get may create the resolver.
    m_started = true;
    return S_OK;
}

// Moves the companions out under the lock and lets them go after it. A second call finds only
// empty pointers and does nothing more.
HRESULT CVeskNetwork::Shutdown() noexcept {
    CInterfacePtr<ISpeedController> controllers[2];
    CInterfacePtr<IVeskDnsResolver> resolver;
    CInterfacePtr<IVeskTcplinkManager> linkManager;
    CInterfacePtr<InstancesManager> manager;
    {
        common::CMutexGuard guard(m_lock);
        // Cleared together with the resolver, so a Get that is still making one sees it and does
        // not store its result.
        m_started = false;
        controllers[0] = std::move(m_controllers[0]);
        controllers[1] = std::move(m_controllers[1]);
        resolver = std::move(m_resolver);
        // The cast to CVeskTcplinkManager below relies on Startup being the only place that fills
        // this member, always with that class.
        linkManager = std::move(m_linkManager);
        manager = std::move(m_manager);
    }
    // Released outside the lock: their destructors may call back.
    if (linkManager) static_cast<CVeskTcplinkManager*>(linkManager.get())->Shutdown();
    return S_OK;
}

CInterfacePtr<InstancesManager> CVeskNetwork::Manager() noexcept {
    common::CMutexGuard guard(m_lock);
    return m_manager;
}

// A direction of 2 or more gives null instead of reading past the array.
CInterfacePtr<ISpeedController> CVeskNetwork::Controller(uint32_t direction) noexcept {
    common::CMutexGuard guard(m_lock);
    return direction < 2 ? m_controllers[direction] : CInterfacePtr<ISpeedController>();
}

}  // namespace telvor
