#pragma once

// The socket plug-in's root object: the factory of sockets, network operations and protocol sockets, the
// lender of the Winsock event entry points and the holder of the plug-in-wide companions.

#include <string>

#include "protocol_modules.h"
#include "tavrin/device_interfaces.h"
#include "tavrin/sdk/com_object_chain.h"
#include "tavrin/sdk/interface_ptr.h"
#include "tavrin/sdk/mutex.h"

namespace telvor {

class CVeskNetwork final
    : public vesksdk::CComObjectChain<CVeskNetwork, vesksdk::CMultiThreadModelObject, IVeskNetwork,
                                      IDllOpContext, IObjectHolder, ITavrinPlugin> {
public:
    // The export's factory: *out receives the ITavrinPlugin face with one reference.
    static HRESULT New(void** out) noexcept;

    CVeskNetwork() noexcept;
    ~CVeskNetwork() override;

    // IVeskIoOperationFactory
    HRESULT CreateVeskIoOperation(ITavrin* frame, uint32_t type, uint32_t flags, REFIID riid,
                                  void** ppObject) noexcept override;
    // IVeskNetwork
    HRESULT CreateVeskDnsResolver(tagSTRING owner, void* pParam1, tagSTRING param2, const tagSTRING* pFile,
                                  IVeskDnsResolver** ppObject) noexcept override;
    HRESULT CreateVeskRawSocket(uint32_t type, IVeskRawSocket** ppObject) noexcept override;
    HRESULT CreateVeskUdpSocket(IVeskUdpSocket** ppObject) noexcept override;
    HRESULT CreateVeskTcpSocket(IVeskTcpSocket** ppObject) noexcept override;
    HRESULT CreateVeskTcpSocketListener(tagSTRING argv, IVeskTcpSocketListener** ppObject) noexcept override;
    HRESULT CreateVeskPtlSocket(tagSTRING owner, IUnknown** pParam1, tagSTRING protocol,
                                void** ppObject) noexcept override;
    HRESULT CreateAppService(tagSTRING owner, void* pParam1, tagSTRING argv, IUnknown* events,
                             void** ppObject) noexcept override;
    HRESULT EnumLocalAdapter(uint32_t af, uint32_t flags, IVeskMessageEvents* events) noexcept override;
    // IDllOpContext
    HRESULT GetProcTable(uint32_t flag, void* table) noexcept override;
    // IObjectHolder
    HRESULT Get(uint32_t index, uint32_t reserved, REFIID riid, void** ppv) noexcept override;
    HRESULT Set(uint32_t index, uint32_t reserved, IUnknown* object) noexcept override;
    // ITavrinPlugin
    HRESULT Startup(InstancesManager* manager, IUnknown* host, IKeyvalSetter* settings) noexcept override;
    HRESULT Shutdown() noexcept override;

    // The instances manager kept from Startup (one reference for the caller); null outside Startup..Shutdown.
    CInterfacePtr<InstancesManager> Manager() noexcept;
    // The plug-in-wide controller of reads (0) or writes (1); null outside Startup..Shutdown.
    CInterfacePtr<ISpeedController> Controller(uint32_t direction) noexcept;

    CProtocolModules& Modules() noexcept { return m_modules; }

private:
    CInterfacePtr<IUnknown> Held(uint32_t index) noexcept;

    common::CMutex m_lock;  // the module table's look-ups, and the held companions
    CInterfacePtr<IVeskTcplinkManager> m_linkManager;
    CInterfacePtr<ISpeedController> m_controllers[2];
    CInterfacePtr<IVeskDnsResolver> m_resolver;
    common::CMutex m_resolverMaking;  // taken before m_lock, never under it
    CInterfacePtr<InstancesManager> m_manager;
    CProtocolModules m_modules;
    std::string m_dnsUrl;
    bool m_started = false;
    bool m_winsock = false;
};

}  // namespace telvor
