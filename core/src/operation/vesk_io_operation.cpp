#include "operation/vesk_io_operation.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "engine/message_engine.h"
#include "memory/memory_buffer.h"
#include "memory/process_pool.h"
#include "operation/io_area.h"
#include "operation/operation_delivery.h"
#include "operation/overlapped_record.h"
#include "tavrin/codes.h"
#include "tavrin/device_interfaces.h"
#include "tavrin/sdk/log_line.h"
#include "tavrin/sdk/out_param.h"

namespace mabrin {
namespace {

vesksdk::CModuleLogger g_logger("CVeskIoOperation");

constexpr uint32_t kAddressBytes = 64;
constexpr uint32_t kAddressIndexAt = 60;  // the u32 naming where the peer address lives

OSBUFFER_IOPARAM* AreaOf(COverlappedex* record) noexcept {
    return static_cast<OSBUFFER_IOPARAM*>(record->m_area);
}

HRESULT Ask(IUnknown* object, REFIID riid, void** ppv) noexcept {
    if (object == nullptr) return S_FALSE;
    return object->QueryInterface(riid, ppv);
}

// The address buffer of a record, made with 64 zeroed bytes on first need.
HRESULT AddressOf(COverlappedex* record, bool make, IBuffer** ppBuffer) noexcept {
    *ppBuffer = nullptr;
    if (record->m_addressBuffer == nullptr) {
        if (!make) return S_FALSE;
        IBuffer* made = nullptr;
        const HRESULT hr = NewZeroedBuffer(PoolOf(record).get(), kAddressBytes, &made);
        if (hr != S_OK) return hr;
        record->m_addressBuffer = made;
    }
    *ppBuffer = static_cast<IBuffer*>(record->m_addressBuffer);
    (*ppBuffer)->AddRef();
    return S_OK;
}

}  // namespace

CInterfacePtr<IMemoryPool> PoolOf(COverlappedex* record) noexcept {
    CInterfacePtr<IMemoryPool> pool;
    IUnknown* frame = nullptr;
    {
        common::CMutexGuard guard(record->m_lock);
        if (record->m_frame != nullptr) {
            frame = record->m_frame->FrameObject();
            frame->AddRef();
        }
    }
    if (frame != nullptr) {
        CInterfacePtr<IObjectHolder> holder;
        if (vesksdk::QueryInto(frame, &holder) == S_OK)
            vesksdk::HolderGetInto(holder.get(), HOLDER_FRAME_MEMORY_POOL, 0, &pool);
        frame->Release();
        if (pool) return pool;
    }
    return ProcessMemoryPool();
}

COverlappedex* RecordOfOperation(IVeskIoOperation* operation) noexcept {
    if (operation == nullptr) return nullptr;
    void* block = nullptr;
    if (operation->GetIoParams(0, &block) != S_OK || block == nullptr) return nullptr;
    return COverlappedex::FromOverlapped(static_cast<OVERLAPPED*>(block));
}

HRESULT NewVeskIoOperation(CBaseMessagePump* engine, IVeskMessageEvents* sink, uint32_t flags,
                           CRecordList* frame, IVeskIoOperation** ppOperation) noexcept {
    if (ppOperation == nullptr) return E_INVALIDARG;
    *ppOperation = nullptr;
    auto* record = new (std::nothrow) COverlappedex();
    if (record == nullptr) return E_OUTOFMEMORY;
    record->AddRef();  // the operation's
    auto* operation = new (std::nothrow) CVeskIoOperation(record);
    if (operation == nullptr) {
        record->Release();
        return E_OUTOFMEMORY;
    }
    record->m_engine = engine;
    record->m_flags = kRecOwnRecord | ((flags & kOpOneShot) != 0 ? kRecOneShot : 0);
    record->m_flags2 = (flags & kOpStepsOnCallerThread) != 0 ? kRecCallerThreadSteps : 0;
    if (engine != nullptr) {
        // Whoever hands the record back later (a pool thread that outlived its pool) finds the engine.
        engine->Hold();
        record->m_flags2 |= kRecHoldsEngine;
    }
    record->m_frame = frame;
    record->m_sink = sink;
    if (sink != nullptr) sink->AddRef();
    // The record holds its operation until it is closed.
    IVeskIoOperation* face = operation;
    record->m_object = face;
    face->AddRef();
    face->AddRef();
    *ppOperation = face;
    return S_OK;
}

CVeskIoOperation::CVeskIoOperation(COverlappedex* record) noexcept : m_record(record) {}

CVeskIoOperation::~CVeskIoOperation() { m_record->Release(); }

OSBUFFER_IOPARAM* CVeskIoOperation::Area(uint32_t room) noexcept {
    OSBUFFER_IOPARAM* area = AreaOf(m_record);
    if (area == nullptr) {
        area = OSBUFFER_IOPARAM::New(room);
        m_record->m_area = area;
    }
    return area;
}

HRESULT CVeskIoOperation::AreaWithBuffer(OSBUFFER_IOPARAM** out) noexcept {
    OSBUFFER_IOPARAM* area = Area();
    if (area == nullptr) return E_OUTOFMEMORY;
    if (area->area.buffer == nullptr) {
        CInterfacePtr<IMemoryPool> pool = PoolOf(m_record);
        IBuffer* buffer = nullptr;
        HRESULT hr = pool ? pool->CreateBuffer(&buffer) : E_NOTIMPL;
        if (hr != S_OK || buffer == nullptr) hr = NewMemoryBuffer(pool.get(), &buffer);
        if (hr != S_OK) return hr;
        area->area.buffer = buffer;
    }
    *out = area;
    return S_OK;
}

HRESULT CVeskIoOperation::Get(uint32_t index, uint32_t flags, REFIID riid, void** ppv) noexcept {
    if (ppv == nullptr) return E_INVALIDARG;
    switch (index) {
        case HOLDER_OP_LINKED: {
            COverlappedex* upstream = m_record->Take(2, flags != 0, flags != 0);
            if (upstream == nullptr) return S_FALSE;
            IUnknown* object = nullptr;
            {
                common::CMutexGuard guard(upstream->m_lock);
                object = upstream->m_object;
                if (object != nullptr) object->AddRef();
            }
            upstream->Release();
            const HRESULT hr = Ask(object, riid, ppv);
            if (object != nullptr) object->Release();
            return hr;
        }
        case HOLDER_OP_ADDRESS: {
            CInterfacePtr<IBuffer> buffer;
            if (const HRESULT hr = AddressBuffer(flags, true, buffer.put()); hr != S_OK) return hr;
            return buffer->QueryInterface(riid, ppv);
        }
        case HOLDER_OP_DEVICE: {
            IUnknown* device = nullptr;
            {
                common::CMutexGuard guard(m_record->m_lock);
                device = std::exchange(m_record->m_device, nullptr);
            }
            if (device == nullptr) return S_FALSE;
            const HRESULT hr = device->QueryInterface(riid, ppv);
            device->Release();
            return hr;
        }
        case HOLDER_OP_SINK: {
            CInterfacePtr<IVeskMessageEvents> sink;
            {
                common::CMutexGuard guard(m_record->m_lock);
                sink = m_record->m_sink;
            }
            if (flags != 0) {
                // The outermost operation upstream: links are acyclic, so the walk ends.
                common::CMutexGuard global(GlobalLock());
                for (COverlappedex* up = m_record->m_upstream;
                     up != nullptr && (up->m_flags & kRecOwnRecord) != 0; up = up->m_upstream) {
                    sink = up->m_sink;
                }
            }
            return Ask(sink.get(), riid, ppv);
        }
        case HOLDER_OP_FRAME: {
            CInterfacePtr<IUnknown> frame;
            {
                common::CMutexGuard guard(m_record->m_lock);
                if (m_record->m_frame != nullptr) frame = m_record->m_frame->FrameObject();
            }
            return Ask(frame.get(), riid, ppv);
        }
        default:
            return E_NOTIMPL;
    }
}

HRESULT CVeskIoOperation::Set(uint32_t index, uint32_t flags, IUnknown* object) noexcept {
    if (index == HOLDER_OP_OBJECT) {
        if (object != nullptr) object->AddRef();
        IUnknown* old = nullptr;
        {
            common::CMutexGuard guard(m_record->m_lock);
            old = std::exchange(m_record->m_object, object);
        }
        if (old != nullptr) old->Release();
        return S_OK;
    }
    if (index == HOLDER_OP_DEVICE) {
        IVeskIoDevice* device = nullptr;
        if (object == nullptr ||
            object->QueryInterface(IID_IVeskIoDevice, reinterpret_cast<void**>(&device)) != S_OK) {
            return E_INVALIDARG;
        }
        IUnknown* old = nullptr;
        {
            common::CMutexGuard guard(m_record->m_lock);
            if (flags == 0 && m_record->m_device != nullptr) {
                old = device;  // already held: keep the one there
            } else {
                old = std::exchange(m_record->m_device, device);
            }
        }
        const bool kept = old == device;
        if (old != nullptr) old->Release();
        return kept ? S_FALSE : S_OK;
    }
    return E_NOTIMPL;
}

HRESULT CVeskIoOperation::GetOwnerThread(void** ppThread) noexcept {
    bool closed;
    CBaseMessagePump* engine;
    {
        common::CMutexGuard guard(m_record->m_lock);
        closed = (m_record->m_flags & kRecClosed) != 0;
        engine = m_record->m_engine;
    }
    if (ppThread != nullptr) {
        *ppThread = nullptr;
        if (IUnknown* owner = engine != nullptr ? engine->KeepOwner() : nullptr) {
            Ask(owner, IID_ITavrinThread, ppThread);
            owner->Release();
        }
    }
    return closed ? S_FALSE : S_OK;
}

HRESULT CVeskIoOperation::IsPending() noexcept {
    bool queued;
    {
        common::CMutexGuard guard(m_record->m_lock);
        queued = (m_record->m_flags & kRecQueued) != 0;
    }
    if (queued) return S_FALSE;
    common::CMutexGuard global(GlobalLock());
    return m_record->m_downstream != nullptr ? S_FALSE : S_OK;
}

HRESULT CVeskIoOperation::AddressBuffer(uint32_t key, bool make, IBuffer** ppBuffer) noexcept {
    CInterfacePtr<IBuffer> address;
    if (const HRESULT hr = AddressOf(m_record, make, address.put()); hr != S_OK) return hr;
    if (key == 0) {
        *ppBuffer = address.Detach();
        return S_OK;
    }
    // Attachment key-1, made as 64 zeroed bytes when missing.
    if (address->GetObject(key - 1, reinterpret_cast<void**>(ppBuffer)) == S_OK) return S_OK;
    if (!make) return S_FALSE;
    CInterfacePtr<IBuffer> made;
    if (const HRESULT hr = NewZeroedBuffer(PoolOf(m_record).get(), kAddressBytes, made.put()); hr != S_OK)
        return hr;
    if (const HRESULT hr = address->SetObject(key - 1, made.get()); hr != S_OK) return hr;
    *ppBuffer = made.Detach();
    return S_OK;
}

HRESULT CVeskIoOperation::AllocIoBuffer(uint32_t index, const void* src, uint32_t offset, uint32_t length,
                                        uint32_t size, void** ppData) noexcept {
    if (size == 0) return E_INVALIDARG;
    OSBUFFER_IOPARAM* area = nullptr;
    if (const HRESULT hr = AreaWithBuffer(&area); hr != S_OK) return hr;
    CInterfacePtr<IBuffer> buffer;
    if (index == 0) {
        area->Empty();
        buffer = area->area.buffer;
    } else if (area->area.buffer->GetObject(index - 1, vesksdk::PutVoid(buffer)) != S_OK) {
        if (const HRESULT hr = NewMemoryBuffer(PoolOf(m_record).get(), buffer.put()); hr != S_OK) return hr;
        if (const HRESULT hr = area->area.buffer->SetObject(index - 1, buffer.get()); hr != S_OK) return hr;
    }
    if (const HRESULT hr = buffer->Write(src, offset, length, size); hr != S_OK) return hr;
    if (ppData != nullptr) {
        *ppData = nullptr;
        buffer->GetData(ppData, nullptr);
    }
    return S_OK;
}

HRESULT CVeskIoOperation::GetIoBufferObject(uint32_t index, IBuffer** ppBuffer, void** ppData) noexcept {
    OSBUFFER_IOPARAM* area = nullptr;
    if (const HRESULT hr = AreaWithBuffer(&area); hr != S_OK) return hr;
    CInterfacePtr<IBuffer> buffer;
    if (index == 0) {
        buffer = area->area.buffer;
    } else if (const HRESULT hr = area->area.buffer->GetObject(index - 1, vesksdk::PutVoid(buffer));
               hr != S_OK) {
        return hr;
    }
    if (ppData != nullptr) {
        *ppData = nullptr;
        buffer->GetData(ppData, nullptr);
    }
    if (ppBuffer != nullptr) return buffer->QueryInterface(IID_IBuffer, reinterpret_cast<void**>(ppBuffer));
    return S_OK;
}

HRESULT CVeskIoOperation::SetIoBufferObject(uint32_t index, IBuffer* buffer) noexcept {
    if (index == 0) {
        OSBUFFER_IOPARAM* area = Area();
        if (area == nullptr) return E_OUTOFMEMORY;
        area->SetBuffer(buffer);
        return S_OK;
    }
    OSBUFFER_IOPARAM* area = nullptr;
    if (const HRESULT hr = AreaWithBuffer(&area); hr != S_OK) return hr;
    return area->area.buffer->SetObject(index - 1, buffer);
}

HRESULT CVeskIoOperation::GetIoParams(uint32_t type, void** ppParam) noexcept {
    if (ppParam == nullptr) return E_INVALIDARG;
    switch (type) {
        case 0:
            *ppParam = &m_record->m_overlapped;
            return S_OK;
        case 1: {
            CInterfacePtr<IBuffer> address;
            if (const HRESULT hr = AddressOf(m_record, true, address.put()); hr != S_OK) return hr;
            void* data = nullptr;
            uint32_t length = 0;
            if (address->GetData(&data, &length) != S_OK || length < kAddressBytes) return E_UNEXPECTED;
            uint32_t index = 0;
            std::memcpy(&index, static_cast<char*>(data) + kAddressIndexAt, sizeof index);
            if (index == 0) {
                *ppParam = data;
                return S_OK;
            }
            CInterfacePtr<IBuffer> peer;
            if (address->GetObject(index - 1, vesksdk::PutVoid(peer)) != S_OK ||
                peer->GetData(ppParam, nullptr) != S_OK) {
                VESK_LOG(g_logger, 5, vesksdk::ObjectTag(this) << "get address[" << (index - 1) << "]");
                return S_FALSE;
            }
            return S_OK;
        }
        case 2: {
            OSBUFFER_IOPARAM* area = Area();
            if (area == nullptr) return E_OUTOFMEMORY;
            *ppParam = &area->area;
            return S_OK;
        }
        default:
            return E_NOTIMPL;
    }
}

HRESULT CVeskIoOperation::GetOpParams(uint32_t* message, uint64_t* lparam1, uint64_t* lparam2) noexcept {
    if (message != nullptr) *message = m_record->m_message;
    if (lparam1 != nullptr) *lparam1 = m_record->m_lparam1;
    if (lparam2 != nullptr) *lparam2 = m_record->m_lparam2;
    return S_OK;
}

HRESULT CVeskIoOperation::SetOpParams(uint32_t message, const uint64_t* lparam1, uint64_t lparam2) noexcept {
    if (message != 0) m_record->m_message = message;
    if (lparam1 != nullptr) m_record->m_lparam1 = *lparam1;
    m_record->m_lparam2 = lparam2;
    return S_OK;
}

HRESULT CVeskIoOperation::SetOpParam1(uint64_t lparam1) noexcept {
    m_record->m_lparam1 = lparam1;
    return S_OK;
}

HRESULT CVeskIoOperation::GetIoBufferSize(uint32_t* size, uint32_t* minimum) noexcept {
    OSBUFFER_IOPARAM* area = Area();
    if (area == nullptr) return E_OUTOFMEMORY;
    if (size != nullptr) *size = area->area.size;
    if (minimum != nullptr) *minimum = area->area.minimum;
    return S_OK;
}

HRESULT CVeskIoOperation::SetIoBufferSize(uint32_t size) noexcept {
    OSBUFFER_IOPARAM* area = Area();
    if (area == nullptr) return E_OUTOFMEMORY;
    area->area.size = size;
    return S_OK;
}

HRESULT CVeskIoOperation::SetIoBuffer(uint32_t offset, uint32_t size, uint32_t minimum) noexcept {
    OSBUFFER_IOPARAM* area = nullptr;
    if (const HRESULT hr = AreaWithBuffer(&area); hr != S_OK) return hr;
    return area->SetSingle(offset, size, minimum);
}

HRESULT CVeskIoOperation::ResetIoBuffers(uint32_t capacity, void** ppArea) noexcept {
    OSBUFFER_IOPARAM* area = Area(capacity);
    if (area == nullptr) return E_OUTOFMEMORY;
    if (const HRESULT hr = area->Reserve(capacity); hr != S_OK) return hr;
    area->Empty();
    if (ppArea != nullptr) *ppArea = &area->area;
    return S_OK;
}

HRESULT CVeskIoOperation::SetIoBuffers(const IoBufferEntry* entries, uint32_t count,
                                       uint32_t minimum) noexcept {
    if (entries == nullptr || count == 0) return E_INVALIDARG;
    OSBUFFER_IOPARAM* area = Area(count);
    if (area == nullptr) return E_OUTOFMEMORY;
    return area->SetEntries(entries, count, minimum);
}

HRESULT CVeskIoOperation::AddIoBuffers(const IoBufferEntry* entries, uint32_t count,
                                       uint32_t minimum) noexcept {
    if (entries == nullptr || count == 0) return E_INVALIDARG;
    OSBUFFER_IOPARAM* area = Area(count);
    if (area == nullptr) return E_OUTOFMEMORY;
    return area->AddEntries(entries, count, minimum);
}

HRESULT CVeskIoOperation::WriteIoBuffers(const IoBufferEntry* entries, uint32_t* count, uint32_t* written,
                                         uint32_t* minimumLeft) noexcept {
    if (entries == nullptr) return E_INVALIDARG;
    OSBUFFER_IOPARAM* area = nullptr;
    if (const HRESULT hr = AreaWithBuffer(&area); hr != S_OK) return hr;
    // The caller's array is updated in place: what was copied leaves it.
    return area->WriteEntries(const_cast<IoBufferEntry*>(entries), count, written, minimumLeft);
}

HRESULT CVeskIoOperation::WriteTo(uint32_t flags, IVeskIoOperation* dst, uint32_t* written,
                                  uint32_t* dstMinimum, uint32_t* remaining) noexcept {
    COverlappedex* target = RecordOfOperation(dst);
    if (target == nullptr || target == m_record) return E_INVALIDARG;
    uint32_t moved = 0, theirMinimum = 0, left = 0;
    HRESULT result = S_FALSE;
    OSBUFFER_IOPARAM* mine = AreaOf(m_record);
    OSBUFFER_IOPARAM* theirs = AreaOf(target);
    auto handAddress = [&] {
        // The peer address goes with the data.
        IUnknown* address = std::exchange(m_record->m_addressBuffer, nullptr);
        IUnknown* old = std::exchange(target->m_addressBuffer, address);
        if (old != nullptr) old->Release();
    };
    if (mine == nullptr || mine->area.size == 0) {
        VESK_LOG(g_logger, 4,
                 vesksdk::ObjectTag(this) << "Write " << 0 << " bytes to IVeskIoOperation: " << dst);
        theirMinimum = theirs != nullptr ? theirs->area.minimum : 0;
    } else if (theirs != nullptr && theirs->area.count != 0) {
        uint32_t count = mine->area.count;
        const HRESULT hr = theirs->WriteEntries(mine->area.entries, &count, &moved, &theirMinimum);
        if (hr != S_OK && hr != S_FALSE) return hr;
        mine->area.count = count;
        if ((flags & 2) != 0) handAddress();
        if ((flags & 1) != 0) {
            mine->MarkDone();
            theirs->MarkDone();
        } else {
            mine->area.size -= std::min(mine->area.size, moved);
        }
        theirMinimum = theirs->area.minimum;
        left = mine->area.size;
        result = theirs->area.size == 0 ? S_FALSE : S_OK;
    } else {
        // The destination takes the whole area; this operation keeps whatever area it had.
        moved = mine->area.size;
        m_record->m_area = theirs;
        target->m_area = mine;
        if ((flags & 2) != 0) handAddress();
        mine->area.transferred = moved;
        mine->MarkDone();
        if (theirs != nullptr) {
            theirs->area.size = 0;
            theirs->area.minimum = 0;
        }
    }
    if (written != nullptr) *written = moved;
    if (dstMinimum != nullptr) *dstMinimum = theirMinimum;
    if (remaining != nullptr) *remaining = left;
    return result;
}

HRESULT CVeskIoOperation::GetCompletedResult(uint32_t* errcode, uint32_t* transferred,
                                             uint32_t* requestEnd) noexcept {
    OSBUFFER_IOPARAM* area = AreaOf(m_record);
    if (errcode != nullptr) *errcode = m_record->ErrorCode();
    if (transferred != nullptr) *transferred = area != nullptr ? area->area.transferred : 0;
    if (requestEnd != nullptr) *requestEnd = area != nullptr ? area->area.fileBytes : 0;
    return area != nullptr && area->area.size == 0 ? S_FALSE : S_OK;
}

HRESULT CVeskIoOperation::SetCompletedResult(uint32_t errcode) noexcept {
    VESK_LOG(g_logger, 3, "SetCompletedResult: errcode=" << errcode);
    IUnknown* released = nullptr;
    {
        common::CMutexGuard guard(m_record->m_lock);
        m_record->m_errorCode = errcode;
        if (errcode != 0) released = std::exchange(m_record->m_completedObject, nullptr);
    }
    if (released != nullptr) released->Release();
    return S_OK;
}

HRESULT CVeskIoOperation::SetTransferred(uint32_t transferred) noexcept {
    OSBUFFER_IOPARAM* area = Area();
    if (area == nullptr) return E_OUTOFMEMORY;
    area->MarkDone();
    area->area.transferred = transferred;
    return S_OK;
}

HRESULT CVeskIoOperation::Advance(uint32_t bytes) noexcept {
    if (bytes == 0) return E_INVALIDARG;
    OSBUFFER_IOPARAM* area = Area();
    if (area == nullptr) return E_OUTOFMEMORY;
    return area->Advance(bytes);
}

HRESULT CVeskIoOperation::GetCompletedObject(uint32_t bDetach, REFIID riid, void** ppv) noexcept {
    if (ppv == nullptr) return E_INVALIDARG;
    IUnknown* object = nullptr;
    {
        common::CMutexGuard guard(m_record->m_lock);
        object = m_record->m_completedObject;
        if (object == nullptr) return S_FALSE;
        object->AddRef();
    }
    const HRESULT hr = object->QueryInterface(riid, ppv);
    if (hr == S_OK && bDetach != 0) {
        IUnknown* taken = nullptr;
        {
            common::CMutexGuard guard(m_record->m_lock);
            if (m_record->m_completedObject == object)
                taken = std::exchange(m_record->m_completedObject, nullptr);
        }
        if (taken != nullptr) taken->Release();
    }
    object->Release();
    return hr;
}

HRESULT CVeskIoOperation::SetCompletedObject(IUnknown* object) noexcept {
    IUnknown* old = nullptr;
    {
        common::CMutexGuard guard(m_record->m_lock);
        const bool closed = (m_record->m_flags & kRecClosed) != 0;
        VESK_LOG(
            g_logger, 3,
            "SetCompletedObject: object=" << static_cast<const void*>(object) << ", b7=" << (closed ? 1 : 0));
        if (closed) return S_FALSE;
        if (object != nullptr) {
            object->AddRef();
            m_record->m_errorCode = 0;
        }
        old = std::exchange(m_record->m_completedObject, object);
    }
    if (old != nullptr) old->Release();
    return S_OK;
}

}  // namespace mabrin
