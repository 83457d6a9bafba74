/*
 * Creates the client-role end of an IPC connection and supplies its interface lookup, slot access
 * and cloning, while connecting and data transfer go to CIpcEnd. Get answers for the device itself
 * and its channel and hands other slots to the raw pipe, as Set does for all slots. Clone builds a
 * second, unconnected device over a cloned pipe.
 */
#include "vesk_ipc_device.h"

#include "tavrin/wire_values.h"

namespace pindle {

CVeskIpcDevice* CVeskIpcDevice::New(IVeskIpcChannel* channel, IVeskRawDevice* pipe, ITavrinThread* thread,
                                    uint32_t cap) noexcept {
    try {
        auto* device = new (std::nothrow) CVeskIpcDevice(channel, pipe, cap);
        if (device == nullptr) return nullptr;
        // This is the one reference the caller receives.
        device->AddRef();
        if (thread != nullptr) device->SeedThread(thread);
        return device;
    } catch (...) {
        return nullptr;
    }
}

std::span<const vesksdk::QIEntry> CVeskIpcDevice::InterfaceTable() noexcept {
    // The shared bases are all reached through IVeskIpcDevice, so a query for IUnknown gives one
    // fixed address, as COM identity requires.
    static constexpr vesksdk::QIEntry kTable[] = {
        vesksdk::QIFace<CVeskIpcDevice, IVeskIpcDevice>(),
        vesksdk::QIFace<CVeskIpcDevice, IVeskIoDevice, IVeskIpcDevice>(),
        vesksdk::QIFace<CVeskIpcDevice, IObjectHolder, IVeskIpcDevice>(),
        vesksdk::QIFace<CVeskIpcDevice, IUnknown, IVeskIpcDevice>(),
        vesksdk::QIFace<CVeskIpcDevice, IVeskIoObject>(),
        vesksdk::QIFace<CVeskIpcDevice, IDataRwInvoke>(),
        vesksdk::QIFace<CVeskIpcDevice, IDataTransmit>(),
    };
    return kTable;
}

CVeskIpcDevice::CVeskIpcDevice(IVeskIpcChannel* channel, IVeskRawDevice* pipe, uint32_t cap) noexcept
    : CIpcEnd(Role::Client, channel, pipe, 0, cap) {}

HRESULT CVeskIpcDevice::Get(uint32_t index, uint32_t reserved, REFIID riid, void** ppv) noexcept {
    if (index == HOLDER_SELF || index == HOLDER_FACTORY) {
        if (ppv == nullptr) return E_INVALIDARG;
        if (index == HOLDER_SELF) return QueryInterface(riid, ppv);
        // SUCCEEDED also accepts S_FALSE, so callers must compare with S_OK to know they got an
        // object.
        return Channel() != nullptr ? Channel()->QueryInterface(riid, ppv) : S_FALSE;
    }
    return Pipe()->Get(index, reserved, riid, ppv);
}

HRESULT CVeskIpcDevice::Set(uint32_t index, uint32_t reserved, IUnknown* object) noexcept {
    return Pipe()->Set(index, reserved, object);
}

HRESULT CVeskIpcDevice::Clone(IUnknown* existing, REFIID riid, void** ppv) noexcept {
    if (ppv == nullptr) return E_INVALIDARG;
    // With an existing object nothing is cloned; the call is just an interface query on it.
    if (existing != nullptr) return existing->QueryInterface(riid, ppv);
    CInterfacePtr<IVeskRawDevice> pipe;
    if (const HRESULT hr = Pipe()->Clone(nullptr, IID_IVeskRawDevice, reinterpret_cast<void**>(pipe.put()));
        hr != S_OK) {
        return hr;
    }
    if (!pipe) return E_FAIL;
    // The copy inherits the channel, thread and cap. Passing false adopts the reference from New;
    // it is dropped on return, which leaves the caller with the one QueryInterface adds.
    CInterfacePtr<CVeskIpcDevice> copy(New(Channel(), pipe.get(), Thread().get(), Cap()), false);
    if (!copy) return E_OUTOFMEMORY;
    return static_cast<IVeskIpcDevice*>(copy.get())->QueryInterface(riid, ppv);
}

}  // namespace pindle
