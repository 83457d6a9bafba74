#pragma once

#include <atomic>
#include <cstdint>
#include <span>

#include "tavrin/interfaces.h"
#include "tavrin/sdk/com_object_chain.h"
#include "tavrin/sdk/interface_ptr.h"

namespace mabrin {

class COverlappedex;
class CVeskMessagePump;
class CTavrinThreadFactory;

// Interlocked count that the factory can take a reference through only while the object is alive: the map
// entry holds no reference, and a frame thread whose count reached 0 must not come back.
class CFrameThreadModel {
public:
    explicit CFrameThreadModel(int32_t initial) noexcept : m_count(initial) {}
    CFrameThreadModel(const CFrameThreadModel&) = delete;
    CFrameThreadModel& operator=(const CFrameThreadModel&) = delete;
    virtual ~CFrameThreadModel() = default;

    uint32_t AddRef() noexcept { return static_cast<uint32_t>(m_count.fetch_add(1) + 1); }
    uint32_t Release() noexcept {
        const int32_t old = m_count.fetch_sub(1, std::memory_order_acq_rel);
        if (old == 1) delete this;
        return static_cast<uint32_t>(old - 1);
    }
    bool TryAddRef() noexcept {
        int32_t count = m_count.load(std::memory_order_acquire);
        while (count > 0) {
            if (m_count.compare_exchange_weak(count, count + 1, std::memory_order_acq_rel)) return true;
        }
        return false;
    }

private:
    std::atomic<int32_t> m_count;
};

// A frame thread: one OS thread running one pump over one engine.
class CTavrinThread final
    : public vesksdk::CComObjectChain<CTavrinThread, CFrameThreadModel, Iocp, ITavrinThread> {
public:
    CTavrinThread(CTavrinThreadFactory* factory, CVeskMessagePump* pump, bool ownThread) noexcept;
    ~CTavrinThread() override;

    HRESULT QueryInterface(REFIID riid, void** ppv) noexcept override;

    // IThread
    HRESULT SetPriority(int32_t level) noexcept override;
    HRESULT Post(IVeskIoOperation* lpVeskIoOperation, IVeskMessageEvents* events, uint32_t message,
                 uint64_t lparam1, uint64_t lparam2, IUnknown* object) noexcept override;
    // ITavrinThread
    HRESULT IsCurrentThread(uint32_t threadId) noexcept override;
    HRESULT Dispatch(IVeskIoOperation* lpSrcVeskIoOperation, IVeskMessageEvents* events, uint32_t message,
                     uint64_t lparam1, uint64_t lparam2, IUnknown* object) noexcept override;
    HRESULT SendVeskIoOperation(IVeskIoOperation* lpVeskIoOperation) noexcept override;
    HRESULT PostVeskIoOperation(IVeskIoOperation* lpVeskIoOperation) noexcept override;
    HRESULT BindVeskIoOperation(IVeskIoOperation* lpSrcVeskIoOperation,
                                IVeskIoOperation* lpDstVeskIoOperation, uint32_t flags,
                                int32_t timeout) noexcept override;
    HRESULT CreateTavrin(IVeskMessageEvents* events, uint32_t cachesize,
                         ITavrin** ppObject) noexcept override;
    HRESULT CreateVeskIoBridge(IVeskIoDevice* lpSrcVeskIoDevice, IUnknown* target, uint32_t bDuplex,
                               IVeskIoBridge** ppObject) noexcept override;
    // Iocp
    HRESULT AssociateHandle(HANDLE handle, uint64_t reserved, uint64_t* out) noexcept override;

    CVeskMessagePump* Pump() const noexcept { return m_pump; }
    // The face the engine keeps as its owner.
    IUnknown* OwnerFace() noexcept { return static_cast<ITavrinThread*>(this); }
    // A reference through that face, unless the thread's count already reached 0.
    static bool KeepFace(IUnknown* face) noexcept {
        return static_cast<CTavrinThread*>(static_cast<ITavrinThread*>(face))->TryAddRef();
    }
    // Under the global lock, at the pump's first wait.
    HRESULT Register(uint32_t threadId) noexcept;
    // Delivers the record synchronously on this frame thread from any thread; the record's error code.
    HRESULT Send(COverlappedex* record) noexcept;

private:
    COverlappedex* RecordOf(IVeskIoOperation* operation) noexcept;
    // Post with message 0: a handle wait (kinds with bit 4 but 18), or a device step for an operation.
    HRESULT PostHandleWait(COverlappedex* source, IVeskMessageEvents* events, uint8_t kind, uint64_t handle,
                           IUnknown* object) noexcept;
    HRESULT PostStep(IVeskIoOperation* operation, COverlappedex* source, IVeskMessageEvents* events,
                     uint8_t kind, uint64_t lparam2, IUnknown* object) noexcept;

    CInterfacePtr<IUnknown> m_factoryRef;
    CTavrinThreadFactory* m_factory;
    CInterfacePtr<IThreadMessagePump> m_pumpRef;
    CVeskMessagePump* m_pump;
    bool m_ownThread;           // the factory made the OS thread, so it joins it
    uint32_t m_registered = 0;  // the map key, 0 until registered; guarded by the global lock
};

}  // namespace mabrin
