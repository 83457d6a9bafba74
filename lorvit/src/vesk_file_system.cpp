/*
 * Builds the plug-in's objects and keeps what they share. Startup stores the instances manager,
 * creates two speed controllers and fills two process-wide atomics, the fast-allocation switch and
 * the SetFileValidData entry. The factory methods then make raw devices, files, watchers and
 * positioned operations, and new raw devices fetch the manager through Manager() to create
 * controllers of their own. Devices made before Startup or after Shutdown therefore get no
 * controllers. m_lock guards the manager and the controllers; calls into them are made on
 * references copied out of the lock.
 */
#include "vesk_file_system.h"

#include <atomic>

#include "host_path.h"
#include "log_text.h"
#include "pal/dir_changes.h"
#include "pal/ioport.h"
#include "pal/modules.h"
#include "tavrin/sdk/logger_client.h"
#include "tavrin/sdk/out_param.h"
#include "tavrin/sdk/string_pair.h"
#include "tavrin/sdk/string_setter.h"
#include "vesk_file.h"
#include "vesk_file_io_operation.h"
#include "vesk_file_watcher.h"
#include "vesk_raw_device.h"

namespace lorvit {

namespace {

constinit vesksdk::CModuleLogger g_logger("lorvit");

constexpr uint32_t kHeldReads = 0;
constexpr uint32_t kHeldWrites = 1;
constexpr uint64_t kSingleController = 0;

constexpr std::string_view kFastAllocKey = "lorvit_fastalloc";
constexpr uint32_t kFolderShare = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr std::string_view kDevicePrefix = "\\\\.\\";

// Null until Startup finds the entry, and still null when kernel32 does not export it, so users of
// FileValidDataEntry must test the pointer first.
std::atomic<SetFileValidDataProc> g_setFileValidData{nullptr};
std::atomic<bool> g_fastAllocation{true};

// The start-up setting; on unless it reads 0.
bool ReadFastAllocation(InstancesManager* manager) noexcept {
    CInterfacePtr<IKeyvalSetter> settings;
    // A missing manager, settings object or key leaves fast allocation on, and so does an
    // exception below.
    if (manager == nullptr || vesksdk::GetInstanceInto(manager, "sysargv", &settings) != S_OK || !settings)
        return true;
    try {
        vesksdk::CStringSetter value(1);
        if (settings->Get(vesksdk::MakeStringPair(kFastAllocKey), 0, 0, &value) != S_OK) return true;
        // The comparison is with the exact text: "0" turns the feature off, while "00" or "false"
        // leaves it on.
        return value.Text() != "0";
    } catch (...) {
        return true;
    }
}

}  // namespace

SetFileValidDataProc FileValidDataEntry() noexcept {
    return g_setFileValidData.load(std::memory_order_acquire);
}

bool FastAllocation() noexcept { return g_fastAllocation.load(std::memory_order_acquire); }

HRESULT CVeskFileSystem::New(void** out) noexcept {
    if (out == nullptr) return E_INVALIDARG;
    *out = nullptr;
    ITavrinPlugin* plugin = nullptr;
    const HRESULT hr = vesksdk::CreateObject<CVeskFileSystem>(&plugin);
    if (hr != S_OK) return hr;
    *out = plugin;
    return S_OK;
}

std::span<const vesksdk::QIEntry> CVeskFileSystem::InterfaceTable() noexcept {
    // IUnknown answers the first face (the holder); ITavrinPlugin is reached only through the export.
    static constexpr vesksdk::QIEntry kTable[] = {
        vesksdk::QIFace<CVeskFileSystem, IObjectHolder>(),
        vesksdk::QIFace<CVeskFileSystem, IVeskFileSystem>(),
        vesksdk::QIFace<CVeskFileSystem, IVeskIoOperationFactory, IVeskFileSystem>(),
    };
    return kTable;
}

CVeskFileSystem::CVeskFileSystem() noexcept = default;
CVeskFileSystem::~CVeskFileSystem() = default;

CInterfacePtr<InstancesManager> CVeskFileSystem::Manager() noexcept {
    common::CMutexGuard guard(m_lock);
    // The copy carries its own reference, so the caller's manager stays valid even if Shutdown
    // clears the member right afterwards.
    return m_manager;
}

HRESULT CVeskFileSystem::CreateVeskIoOperation(ITavrin* frame, uint32_t lType, uint32_t flags, REFIID riid,
                                               void** ppObject) noexcept {
    VESK_TRACE(g_logger, "CreateVeskIoOperation: frame=" << frame << ", lType=" << lType
                                                         << ", flags=" << flags << ", ppObject=" << ppObject);
    if (frame == nullptr || ppObject == nullptr) return E_INVALIDARG;
    *ppObject = nullptr;
    CInterfacePtr<IVeskIoOperation> base;
    // A frame that makes no base operation answers its refusal; nothing is made.
    if (const HRESULT hr = frame->CreateVeskIoOperation(lType, flags, base.put()); hr != S_OK) return hr;
    // Guards against a frame that reports S_OK without delivering an operation; New would
    // otherwise answer E_INVALIDARG and blame the caller.
    if (!base) return E_FAIL;
    return CVeskFileIoOperation::New(base.get(), riid, ppObject);
}

HRESULT CVeskFileSystem::CreateVeskRawDevice(IVeskRawDevice** ppObject) noexcept {
    VESK_TRACE(g_logger, "CreateVeskRawDevice: ppObject=" << ppObject);
    if (ppObject == nullptr) return E_INVALIDARG;
    *ppObject = nullptr;
    // The device starts without a thread and unopened. The first Open or Attach supplies the
    // thread, and it keeps that one.
    CVeskRawDevice* device = CVeskRawDevice::New(this, kKindDevice, nullptr);
    if (device == nullptr) return E_OUTOFMEMORY;
    *ppObject = device;
    return S_OK;
}

HRESULT CVeskFileSystem::CreateVeskFile(IVeskFile** ppObject) noexcept {
    VESK_TRACE(g_logger, "CreateVeskFile: ppObject=" << ppObject);
    if (ppObject == nullptr) return E_INVALIDARG;
    *ppObject = nullptr;
    // Passing false adopts the reference New already added. The local one is dropped on return, so
    // a failed CVeskFile::New also frees the device.
    CInterfacePtr<CVeskRawDevice> device(CVeskRawDevice::New(this, kKindFile, nullptr), false);
    if (!device) return E_OUTOFMEMORY;
    CVeskFile* file = CVeskFile::New(device.get());
    if (file == nullptr) return E_OUTOFMEMORY;
    *ppObject = file;
    return S_OK;
}

HRESULT CVeskFileSystem::CreateVeskFileWatcher(ITavrinThread* thread, tagSTRING path, uint32_t WatchSubtree,
                                               uint32_t filter, IVeskFileWatcher** ppObject) noexcept {
    VESK_TRACE(g_logger, "CreateVeskFileWatcher: thread=" << thread << ", path=" << LogText(path)
                                                          << ", WatchSubtree=" << WatchSubtree << ", filter="
                                                          << filter << ", ppObject=" << ppObject);
    if (thread == nullptr || ppObject == nullptr || path.text == nullptr || path.length == 0)
        return E_INVALIDARG;
    *ppObject = nullptr;
    std::string name;
    try {
        name.assign(kDevicePrefix);
        // The temporary returned by Manager() lives to the end of this statement, which keeps the
        // raw pointer valid while SystemText runs.
        name += SystemText(Manager().get(), path);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    CInterfacePtr<CVeskRawDevice> device(CVeskRawDevice::New(this, kKindDevice, nullptr), false);
    if (!device) return E_OUTOFMEMORY;
    // Windows opens a folder only with FILE_FLAG_BACKUP_SEMANTICS. FILE_LIST_DIRECTORY contains
    // neither generic access bit, so Open files the handle under both directions and the watcher
    // finds it as the read handle. Sharing read, write and delete lets others keep changing the
    // folder while it is watched.
    const HRESULT hr = device->Open(thread, vesksdk::MakeStringPair(name), FILE_LIST_DIRECTORY, kFolderShare,
                                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
    if (hr != S_OK) return hr;
    CVeskFileWatcher* watcher = CVeskFileWatcher::New(device.get(), WatchSubtree, filter);
    if (watcher == nullptr) {
        // The folder is already open here, so it is closed explicitly before the failure is
        // reported.
        device->Close(0);
        return E_OUTOFMEMORY;
    }
    *ppObject = watcher;
    return S_OK;
}

// Hands out the shared controllers: index 0 for reads, 1 for writes, E_NOTIMPL for other indexes.
// E_NOINTERFACE also covers a controller that is absent, as before Startup or after Shutdown.
HRESULT CVeskFileSystem::Get(uint32_t index, uint32_t, REFIID riid, void** ppv) noexcept {
    if (ppv == nullptr) return E_INVALIDARG;
    *ppv = nullptr;
    if (index != kHeldReads && index != kHeldWrites) return E_NOTIMPL;
    CInterfacePtr<ISpeedController> controller;
    {
        common::CMutexGuard guard(m_lock);
        // Only the reference is copied under the lock; QueryInterface runs after the lock is
        // released.
        controller = m_controllers[index];
    }
    if (!controller) return E_NOINTERFACE;
    return controller->QueryInterface(riid, ppv);
}

HRESULT CVeskFileSystem::Set(uint32_t, uint32_t, IUnknown*) noexcept { return E_NOTIMPL; }

HRESULT CVeskFileSystem::Startup(InstancesManager* manager, IUnknown*, IKeyvalSetter*) noexcept {
    vesksdk::SetInstancesManager(manager);
    // Stored with release and read with acquire in FastAllocation, so file code can ask on other
    // threads without taking m_lock.
    g_fastAllocation.store(ReadFastAllocation(manager), std::memory_order_release);
    if (HMODULE kernel = GetModuleHandleA("kernel32.dll"); kernel != nullptr) {
        g_setFileValidData.store(
            reinterpret_cast<SetFileValidDataProc>(GetProcAddress(kernel, "SetFileValidData")),
            std::memory_order_release);
    }
    // Created into locals first, so NewInstance is not called while m_lock is held. A creation
    // that fails leaves its pointer null, and Startup still returns S_OK.
    CInterfacePtr<ISpeedController> made[2];
    if (manager != nullptr) {
        for (auto& controller : made) {
            manager->NewInstance(nullptr, kSingleController, IID_ISpeedController,
                                 reinterpret_cast<void**>(controller.put()));
        }
    }
    common::CMutexGuard guard(m_lock);
    m_manager = manager;
    m_controllers[kHeldReads] = std::move(made[0]);
    m_controllers[kHeldWrites] = std::move(made[1]);
    return S_OK;
}

HRESULT CVeskFileSystem::Shutdown() noexcept {
    // These locals outlive the guard, so the references moved into them are released after the
    // lock is dropped. The two process-wide atomics keep their values.
    CInterfacePtr<ISpeedController> controllers[2];
    CInterfacePtr<InstancesManager> manager;
    {
        common::CMutexGuard guard(m_lock);
        controllers[0] = std::move(m_controllers[0]);
        controllers[1] = std::move(m_controllers[1]);
        manager = std::move(m_manager);
    }
    return S_OK;
}

}  // namespace lorvit
