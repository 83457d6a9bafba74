#pragma once

#include "tavrin/device_interfaces.h"
#include "tavrin/interfaces.h"
#include "tavrin/sdk/com_object.h"
#include "tavrin/sdk/interface_ptr.h"
#include "tavrin/sdk/model_object.h"

namespace mabrin {

class COverlappedex;

// Runs a device's Read or Write to its completion and returns the operation's error code. The caller waits
// on an event (a plain thread) or keeps running its own frame thread's loop until the operation is back. A
// frame thread that calls it for an operation of another frame thread that waits for this caller deadlocks:
// neither loop ever gets to the other's completion.
class CSyncRwInvoke final
    : public vesksdk::CComObject<CSyncRwInvoke, vesksdk::CMultiThreadModelObject, IDataRwInvoke> {
public:
    // factory may be null: callers are then told apart only by the operation's owner thread.
    CSyncRwInvoke(IVeskIoDevice* device, ITavrinThreadFactory* factory) noexcept;

    HRESULT Read(IVeskIoOperation* lpVeskIoOperation) noexcept override;
    HRESULT Write(IVeskIoOperation* lpVeskIoOperation, uint64_t ttl) noexcept override;

private:
    HRESULT Run(IVeskIoOperation* operation, bool write, uint64_t ttl) noexcept;
    HRESULT Call(IVeskIoOperation* operation, bool write, uint64_t ttl) noexcept;
    void WaitAsPlainThread(COverlappedex* record, IVeskIoOperation* operation, bool write,
                           uint64_t ttl) noexcept;
    // own: the caller is the operation's own frame thread.
    void WaitInLoop(ITavrinThread* caller, bool own, COverlappedex* record, IVeskIoOperation* operation,
                    bool write, uint64_t ttl) noexcept;

    const CInterfacePtr<IVeskIoDevice> m_device;
    const CInterfacePtr<ITavrinThreadFactory> m_factory;
};

// NewInstance for IDataRwInvoke: objects[0] must answer IVeskIoDevice (else E_INVALIDARG).
HRESULT NewSyncRwInvokeInstance(IUnknown** objects, ITavrinThreadFactory* factory, REFIID riid,
                                void** ppv) noexcept;

}  // namespace mabrin
