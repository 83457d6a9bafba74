#pragma once

#include <atomic>
#include <cstdint>
#include <span>

#include "tavrin/device_interfaces.h"
#include "tavrin/interfaces.h"
#include "tavrin/sdk/close_on_release.h"
#include "tavrin/sdk/com_object_chain.h"
#include "tavrin/sdk/interface_ptr.h"
#include "tavrin/sdk/message_events.h"
#include "tavrin/sdk/mutex.h"

namespace mabrin {

// Copies data from a device to another device (two-way, both directions) or to an IDataTransmit sink
// (one-way) on a frame thread, offering each chunk to the host's sink before it is written. Its own frame and
// operations deliver their completions to it through its event adapter.
class CVeskIoBridge final : public vesksdk::CComObjectChain<CVeskIoBridge, vesksdk::CCloseOnLastReleaseObject,
                                                            IVeskIoBridge, IVeskIoObject>,
                            public vesksdk::vesk_message_events_impl {
public:
    CVeskIoBridge(IVeskIoDevice* source, IUnknown* target, bool duplex);
    ~CVeskIoBridge() override;

    // Makes the frame on thread and the operations of each direction; on failure the bridge is left closed
    // without touching the devices.
    HRESULT Init(ITavrinThread* thread) noexcept;

    // IObjectHolder
    HRESULT Get(uint32_t index, uint32_t flags, REFIID riid, void** ppv) noexcept override;
    HRESULT Set(uint32_t index, uint32_t flags, IUnknown* object) noexcept override;
    // IVeskIoBridge
    HRESULT Invoke(uint64_t lparam1, IVeskMessageEvents* events) noexcept override;
    // IVeskIoBridge and IVeskIoObject
    HRESULT Close(uint32_t how) noexcept override;

    HRESULT OnMessage(uint32_t message, uint64_t lparam1, uint64_t lparam2,
                      IUnknown** object) noexcept override;

protected:
    void LastRelease() noexcept override { Close(0); }

private:
    struct Direction {
        CInterfacePtr<IVeskIoOperation> read;
        CInterfacePtr<IVeskIoOperation> write;
        CInterfacePtr<IBuffer> buffer;  // shared by read and write
        uint32_t size = 0;
        bool closing = false;
    };

    uint32_t Directions() const noexcept { return m_duplex ? 2 : 1; }
    IVeskIoDevice* Reader(uint32_t direction) const noexcept;
    HRESULT MakeDirection(uint32_t direction) noexcept;
    // Requests the next chunk of a direction and starts its read.
    HRESULT StartRead(uint32_t direction) noexcept;
    void OnRead(uint32_t direction, uint32_t bytes, uint32_t fileBytes, IVeskIoOperation* read) noexcept;
    void OnWritten(uint32_t direction, IVeskIoOperation* write) noexcept;
    // Ends a direction with an error: the other side's operations are cancelled, the host hears it once.
    void Fail(uint32_t direction, uint32_t error, IVeskIoOperation* operation) noexcept;
    void Report(uint32_t error, IVeskIoOperation* operation) noexcept;

    const bool m_duplex;
    CInterfacePtr<IVeskIoDevice> m_source;
    CInterfacePtr<IVeskIoDevice> m_target;  // two-way
    CInterfacePtr<IDataTransmit> m_sink;    // one-way
    CInterfacePtr<ITavrin> m_frame;
    CInterfacePtr<IVeskMessageEvents> m_events;
    Direction m_directions[2];
    uint64_t m_allowed = UINT64_MAX;  // one-way: bytes still allowed
    bool m_failed = false;
    std::atomic<bool> m_closed{false};
    common::CMutex m_lock;
};

// ITavrinThread::CreateVeskIoBridge: E_INVALIDARG for a null argument, or a target that does not answer
// IVeskIoDevice (duplex) or IDataTransmit (one-way).
HRESULT NewVeskIoBridge(ITavrinThread* thread, IVeskIoDevice* source, IUnknown* target, uint32_t duplex,
                        IVeskIoBridge** ppObject) noexcept;

}  // namespace mabrin
