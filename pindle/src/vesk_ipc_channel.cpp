/*
 * Implements the plug-in's root object, which builds operations, pipes, devices and listeners on
 * top of the file plug-in. Startup fetches the file system and the optional packet cap and stores
 * them under m_lock; the factories copy what they need under that lock and make their outside
 * calls after releasing it. Pipes and devices begin with NewRawDevice, and a listener begins with
 * CreateVeskNamedPipe. Without a stored file system these three factories answer E_UNEXPECTED and
 * leave *ppObject null.
 */
#include "vesk_ipc_channel.h"

#include "ipc_packet.h"
#include "keep_alive.h"
#include "log_text.h"
#include "tavrin/sdk/log_line.h"
#include "tavrin/sdk/out_param.h"
#include "tavrin/sdk/string_pair.h"
#include "tavrin/sdk/string_setter.h"
#include "tavrin/wire_values.h"
#include "vesk_ipc_device.h"
#include "vesk_ipc_device_listener.h"
#include "vesk_ipc_io_operation.h"
#include "vesk_named_pipe.h"

namespace pindle {

namespace {

constinit vesksdk::CModuleLogger g_logger("pindle");

constexpr const char* kFilePlugin = "com.app.lorvit";
constexpr const char* kSettingsInstance = "sysargv";
constexpr const char* kPacketCapKey = "pindle_maxpacket";
// Accepted settings have at most 12 digits, so a parsed value cannot equal this marker.
constexpr uint64_t kNoCapSetting = ~uint64_t{0};

// The start-up packet cap as written, kNoCapSetting when absent or not a number.
uint64_t ReadPacketCap(InstancesManager* manager) noexcept {
    CInterfacePtr<IKeyvalSetter> sysargv;
    if (vesksdk::GetInstanceInto(manager, kSettingsInstance, &sysargv) != S_OK || !sysargv)
        return kNoCapSetting;
    vesksdk::CStringSetter value(1);
    if (sysargv->Get(vesksdk::MakeStringPair(kPacketCapKey), 0, 0, &value) != S_OK) return kNoCapSetting;
    // Building the string and converting it can throw, and an exception leaving this noexcept
    // function would end the process.
    try {
        const std::string text = value.Text();
        // stoull alone would accept leading blanks, a sign and trailing text, and would wrap "-1"
        // to the largest value; hence the digits-only test. The length limit rules out overflow.
        if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 12)
            return kNoCapSetting;
        return std::stoull(text);
    } catch (...) {
        return kNoCapSetting;
    }
}

}  // namespace

HRESULT CVeskIpcChannel::New(void** out) noexcept {
    if (out == nullptr) return E_INVALIDARG;
    *out = nullptr;
    // The pointer is typed as ITavrinPlugin before it goes into a void**, because the faces of an
    // object with several bases have different addresses.
    ITavrinPlugin* plugin = nullptr;
    const HRESULT hr = vesksdk::CreateObject<CVeskIpcChannel>(&plugin);
    if (hr != S_OK) return hr;
    *out = plugin;
    return S_OK;
}

HRESULT CVeskIpcChannel::NewOver(IVeskFileSystem* fileSystem, IVeskIpcChannel** out) noexcept {
    if (out == nullptr) return E_INVALIDARG;
    *out = nullptr;
    IVeskIpcChannel* channel = nullptr;
    if (const HRESULT hr = vesksdk::CreateObject<CVeskIpcChannel>(&channel); hr != S_OK) return hr;
    // No lock is needed, as no other thread can know the new channel yet. Its packet cap keeps the
    // constructor's default.
    static_cast<CVeskIpcChannel*>(channel)->m_fileSystem = fileSystem;
    *out = channel;
    return S_OK;
}

