/*
 * Wraps one opened socket as a service and routes what arrives on it to an ordered list of
 * protocol layers. Create runs Init, which probes the socket to choose a UDP or TCP service and
 * gives that service's events sink to a frame; afterwards Invoke changes the state and passes
 * start and stop on as frame messages. Layers join through CreateVeskQuarnSocketLayer, and the
 * service reaches them through NotifyLayers and Offer in the order they were added. One lock
 * covers the layer list and the memory pool, another the state changes. Teardown has a fixed
 * order: the service stops before the frame shuts down and the references go.
 */
#include "app_service.h"

#include <string>

#include "layer_file.h"
#include "pal/modules.h"
#include "tavrin/codes.h"
#include "tavrin/sdk/instance_lookups.h"
#include "tavrin/sdk/log_line.h"
#include "tavrin/sdk/out_param.h"
#include "tavrin/sdk/plugin_path.h"
#include "tavrin/sdk/string_pair.h"
#include "tavrin/wire_values.h"
#include "tcp_service.h"
#include "udp_service.h"

namespace quarn {

namespace {

constinit vesksdk::CModuleLogger g_logger("AppService");

// A datagram socket: the plain socket answers 1 from GetBlockSize, a UDP socket also answers its interface.
bool IsDatagramSocket(IVeskRawSocket* socket) {
    if (socket->GetBlockSize(nullptr) == S_FALSE) return true;
    CInterfaceQIPtr<IVeskUdpSocket> udp(socket);
    return static_cast<bool>(udp);
}

}  // namespace

HRESULT CAppService::Create(InstancesManager* manager, IVeskNetwork* network, IVeskRawSocket* socket,
                            const char* options, IQuarn** ppObject) noexcept {
    if (ppObject == nullptr) return E_INVALIDARG;
    *ppObject = nullptr;
    // A throwing new would end the process inside this noexcept function; the nothrow form lets
    // exhaustion come back as E_OUTOFMEMORY.
    auto* made = new (std::nothrow) CAppService();
    if (made == nullptr) return E_OUTOFMEMORY;
    CInterfacePtr<CAppService> service(made);  // the creation reference
    // A result other than S_OK counts as failure, even a success code such as S_FALSE. The smart
    // pointer then drops the creation reference while *ppObject stays null, so the destructor has
    // to cope with members Init never filled.
    if (const HRESULT hr = made->Init(manager, network, socket, options); hr != S_OK) return hr;
    *ppObject = service.Detach();
    return S_OK;
}

CAppService::CAppService() noexcept = default;

CAppService::~CAppService() {
    // The service goes first: no callback of it runs past this point and its send thread is joined.
    if (m_service != nullptr) m_service->Stop();
    // The frame is the last thing Init makes, so it is null here when an earlier step failed.
    if (m_frame) m_frame->Shutdown();
    // m_service is an uncounted pointer to the object this reference keeps alive, so both are
    // cleared together and only after Stop has been called through it.
    m_serviceEvents = CInterfacePtr<IVeskMessageEvents>();
    m_service = nullptr;
    m_pool = CInterfacePtr<IMemoryPool>();
    m_socket = CInterfacePtr<IVeskRawSocket>();
    m_network = CInterfacePtr<IVeskNetwork>();
    m_frame = CInterfacePtr<ITavrin>();
    m_manager = CInterfacePtr<InstancesManager>();
    m_layers.clear();
}

HRESULT CAppService::Init(InstancesManager* manager, IVeskNetwork* network, IVeskRawSocket* socket,
                          const char* options) noexcept {
    m_manager = manager;
    m_network = network;
    m_socket = socket;
    // This pool is the starting value; SetObject can replace it later.
    if (const HRESULT hr = vesksdk::GetInstanceInto(manager, "uniquemempool", &m_pool); hr != S_OK) return hr;
    if (const HRESULT hr = socket->GetSockAddress(nullptr, nullptr, nullptr, &m_family); hr != S_OK) {
        VESK_LOG(g_logger, 5, vesksdk::ObjectTag(this) << "call GetSockAddress, lErrorCode: " << hr);
        return hr;
    }
    CInterfacePtr<ITavrinThread> thread;
    // Success without a thread is turned into E_INVALIDARG, since passing hr through would make
    // Create report S_OK for a service that has no thread.
    if (const HRESULT hr = vesksdk::HolderGetInto(socket, HOLDER_THREAD, 0, &thread); hr != S_OK || !thread) {
        return hr != S_OK ? hr : E_INVALIDARG;
    }
    const ServiceOptions parsed = ParseServiceOptions(options);
    // Both factories fill the same two outputs, so the rest of the class need not know which one
    // ran. The TCP one answers E_INVALIDARG for a stream socket that is no listener.
    const HRESULT made = IsDatagramSocket(socket)
                             ? udp::NewUdpService(this, thread.get(), parsed, &m_serviceEvents, &m_service)
                             : tcp::NewTcpService(this, thread.get(), parsed, &m_serviceEvents, &m_service);
    if (made != S_OK) return made;
    // The frame takes the sink at creation, so the service has to exist first.
    if (const HRESULT hr = thread->CreateTavrin(m_serviceEvents.get(), kServiceCacheSize, m_frame.put());
        hr != S_OK) {
        return hr;
    }
    return S_OK;
}

HRESULT CAppService::Invoke(uint32_t dispid) noexcept {
    VESK_LOG(g_logger, 3, "Invoke: dispid=" << dispid);
    // Reading the state and changing it must be one step: of two threads that start at once, one
    // gets S_OK and the other S_FALSE. The state is still atomic because the services read it
    // without this lock.
    common::CMutexGuard guard(m_invokeLock);
    const uint32_t state = m_state.load(std::memory_order_acquire);
    // The TCP service compares this number with its own cast to IQuarn. Both sides must cast to
    // the same interface, as another base of the object may sit at another address.
    const auto self = reinterpret_cast<uintptr_t>(static_cast<IQuarn*>(this));
    switch (dispid) {
        case kQuarnStop:
            if (state == kQuarnStopped) return S_FALSE;
            // The state changes first: what completes meanwhile is refused.
            m_state.store(kQuarnStopped, std::memory_order_release);
            m_frame->SendMessage(MSG_STATE, self, 0, nullptr);
            return S_OK;
        case kQuarnStart:
            if (state == kQuarnRunning) return S_FALSE;
            // The state has to be set before the message goes out: the TCP service posts accepts
            // only while it reads kQuarnRunning, so the reverse order could start it with none
            // posted.
            m_state.store(kQuarnRunning, std::memory_order_release);
            m_frame->SendMessage(MSG_STATE, self, 1, nullptr);
            return S_OK;
        case kQuarnPause:
            // Only a running service can pause. No message is sent, so the layers are not told;
            // the TCP service notices by reading the state when an operation completes.
            if (state != kQuarnRunning) return S_FALSE;
            m_state.store(kQuarnPaused, std::memory_order_release);
            return S_OK;
        case kQuarnState:
            // The state number itself is the result here, so callers must read it as a value and
            // not as success or failure.
            return state;
        default:
            return E_NOTIMPL;
    }
}

// Loads the library that belongs to owner, calls its exported factory and wraps the layer it
// returns. A bad name, a library that does not load and an absent export all give E_NOTIMPL, the
// same answer as for an unsupported protocol.
HRESULT CAppService::MakeOutsideLayer(const std::string& owner, const std::string& shortName, bool udp,
                                      IVeskMessageEvents* events, const std::string& protocol,
                                      CInterfacePtr<IVeskMessageEvents>* layer) noexcept {
    // Both names become part of a file path, so they are checked before a path is built from them.
    if (!vesksdk::IsSafeModuleName(owner) || !vesksdk::IsSafeModuleName(shortName)) {
        VESK_LOG(g_logger, 4, "layer library not loaded, owner is no module name: " << owner);
        return E_NOTIMPL;
    }
    std::string sysroot;
    vesksdk::GetSysrootOrAppdata(&sysroot, m_manager.get(), false, 0);
    std::string path;
    vesksdk::GetPluginPath(&path, sysroot + "/program", owner, shortName);
    // With an empty sysroot the path would begin at "/program", so that case is refused before the
    // load.
    if (sysroot.empty() || path.empty()) return E_NOTIMPL;
    HMODULE module = LoadLibraryA(path.c_str());
    if (module == nullptr) {
        VESK_LOG(g_logger, 4, "layer library not loaded: " << path);
        return E_NOTIMPL;
    }
    IVeskMessageEvents* made = nullptr;
    HRESULT hr = E_NOTIMPL;
    // The two exports have different signatures: the UDP factory also takes the interface
    // datagrams are sent through. Each entry must be called through its own type.
    if (udp) {
        const auto entry = reinterpret_cast<CreateVeskUdpSocketLayerProc>(
            GetProcAddress(module, "CreateVeskUdpSocketLayer"));
        if (entry != nullptr) {
            hr = entry(m_manager.get(), events, protocol.c_str(), m_service->Transmit(), &made);
        }
    } else {
        const auto entry = reinterpret_cast<CreateVeskTcpSocketLayerProc>(
            GetProcAddress(module, "CreateVeskTcpSocketLayer"));
        if (entry != nullptr) hr = entry(m_manager.get(), events, protocol.c_str(), &made);
    }
    // Guards against a factory that reports success without a layer, so the wrapper is never built
    // around null.
    if (hr == S_OK && made == nullptr) hr = E_NOTIMPL;
    if (hr != S_OK) {
        // Release runs code inside the module, so it must come before FreeLibrary.
        if (made != nullptr) made->Release();
        FreeLibrary(module);
        return hr;
    }
    // The load is kept for the process: sockets the layer made may outlive the layer.
    auto* wrapper = new (std::nothrow) CVeskAppSocketLayer_file(made);
    if (wrapper == nullptr) {
        made->Release();
        return E_OUTOFMEMORY;
    }
    layer->Attach(wrapper);
    return S_OK;
}

HRESULT CAppService::CreateVeskQuarnSocketLayer(tagSTRING owner, IVeskMessageEvents* events,
                                                tagSTRING protocol, IVeskMessageEvents** ppObject) noexcept {
    VESK_LOG(g_logger, 3,
             "CreateVeskQuarnSocketLayer: owner="
                 << vesksdk::ViewOf(owner) << ", events=" << vesksdk::Ptr(events)
                 << ", protocol=" << vesksdk::ViewOf(protocol) << ", ppObject=" << vesksdk::Ptr(ppObject));
    if (ppObject != nullptr) *ppObject = nullptr;
    // The strings and the list can throw when memory runs out, and an exception must not leave
    // this noexcept method.
    try {
        std::string full(vesksdk::ViewOf(owner));
        if (full.empty()) full = kOwnName;
        const size_t dot = full.rfind('.');
        // The part after the last dot: in "com.app.quarn" the dot is at index 7, which gives
        // "quarn". A name without a dot is used whole.
        const std::string shortName = dot == std::string::npos ? full : full.substr(dot + 1);
        const std::string kind(vesksdk::ViewOf(protocol));
        // A TCP service has no transmit interface, so null here tells the two kinds apart.
        const bool udp = m_service->Transmit() != nullptr;
        CInterfacePtr<IVeskMessageEvents> layer;
        // Stays E_NOTIMPL when no branch matches, for example when "tcp" is asked of a UDP service
        // under the own name.
        HRESULT hr = E_NOTIMPL;
        if (full != kOwnName) {
            hr = MakeOutsideLayer(full, shortName, udp, events, kind, &layer);
        } else if (udp && kind == "udp") {
            hr = udp::NewUdpLayer(m_manager.get(), events, m_service->Transmit(), m_socket.get(), &layer);
        } else if (!udp && kind == "tcp") {
            hr = tcp::NewTcpLayer(m_network.get(), events, &layer);
        }
        if (hr != S_OK) return hr;
        {
            // The lock is taken only for the insertion, so loading a library does not hold up
            // offers. The list gets its copy before Detach empties the local pointer, and a caller
            // that passes no ppObject still gets the layer installed.
            common::CMutexGuard guard(m_lock);
            m_layers.push_back(layer);
        }
        if (ppObject != nullptr) *ppObject = layer.Detach();
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

HRESULT CAppService::GetObject(uint32_t, uint32_t, REFIID, void** ppv) noexcept {
    if (ppv != nullptr) *ppv = nullptr;
    return E_NOTIMPL;
}

HRESULT CAppService::SetObject(uint32_t index, uint32_t, IUnknown* object) noexcept {
    if (object == nullptr) return E_INVALIDARG;
    if (index != HOLDER_FRAME_MEMORY_POOL) return E_NOTIMPL;
    CInterfaceQIPtr<IMemoryPool> pool(object);
    if (!pool) return E_INVALIDARG;
    common::CMutexGuard guard(m_lock);
    // The TCP service puts this pool on its frame at the next start, so a running one keeps the
    // former pool until then.
    m_pool = pool.get();
    return S_OK;
}

// Returns a counted copy made under the lock, so a concurrent SetObject cannot release the pool
// while the caller uses it.
CInterfacePtr<IMemoryPool> CAppService::Pool() {
    common::CMutexGuard guard(m_lock);
    return m_pool;
}

void CAppService::NotifyLayers(uint64_t lparam2, IUnknown** object) noexcept {
    common::CMutexGuard guard(m_lock);
    for (const auto& layer : m_layers) layer->OnMessage(MSG_STATE, 0, lparam2, object);
}

// The earliest added layer that answers S_OK wins and later ones never see the object. The lock
// stays held while layers run, so another thread adding a layer waits until the offer ends.
HRESULT CAppService::Offer(uint64_t bytes, IUnknown** object) noexcept {
    common::CMutexGuard guard(m_lock);
    for (const auto& layer : m_layers) {
        if (layer->OnMessage(MSG_REQUEST, 0, bytes, object) == S_OK) return S_OK;
    }
    return E_NOTIMPL;
}

}  // namespace quarn
