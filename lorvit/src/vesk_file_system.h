#pragma once

// The file plug-in's root object ("com.app.lorvit"): the factory of raw devices and file operations and the
// holder of the two plug-in-wide speed controllers (reads 0, writes 1).

#include <span>

#include "tavrin/device_interfaces.h"
#include "tavrin/sdk/com_object.h"
#include "tavrin/sdk/interface_ptr.h"
#include "tavrin/sdk/mutex.h"

namespace lorvit {

// The system's SetFileValidData, when the layer offers it; looked up by Startup.
using SetFileValidDataProc = int (*)(HANDLE file, int64_t length);
SetFileValidDataProc FileValidDataEntry() noexcept;
// The "lorvit_fastalloc" setting read by Startup: growing a file reserves its blocks first (default on).
bool FastAllocation() noexcept;

class CVeskFileSystem final : public vesksdk::CComObject<CVeskFileSystem, vesksdk::CMultiThreadModelObject,
                                                         IObjectHolder, IVeskFileSystem, ITavrinPlugin> {
public:
    // The export's factory: *out receives the ITavrinPlugin face with one reference.
    static HRESULT New(void** out) noexcept;
    static std::span<const vesksdk::QIEntry> InterfaceTable() noexcept;

    CVeskFileSystem() noexcept;
    ~CVeskFileSystem() override;

    // IVeskIoOperationFactory
    HRESULT CreateVeskIoOperation(ITavrin* frame, uint32_t lType, uint32_t flags, REFIID riid,
                                  void** ppObject) noexcept override;
    // IVeskFileSystem
    HRESULT CreateVeskRawDevice(IVeskRawDevice** ppObject) noexcept override;
    HRESULT CreateVeskFile(IVeskFile** ppObject) noexcept override;
    HRESULT CreateVeskFileWatcher(ITavrinThread* thread, tagSTRING path, uint32_t WatchSubtree,
                                  uint32_t filter, IVeskFileWatcher** ppObject) noexcept override;
    // IObjectHolder
    HRESULT Get(uint32_t index, uint32_t reserved, REFIID riid, void** ppv) noexcept override;
    HRESULT Set(uint32_t index, uint32_t reserved, IUnknown* object) noexcept override;
    // ITavrinPlugin
    HRESULT Startup(InstancesManager* manager, IUnknown* host, IKeyvalSetter* settings) noexcept override;
    HRESULT Shutdown() noexcept override;

    // The manager kept from Startup (a reference for the caller); null outside Startup..Shutdown.
    CInterfacePtr<InstancesManager> Manager() noexcept;

private:
    common::CMutex m_lock;  // the held companions
    CInterfacePtr<ISpeedController> m_controllers[2];
    CInterfacePtr<InstancesManager> m_manager;
};

}  // namespace lorvit
