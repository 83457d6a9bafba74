/*
 * Gives the server end of an IPC connection its object plumbing: creation, interface lookup, held
 * objects and cloning. Opening, accepting and packet traffic run through the End methods of
 * CIpcEnd, which the class's overrides call directly. Held objects other than the listener itself
 * and its channel are looked up and stored in the pipe underneath. A clone pairs a freshly cloned
 * pipe with the same channel, thread, keepAlive and cap.
 */
#include "vesk_ipc_device_listener.h"

#include "tavrin/wire_values.h"

namespace pindle {

CVeskIpcDeviceListener* CVeskIpcDeviceListener::New(IVeskIpcChannel* channel, IVeskNamedPipe* pipe,
                                                    ITavrinThread* thread, uint32_t keepAlive,
                                                    uint32_t cap) noexcept {
    try {
        auto* device = new (std::nothrow) CVeskIpcDeviceListener(channel, pipe, keepAlive, cap);
        if (device == nullptr) return nullptr;
        // This reference belongs to the caller, which is why Clone wraps the result with false and
        // adds none of its own.
        device->AddRef();
        if (thread != nullptr) device->SeedThread(thread);
        return device;
    } catch (...) {
        return nullptr;
    }
}

std::span<const vesksdk::QIEntry> CVeskIpcDeviceListener::InterfaceTable() noexcept {
    static constexpr vesksdk::QIEntry kTable[] = {
        vesksdk::QIFace<CVeskIpcDeviceListener, IVeskIpcDeviceListener>(),
        vesksdk::QIFace<CVeskIpcDeviceListener, IVeskIoDevice, IVeskIpcDeviceListener>(),
        vesksdk::QIFace<CVeskIpcDeviceListener, IObjectHolder, IVeskIpcDeviceListener>(),
        vesksdk::QIFace<CVeskIpcDeviceListener, IUnknown, IVeskIpcDeviceListener>(),
        vesksdk::QIFace<CVeskIpcDeviceListener, IVeskIoObject>(),
        vesksdk::QIFace<CVeskIpcDeviceListener, IDataRwInvoke>(),
        vesksdk::QIFace<CVeskIpcDeviceListener, IDataTransmit>(),
    };
    return kTable;
}

CVeskIpcDeviceListener::CVeskIpcDeviceListener(IVeskIpcChannel* channel, IVeskNamedPipe* pipe,
                                               uint32_t keepAlive, uint32_t cap) noexcept
    : CIpcEnd(Role::Listener, channel, pipe, keepAlive, cap) {}

HRESULT CVeskIpcDeviceListener::Get(uint32_t index, uint32_t reserved, REFIID riid, void** ppv) noexcept {
    if (index == HOLDER_SELF || index == HOLDER_FACTORY) {
        if (ppv == nullptr) return E_INVALIDARG;
        if (index == HOLDER_SELF) return QueryInterface(riid, ppv);
        // Without a channel the answer is S_FALSE and *ppv stays as the caller left it, so callers
        // have to compare with S_OK before using the pointer.
        return Channel() != nullptr ? Channel()->QueryInterface(riid, ppv) : S_FALSE;
    }
    return Pipe()->Get(index, reserved, riid, ppv);
}

HRESULT CVeskIpcDeviceListener::Set(uint32_t index, uint32_t reserved, IUnknown* object) noexcept {
    return Pipe()->Set(index, reserved, object);
}

HRESULT CVeskIpcDeviceListener::Clone(IUnknown* existing, REFIID riid, void** ppv) noexcept {
    if (ppv == nullptr) return E_INVALIDARG;
    // With an existing object nothing is copied; the call is a plain QueryInterface on it.
    if (existing != nullptr) return existing->QueryInterface(riid, ppv);
    CInterfacePtr<IVeskNamedPipe> pipe;
    if (const HRESULT hr = Pipe()->Clone(nullptr, IID_IVeskNamedPipe, reinterpret_cast<void**>(pipe.put()));
        hr != S_OK) {
        return hr;
    }
    if (!pipe) return E_FAIL;
    // The copy takes over New's reference and drops it on return, while QueryInterface adds the
    // caller's. If that query fails, the new listener goes away with copy.
    CInterfacePtr<CVeskIpcDeviceListener> copy(New(Channel(), pipe.get(), Thread().get(), KeepAlive(), Cap()),
                                               false);
    if (!copy) return E_OUTOFMEMORY;
    return static_cast<IVeskIpcDeviceListener*>(copy.get())->QueryInterface(riid, ppv);
}

}  // namespace pindle