std::span<const vesksdk::QIEntry> CVeskIpcChannel::InterfaceTable() noexcept {
    // IUnknown answers the main face; ITavrinPlugin is reached only through the export.
    static constexpr vesksdk::QIEntry kTable[] = {
        vesksdk::QIFace<CVeskIpcChannel, IVeskIpcChannel>(),
        vesksdk::QIFace<CVeskIpcChannel, IVeskIoOperationFactory, IVeskIpcChannel>(),
    };
    return kTable;
}

CVeskIpcChannel::CVeskIpcChannel() noexcept : m_packetCap(kIpcPacketCapDefault) {}
CVeskIpcChannel::~CVeskIpcChannel() = default;

CInterfacePtr<IVeskRawDevice> CVeskIpcChannel::NewRawDevice(HRESULT* result) noexcept {
    CInterfacePtr<IVeskFileSystem> fileSystem;
    {
        // The copy holds its own reference, so a Shutdown on another thread cannot take the file
        // system away during the call below, and the lock is not held across that call.
        common::CMutexGuard guard(m_lock);
        fileSystem = m_fileSystem;
    }
    CInterfacePtr<IVeskRawDevice> device;
    *result = fileSystem ? fileSystem->CreateVeskRawDevice(device.put()) : E_UNEXPECTED;
    // After these two checks the device is non-null exactly when *result is S_OK, so the factories
    // need to test only the pointer.
    if (*result == S_OK && !device) *result = E_FAIL;
    if (*result != S_OK) device = CInterfacePtr<IVeskRawDevice>();
    return device;
}

HRESULT CVeskIpcChannel::CreateVeskIoOperation(ITavrin* frame, uint32_t lType, uint32_t flags, REFIID riid,
                                               void** ppObject) noexcept {
    VESK_LOG(g_logger, 3,
             "CreateVeskIoOperation: frame=" << vesksdk::Ptr(frame) << ", lType=" << lType << ", flags="
                                             << flags << ", ppObject=" << vesksdk::Ptr(ppObject));
    if (frame == nullptr || ppObject == nullptr) return E_INVALIDARG;
    *ppObject = nullptr;
    // OP_TYPE_NO_FAMILY does not reach the frame: the base operation is made as OP_TYPE_DEFAULT,
    // and the wrapper gets false as its second argument. Other types pass through unchanged with
    // true.
    const bool keepAddress = lType == OP_TYPE_NO_FAMILY;
    CInterfacePtr<IVeskIoOperation> base;
    // A frame that makes no base operation answers its refusal; nothing is made.
    if (const HRESULT hr =
            frame->CreateVeskIoOperation(keepAddress ? OP_TYPE_DEFAULT : lType, flags, base.put());
        hr != S_OK) {
        return hr;
    }
    // A frame that reports success without an object must not lead to a wrapper around null.
    if (!base) return E_FAIL;
    return CVeskIpcIoOperation::New(base.get(), !keepAddress, riid, ppObject);
}

HRESULT CVeskIpcChannel::CreateVeskNamedPipe(void** ppObject) noexcept {
    VESK_LOG(g_logger, 3, "CreateVeskNamedPipe: ppObject=" << vesksdk::Ptr(ppObject));
    if (ppObject == nullptr) return E_INVALIDARG;
    *ppObject = nullptr;
    HRESULT result = S_OK;
    CInterfacePtr<IVeskRawDevice> device = NewRawDevice(&result);
    if (!device) return result;
    CVeskNamedPipe* pipe = CVeskNamedPipe::New(device.get(), true);
    if (pipe == nullptr) return E_OUTOFMEMORY;
    *ppObject = static_cast<IVeskNamedPipe*>(pipe);
    return S_OK;
}

