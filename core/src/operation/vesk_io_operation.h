#pragma once

#include <cstdint>
#include <span>

#include "tavrin/interfaces.h"
#include "tavrin/sdk/com_object_chain.h"
#include "tavrin/sdk/interface_ptr.h"

namespace mabrin {

class COverlappedex;
class CBaseMessagePump;
class CRecordList;
class OSBUFFER_IOPARAM;

// Create flags of an operation.
inline constexpr uint32_t kOpStepsOnCallerThread = 1;
inline constexpr uint32_t kOpOneShot = 2;

// An asynchronous I/O operation. Its state lives in its own completion record, which holds the operation
// as its object until the record is closed; the slots take no lock of their own, since one party at a time
// uses an operation.
class CVeskIoOperation final
    : public vesksdk::CComObjectChain<CVeskIoOperation, vesksdk::CMultiThreadModelObject, IVeskIoOperation> {
public:
    explicit CVeskIoOperation(COverlappedex* record) noexcept;
    ~CVeskIoOperation() override;

    // IObjectHolder
    HRESULT Get(uint32_t index, uint32_t flags, REFIID riid, void** ppv) noexcept override;
    HRESULT Set(uint32_t index, uint32_t flags, IUnknown* object) noexcept override;
    // IVeskIoOperation
    HRESULT GetOwnerThread(void** ppThread) noexcept override;
    HRESULT IsPending() noexcept override;
    HRESULT AllocIoBuffer(uint32_t index, const void* src, uint32_t offset, uint32_t length, uint32_t size,
                          void** ppData) noexcept override;
    HRESULT GetIoBufferObject(uint32_t index, IBuffer** ppBuffer, void** ppData) noexcept override;
    HRESULT SetIoBufferObject(uint32_t index, IBuffer* buffer) noexcept override;
    HRESULT GetIoParams(uint32_t type, void** ppParam) noexcept override;
    HRESULT GetOpParams(uint32_t* message, uint64_t* lparam1, uint64_t* lparam2) noexcept override;
    HRESULT SetOpParams(uint32_t message, const uint64_t* lparam1, uint64_t lparam2) noexcept override;
    HRESULT SetOpParam1(uint64_t lparam1) noexcept override;
    HRESULT GetIoBufferSize(uint32_t* size, uint32_t* minimum) noexcept override;
    HRESULT SetIoBufferSize(uint32_t size) noexcept override;
    HRESULT SetIoBuffer(uint32_t offset, uint32_t size, uint32_t minimum) noexcept override;
    HRESULT ResetIoBuffers(uint32_t capacity, void** ppArea) noexcept override;
    HRESULT SetIoBuffers(const IoBufferEntry* entries, uint32_t count, uint32_t minimum) noexcept override;
    HRESULT AddIoBuffers(const IoBufferEntry* entries, uint32_t count, uint32_t minimum) noexcept override;
    HRESULT WriteIoBuffers(const IoBufferEntry* entries, uint32_t* count, uint32_t* written,
                           uint32_t* minimumLeft) noexcept override;
    HRESULT WriteTo(uint32_t flags, IVeskIoOperation* dst, uint32_t* written, uint32_t* dstMinimum,
                    uint32_t* remaining) noexcept override;
    HRESULT GetCompletedResult(uint32_t* errcode, uint32_t* transferred,
                               uint32_t* requestEnd) noexcept override;
    HRESULT SetCompletedResult(uint32_t errcode) noexcept override;
    HRESULT SetTransferred(uint32_t transferred) noexcept override;
    HRESULT Advance(uint32_t bytes) noexcept override;
    HRESULT GetCompletedObject(uint32_t bDetach, REFIID riid, void** ppv) noexcept override;
    HRESULT SetCompletedObject(IUnknown* object) noexcept override;

    COverlappedex* Record() const noexcept { return m_record; }

private:
    OSBUFFER_IOPARAM* Area(uint32_t room = 0) noexcept;
    HRESULT AreaWithBuffer(OSBUFFER_IOPARAM** area) noexcept;
    HRESULT AddressBuffer(uint32_t key, bool make, IBuffer** ppBuffer) noexcept;

    COverlappedex* m_record;  // one reference
};

// The operations of the core: its own record is bound to engine with sink, create flags 1 and 2, and is
// listed on frame (no reference; null without one). The frame's CreateVeskIoOperation calls it.
HRESULT NewVeskIoOperation(CBaseMessagePump* engine, IVeskMessageEvents* sink, uint32_t flags,
                           CRecordList* frame, IVeskIoOperation** ppOperation) noexcept;
// The record behind any operation of the core (its request block leads back to it), or null.
COverlappedex* RecordOfOperation(IVeskIoOperation* operation) noexcept;
// The memory pool the buffers of a record come from: its frame's, else the process pool.
CInterfacePtr<IMemoryPool> PoolOf(COverlappedex* record) noexcept;

}  // namespace mabrin
