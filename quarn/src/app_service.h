#pragma once

// The application service: one opened listener or UDP socket of the socket plug-in turned into a service
// whose arrivals are offered to protocol layers in order.

#include <atomic>
#include <vector>

#include "service_base.h"
#include "service_options.h"
#include "tavrin/device_interfaces.h"
#include "tavrin/quarn_interfaces.h"
#include "tavrin/sdk/com_object_chain.h"
#include "tavrin/sdk/interface_ptr.h"
#include "tavrin/sdk/logger_client.h"
#include "tavrin/sdk/mutex.h"

namespace quarn {

inline constexpr char kOwnName[] = "com.app.quarn";
inline constexpr uint32_t kServiceCacheSize = 8;

class CAppService final
    : public vesksdk::CComObjectChain<CAppService, vesksdk::CMultiThreadModelObject, IQuarn> {
public:
    // A stopped service over socket; the error of the first step that fails, never a half-made object.
    static HRESULT Create(InstancesManager* manager, IVeskNetwork* network, IVeskRawSocket* socket,
                          const char* options, IQuarn** ppObject) noexcept;

    CAppService() noexcept;
    ~CAppService() override;

    HRESULT Invoke(uint32_t dispid) noexcept override;
    HRESULT CreateVeskQuarnSocketLayer(tagSTRING owner, IVeskMessageEvents* events, tagSTRING protocol,
                                       IVeskMessageEvents** ppObject) noexcept override;
    HRESULT GetObject(uint32_t index, uint32_t reserved, REFIID riid, void** ppv) noexcept override;
    HRESULT SetObject(uint32_t index, uint32_t reserved, IUnknown* object) noexcept override;

    // For the services, valid while the application service lives.
    uint32_t State() const noexcept { return m_state.load(std::memory_order_acquire); }
    uint32_t Family() const noexcept { return m_family; }
    InstancesManager* Manager() const noexcept { return m_manager.get(); }
    IVeskNetwork* Network() const noexcept { return m_network.get(); }
    IVeskRawSocket* Socket() const noexcept { return m_socket.get(); }
    ITavrin* Frame() const noexcept { return m_frame.get(); }
    CInterfacePtr<IMemoryPool> Pool();
    // Message 6 to every layer, in order, under the lock.
    void NotifyLayers(uint64_t lparam2, IUnknown** object) noexcept;
    // Message 7 to the layers in order until one answers 0, under the lock; 0 when one took it.
    HRESULT Offer(uint64_t bytes, IUnknown** object) noexcept;

private:
    HRESULT Init(InstancesManager* manager, IVeskNetwork* network, IVeskRawSocket* socket,
                 const char* options) noexcept;
    HRESULT MakeOutsideLayer(const std::string& owner, const std::string& shortName, bool udp,
                             IVeskMessageEvents* events, const std::string& protocol,
                             CInterfacePtr<IVeskMessageEvents>* layer) noexcept;

    common::CMutex m_lock;  // guards the layer list and the memory pool
    std::vector<CInterfacePtr<IVeskMessageEvents>> m_layers;
    CInterfacePtr<InstancesManager> m_manager;
    CInterfacePtr<ITavrin> m_frame;
    CInterfacePtr<IVeskNetwork> m_network;
    CInterfacePtr<IVeskRawSocket> m_socket;
    CInterfacePtr<IMemoryPool> m_pool;
    CInterfacePtr<IVeskMessageEvents> m_serviceEvents;
    CServiceBase* m_service = nullptr;  // lives as long as m_serviceEvents
    common::CMutex m_invokeLock;        // one state change at a time
    std::atomic<uint32_t> m_state{kQuarnStopped};
    uint32_t m_family = 0;
    vesksdk::ObjectsLeakerEntry m_live{static_cast<IQuarn*>(this), "CAppService"};
};

}  // namespace quarn