HRESULT CVeskIpcChannel::CreateVeskIpcDevice(void** ppObject) noexcept {
    VESK_LOG(g_logger, 3, "CreateVeskIpcDevice: ppObject=" << vesksdk::Ptr(ppObject));
    if (ppObject == nullptr) return E_INVALIDARG;
    *ppObject = nullptr;
    HRESULT result = S_OK;
    CInterfacePtr<IVeskRawDevice> device = NewRawDevice(&result);
    if (!device) return result;
    // The null argument is the thread, so none is seeded. The cap is passed by value, and a later
    // Startup does not change it for devices already made.
    CVeskIpcDevice* made = CVeskIpcDevice::New(this, device.get(), nullptr, PacketCap());
    if (made == nullptr) return E_OUTOFMEMORY;
    *ppObject = static_cast<IVeskIpcDevice*>(made);
    return S_OK;
}

HRESULT CVeskIpcChannel::CreateVeskIpcDeviceListener(tagSTRING argv, void** ppObject) noexcept {
    VESK_LOG(
        g_logger, 3,
        "CreateVeskIpcDeviceListener: argv=" << LogText(argv) << ", ppObject=" << vesksdk::Ptr(ppObject));
    if (ppObject == nullptr) return E_INVALIDARG;
    *ppObject = nullptr;
    const KeepAlive keepAlive = ParseKeepAlive(argv);
    // A negative setting is not an error: keepalive=-5 is logged and the listener is made with 500
    // ms.
    if (keepAlive.negative) {
        VESK_LOG(g_logger, 4,
                 vesksdk::ObjectTag(this) << "keepalive " << LogText(argv) << " is negative, "
                                          << keepAlive.interval << " ms instead");
    }
    CInterfacePtr<IVeskNamedPipe> pipe;
    // The cast relies on CreateVeskNamedPipe storing exactly the IVeskNamedPipe face; another face
    // would be used through the wrong type.
    if (const HRESULT hr = CreateVeskNamedPipe(reinterpret_cast<void**>(pipe.put())); hr != S_OK) return hr;
    CVeskIpcDeviceListener* made =
        CVeskIpcDeviceListener::New(this, pipe.get(), nullptr, keepAlive.interval, PacketCap());
    if (made == nullptr) return E_OUTOFMEMORY;
    *ppObject = static_cast<IVeskIpcDeviceListener*>(made);
    return S_OK;
}

uint32_t CVeskIpcChannel::PacketCap() noexcept {
    // Startup may be writing the cap on another thread.
    common::CMutexGuard guard(m_lock);
    return m_packetCap;
}

HRESULT CVeskIpcChannel::Startup(InstancesManager* manager, IUnknown*, IKeyvalSetter*) noexcept {
    // Both the check and the lookup of the file plug-in come before any member is set, so a
    // refused start-up leaves the channel as it was.
    if (manager == nullptr || manager->Verify(vesksdk::MakeStringPair(kFilePlugin)) != S_OK)
        return E_UNEXPECTED;
    CInterfacePtr<IVeskFileSystem> fileSystem;
    if (vesksdk::GetInstanceInto(manager, kFilePlugin, &fileSystem) != S_OK || !fileSystem)
        return E_UNEXPECTED;
    // Read before the lock is taken, so the manager and its settings object are not called with
    // m_lock held.
    const uint64_t cap = ReadPacketCap(manager);
    {
        common::CMutexGuard guard(m_lock);
        m_manager = manager;
        m_fileSystem = std::move(fileSystem);
        // An absent or unreadable setting keeps the current cap; a setting of 1000 is raised to
        // 65536.
        if (cap != kNoCapSetting) m_packetCap = ClampIpcPacketCap(cap);
    }
    vesksdk::SetInstancesManager(manager);
    return S_OK;
}

HRESULT CVeskIpcChannel::Shutdown() noexcept {
    // These locals outlive the guard, so the references are dropped after the lock is released. A
    // release that led back into this channel would otherwise meet its own held lock.
    CInterfacePtr<IVeskFileSystem> fileSystem;
    CInterfacePtr<InstancesManager> manager;
    {
        common::CMutexGuard guard(m_lock);
        fileSystem = std::move(m_fileSystem);
        manager = std::move(m_manager);
    }
    return S_OK;
}

}  // namespace pindle
