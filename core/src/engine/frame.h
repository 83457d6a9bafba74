#pragma once

#include <cstdint>
#include <deque>
#include <span>

#include "engine/flat_map.h"
#include "operation/operation_delivery.h"
#include "tavrin/interfaces.h"
#include "tavrin/sdk/com_object_chain.h"
#include "tavrin/sdk/interface_ptr.h"
#include "tavrin/sdk/mutex.h"

namespace mabrin {

class CTavrinThread;
class CBaseMessagePump;
class COverlappedex;

struct RecordHash {
    size_t operator()(COverlappedex* record) const noexcept {
        return MixBits(reinterpret_cast<uintptr_t>(record));
    }
};
// The records a frame lists, one reference each; inserting allocates only when the set grows.
using RecordSet = CFlatMap<COverlappedex*, uint8_t, RecordHash>;

// A frame: one events sink on one frame thread, the records made for it and a bounded cache of finished
// operations. Records are closed outside the frame lock; a record's lock comes before the frame lock.
class CTavrin final : public vesksdk::CComObjectChain<CTavrin, vesksdk::CMultiThreadModelObject, ITavrin>,
                      public CRecordList {
public:
    CTavrin(CTavrinThread* thread, IVeskMessageEvents* sink, uint32_t cachesize, IMemoryPool* pool) noexcept;
    ~CTavrin() override;

    // IObjectHolder
    HRESULT Get(uint32_t index, uint32_t flags, REFIID riid, void** ppv) noexcept override;
    HRESULT Set(uint32_t index, uint32_t flags, IUnknown* object) noexcept override;
    // ITavrin
    HRESULT SendMessage(uint32_t message, uint64_t lparam1, uint64_t lparam2,
                        IUnknown* object) noexcept override;
    HRESULT PostMessage(uint32_t message, uint64_t lparam1, uint64_t lparam2,
                        IUnknown* object) noexcept override;
    HRESULT CreateTimer(uint64_t lparam1, uint64_t lparam2, uint32_t timeout,
                        uint32_t bcycle) noexcept override;
    HRESULT DeleteTimer(uint64_t lparam1) noexcept override;
    HRESULT CreateVeskIoOperation(uint32_t type, uint32_t flags,
                                  IVeskIoOperation** ppVeskIoOperation) noexcept override;
    HRESULT CancelVeskIoOperation(IVeskIoOperation* lpVeskIoOperation) noexcept override;
    HRESULT Cancel(uint32_t how) noexcept override;
    HRESULT Add(IVeskIoOperation* lpVeskIoOperation, uint32_t flags) noexcept override;
    HRESULT Pop(uint32_t flags, IVeskIoOperation** ppVeskIoOperation) noexcept override;
    HRESULT Shutdown() noexcept override;

    // The frame a record names, when it is one of ours.
    static CTavrin* FromRecordFrame(CRecordList* frame) noexcept { return static_cast<CTavrin*>(frame); }
    CBaseMessagePump* Engine() const noexcept;
    // Lists the record (one reference) and makes this frame its frame. False when memory runs out.
    bool List(COverlappedex* record) noexcept;
    // CRecordList
    bool Unlist(COverlappedex* record) noexcept override;
    IUnknown* FrameObject() noexcept override { return static_cast<ITavrin*>(this); }

private:
    CInterfacePtr<IVeskMessageEvents> Sink() noexcept;
    HRESULT MessageCall(bool send, uint32_t message, uint64_t lparam1, uint64_t lparam2,
                        IUnknown* object) noexcept;
    void CancelWith(uint32_t how, IVeskMessageEvents* sink) noexcept;
    // A message record for the frame's sink, listed here and bound to the engine, with the caller's
    // reference; null with *hr S_FALSE after Shutdown or E_OUTOFMEMORY without memory.
    COverlappedex* NewListedMessage(uint32_t message, uint64_t lparam1, uint64_t lparam2, IUnknown* object,
                                    HRESULT* hr) noexcept;
    // The message records listed here, taken off the frame and still linked through m_messageNext.
    COverlappedex* TakeMessagesLocked() noexcept;
    void ResetForCache(COverlappedex* record, uint32_t flags) noexcept;

    common::CMutex m_lock;  // the frame lock: may be taken under a record lock, never the other way
    CInterfacePtr<ITavrinThread> m_threadRef;
    CTavrinThread* m_thread;
    IVeskMessageEvents* m_sink;  // one reference; null after Shutdown
    CInterfacePtr<IMemoryPool> m_pool;
    // Records made by CreateVeskIoOperation and Pop; message records, which the frame only ever takes out
    // all at once or one by one, are linked through themselves from m_messages instead.
    RecordSet m_listed;
    COverlappedex* m_messages = nullptr;
    std::deque<COverlappedex*> m_cache;  // oldest first, one reference each
    const uint32_t m_cachesize;
};

// Closes a record taken out of a list or cache and drops that reference.
void CloseAndRelease(COverlappedex* record) noexcept;

}  // namespace mabrin
