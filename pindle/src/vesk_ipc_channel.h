#pragma once

// The IPC plug-in's root object ("com.app.pindle"): the factory of IPC operations and named pipes. Every pipe
// runs on a raw device of the file plug-in, found at start-up.

#include <span>

#include "tavrin/ipc_interfaces.h"
#include "tavrin/sdk/com_object.h"
#include "tavrin/sdk/interface_ptr.h"
#include "tavrin/sdk/mutex.h"

namespace pindle {

class CVeskIpcChannel final : public vesksdk::CComObject<CVeskIpcChannel, vesksdk::CMultiThreadModelObject,
                                                         IVeskIpcChannel, ITavrinPlugin> {
public:
    // The export's factory: *out receives the ITavrinPlugin face with one reference.
    static HRESULT New(void** out) noexcept;
    // A channel over fileSystem without a start-up (a host that hands in the file plug-in itself).
    static HRESULT NewOver(IVeskFileSystem* fileSystem, IVeskIpcChannel** out) noexcept;
    static std::span<const vesksdk::QIEntry> InterfaceTable() noexcept;

    CVeskIpcChannel() noexcept;
    ~CVeskIpcChannel() override;

    // IVeskIoOperationFactory
    HRESULT CreateVeskIoOperation(ITavrin* frame, uint32_t lType, uint32_t flags, REFIID riid,
                                  void** ppObject) noexcept override;
    // IVeskIpcChannel
    HRESULT CreateVeskNamedPipe(void** ppObject) noexcept override;
    HRESULT CreateVeskIpcDevice(void** ppObject) noexcept override;
    HRESULT CreateVeskIpcDeviceListener(tagSTRING argv, void** ppObject) noexcept override;
    // ITavrinPlugin
    HRESULT Startup(InstancesManager* manager, IUnknown* host, IKeyvalSetter* settings) noexcept override;
    HRESULT Shutdown() noexcept override;

private:
    // A new raw device of the file plug-in, or null with the reason in *result.
    CInterfacePtr<IVeskRawDevice> NewRawDevice(HRESULT* result) noexcept;
    uint32_t PacketCap() noexcept;

    common::CMutex m_lock;  // the held companions: factories may run on any thread beside Startup/Shutdown
    CInterfacePtr<InstancesManager> m_manager;
    CInterfacePtr<IVeskFileSystem> m_fileSystem;
    uint32_t m_packetCap;  // the largest payload a packet may carry ("pindle_maxpacket")
};

}  // namespace pindle
