/*
 * Implements the I/O operation as a face over a completion record: buffers, peer address, sink,
 * device, parameters and result all live in the record, and the operation holds just a reference
 * to it. NewVeskIoOperation makes the pair, and RecordOfOperation leads back from the face to the
 * record through the embedded request block. The buffer area and the address buffer are made on
 * first need, from the frame's pool where there is one. A device reads its work through the
 * parameter and buffer methods, then reports through the completed-result methods. References
 * swapped out under the record lock are mostly kept in a local declared before the guard, so they
 * are released after the lock is left.
 */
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
// The index fills the last four bytes of the block: 60 + 4 = 64.
constexpr uint32_t kAddressIndexAt = 60;  // the u32 naming where the peer address lives

// S_FALSE tells an empty slot apart from an object that lacks the interface, which gives the
// object's own error.
HRESULT Ask(IUnknown* object, REFIID riid, void** ppv) noexcept {
    if (object == nullptr) return S_FALSE;
    return object->QueryInterface(riid, ppv);
}

// The address buffer of a record, made with 64 zeroed bytes on first need.
HRESULT AddressOf(COverlappedex* record, bool make, IBuffer** ppBuffer) noexcept {
    *ppBuffer = nullptr;
    if (record->AddressBufferLocked() == nullptr) {
        if (!make) return S_FALSE;
        CInterfacePtr<IBuffer> made;
        // The zeroes matter: GetIoParams reads the index at byte 60, and 0 there means that the
        // address sits in this buffer itself.
        const HRESULT hr = NewZeroedBuffer(PoolOf(record).get(), kAddressBytes, made.put());
        if (hr != S_OK) return hr;
        // The slot is typed IUnknown but is cast back to IBuffer below, so whatever is stored
        // there has to be an IBuffer.
        record->ExchangeAddressBufferLocked(made.get());
    }
    *ppBuffer = static_cast<IBuffer*>(record->AddressBufferLocked());
    (*ppBuffer)->AddRef();
    return S_OK;
}

}  // namespace

// Picks the pool for a record's buffers: the one its frame offers through IObjectHolder, else the
// process pool. The frame object is fetched under the record lock but queried after it, so the
// frame's code does not run under that lock.
CInterfacePtr<IMemoryPool> PoolOf(COverlappedex* record) noexcept {
    CInterfacePtr<IMemoryPool> pool;
    CInterfacePtr<IUnknown> frame;
    {
        common::CMutexGuard guard(record->Lock());
        if (CRecordList* list = record->FrameLocked()) frame = list->FrameObject();
    }
    if (frame) {
        CInterfacePtr<IObjectHolder> holder;
        if (vesksdk::QueryInto(frame.get(), &holder) == S_OK)
            vesksdk::HolderGetInto(holder.get(), HOLDER_FRAME_MEMORY_POOL, 0, &pool);
        frame = nullptr;
        if (pool) return pool;
    }
    return ProcessMemoryPool();
}

// Request block type 0 is a member of the record, so its address leads back to the record. No
// reference is added: the result is good only while the operation, or another holder, keeps the
// record alive.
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
        // The count is 1 here, so this deletes the record; no operation exists whose destructor
        // would do it.
        record->Release();
        return E_OUTOFMEMORY;
    }
    // From here on the fields are set without the record lock, since nobody else can reach the
    // record yet.
    record->SetEngine(engine);
    record->ChangeFlagsLocked(kRecOwnRecord | ((flags & kOpOneShot) != 0 ? kRecOneShot : 0));
    record->ChangeFlags2Locked((flags & kOpStepsOnCallerThread) != 0 ? kRecCallerThreadSteps : 0);
    if (engine != nullptr) {
        // Whoever hands the record back later (a pool thread that outlived its pool) finds the engine.
        engine->Hold();
        record->ChangeFlags2Locked(kRecHoldsEngine);
    }
    record->SetFrameLocked(frame);
    record->ExchangeSinkLocked(sink);
    // The record holds its operation until it is closed; the caller gets the operation's first reference.
    IVeskIoOperation* face = operation;
    // This closes a cycle, as the operation holds the record too. Neither goes away by its count
    // alone until this slot is emptied or given another object.
    record->ExchangeObjectLocked(face);
    face->AddRef();
    *ppOperation = face;
    return S_OK;
}

CVeskIoOperation::CVeskIoOperation(COverlappedex* record) noexcept : m_record(record) {}

// Gives back the reference taken in NewVeskIoOperation. The record may live on if others still
// hold it.
CVeskIoOperation::~CVeskIoOperation() { m_record->Release(); }

// Returns the record's area, made on first need; null means out of memory. room counts only when
// the area is made here: one that already exists is returned as it is, whatever its room.
OSBUFFER_IOPARAM* CVeskIoOperation::Area(uint32_t room) noexcept {
    OSBUFFER_IOPARAM* area = m_record->AreaLocked();
    if (area == nullptr) {
        area = OSBUFFER_IOPARAM::New(room);
        m_record->ExchangeAreaLocked(CInterfacePtr<OSBUFFER_IOPARAM>(area, false));
    }
    return area;
}

// Like Area, but also makes sure of the main buffer, on which the numbered attachments hang.
// Callers may use area.buffer without a null check after S_OK.
HRESULT CVeskIoOperation::AreaWithBuffer(OSBUFFER_IOPARAM** out) noexcept {
    OSBUFFER_IOPARAM* area = Area();
    if (area == nullptr) return E_OUTOFMEMORY;
    if (area->area.buffer == nullptr) {
        CInterfacePtr<IMemoryPool> pool = PoolOf(m_record);
        IBuffer* buffer = nullptr;
        // E_NOTIMPL only steers a missing pool into the fallback below, which also serves a pool
        // that cannot make a buffer.
        HRESULT hr = pool ? pool->CreateBuffer(&buffer) : E_NOTIMPL;
        if (hr != S_OK || buffer == nullptr) hr = NewMemoryBuffer(pool.get(), &buffer);
        if (hr != S_OK) return hr;
        // No reference is added or dropped here: the raw pointer in the area keeps the one that
        // came with the new buffer.
        area->area.buffer = buffer;
    }
    *out = area;
    return S_OK;
}

HRESULT CVeskIoOperation::Get(uint32_t index, uint32_t flags, REFIID riid, void** ppv) noexcept {
    if (ppv == nullptr) return E_INVALIDARG;
    switch (index) {
        case HOLDER_OP_LINKED: {
            // Nonzero flags unlink the upstream record and claim it in one step under the global
            // lock. The caller then has to complete that operation, because its bind time-out will
            // leave it alone. With flags 0 this is only a look.
            COverlappedex* upstream = m_record->Take(2, flags != 0, flags != 0);
            if (upstream == nullptr) return S_FALSE;
            const CInterfacePtr<IUnknown> object = upstream->ObjectRef();
            upstream->Release();
            return Ask(object.get(), riid, ppv);
        }
        case HOLDER_OP_ADDRESS: {
            CInterfacePtr<IBuffer> buffer;
            // flags serves as the address key here: 0 is the address buffer itself, n is its
            // attachment n-1. Missing buffers are made.
            if (const HRESULT hr = AddressBuffer(flags, true, buffer.put()); hr != S_OK) return hr;
            return buffer->QueryInterface(riid, ppv);
        }
        case HOLDER_OP_DEVICE: {
            CInterfacePtr<IUnknown> device;
            {
                common::CMutexGuard guard(m_record->Lock());
                // Getting the device takes it out of the record, so a second call returns S_FALSE
                // until Set stores one again.
                device = m_record->ExchangeDeviceLocked(nullptr);
            }
            if (!device) return S_FALSE;
            return device->QueryInterface(riid, ppv);
        }
        case HOLDER_OP_SINK: {
            // Done before the global lock is taken, because SinkRef takes the record lock, which
            // must come first.
            CInterfacePtr<IVeskMessageEvents> sink = m_record->SinkRef();
            if (flags != 0) {
                // The outermost operation upstream: links are acyclic, so the walk ends.
                common::CMutexGuard global(GlobalLock());
                for (COverlappedex* up = m_record->UpstreamGlobalLocked();
                     up != nullptr && (up->FlagsLocked() & kRecOwnRecord) != 0;
                     up = up->UpstreamGlobalLocked()) {
                    // The last one visited wins: with A upstream of B and B upstream of this
                    // operation, the result is A's sink. The walk stops at the first record that
                    // is not an operation's own.
                    sink = up->SinkLocked();
                }
            }
            return Ask(sink.get(), riid, ppv);
        }
        case HOLDER_OP_FRAME: {
            CInterfacePtr<IUnknown> frame;
            {
                common::CMutexGuard guard(m_record->Lock());
                if (CRecordList* list = m_record->FrameLocked()) frame = list->FrameObject();
            }
            return Ask(frame.get(), riid, ppv);
        }
        default:
            return E_NOTIMPL;
    }
}

HRESULT CVeskIoOperation::Set(uint32_t index, uint32_t flags, IUnknown* object) noexcept {
    if (index == HOLDER_OP_OBJECT) {
        CInterfacePtr<IUnknown> old;
        {
            common::CMutexGuard guard(m_record->Lock());
            // The object stored here is what a downstream operation gets from HOLDER_OP_LINKED.
            // Replacing it also drops the record's hold on the operation, if that was the object.
            old = m_record->ExchangeObjectLocked(object);
        }
        return S_OK;
    }
    if (index == HOLDER_OP_DEVICE) {
        CInterfacePtr<IVeskIoDevice> device;
        if (object == nullptr || vesksdk::QueryInto(object, &device) != S_OK) {
            return E_INVALIDARG;
        }
        CInterfacePtr<IUnknown> old;
        {
            common::CMutexGuard guard(m_record->Lock());
            // Already held: the one there is kept.
            if (flags == 0 && m_record->DeviceLocked() != nullptr) return S_FALSE;
            // Reached with an empty slot, or with nonzero flags, which replace a device already
            // held.
            old = m_record->ExchangeDeviceLocked(device.get());
        }
        return S_OK;
    }
    return E_NOTIMPL;
}

// The result tells whether the record is closed, not whether a thread was found: S_OK may come
// with a null thread. A null ppThread asks for the closed state alone.
HRESULT CVeskIoOperation::GetOwnerThread(void** ppThread) noexcept {
    bool closed;
    CBaseMessagePump* engine;
    {
        common::CMutexGuard guard(m_record->Lock());
        closed = (m_record->FlagsLocked() & kRecClosed) != 0;
        engine = m_record->Engine();
    }
    if (ppThread != nullptr) {
        *ppThread = nullptr;
        // The owner is asked after the record lock is left, and the reference KeepOwner gave is
        // dropped once the interface has been queried.
        if (IUnknown* owner = engine != nullptr ? engine->KeepOwner() : nullptr) {
            Ask(owner, IID_ITavrinThread, ppThread);
            owner->Release();
        }
    }
    return closed ? S_FALSE : S_OK;
}

// S_FALSE means the record is queued or still has a downstream link; S_OK means neither. The two
// looks use two locks in turn, so the answer is a snapshot that may be out of date on return.
HRESULT CVeskIoOperation::IsPending() noexcept {
    bool queued;
    {
        common::CMutexGuard guard(m_record->Lock());
        queued = (m_record->FlagsLocked() & kRecQueued) != 0;
    }
    if (queued) return S_FALSE;
    common::CMutexGuard global(GlobalLock());
    return m_record->HasLinks(1) ? S_FALSE : S_OK;
}

// Key 0 is the address buffer, key n its attachment n-1, so key 3 is attachment 2. With make false
// a missing main buffer gives S_FALSE, as does an attachment that cannot be fetched, and nothing
// is created.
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

// Index 0 writes to the area's main buffer, index n to that buffer's attachment n-1, made when it
// is missing. The pointer in ppData is borrowed: the area or the main buffer holds the reference
// behind it.
HRESULT CVeskIoOperation::AllocIoBuffer(uint32_t index, const void* src, uint32_t offset, uint32_t length,
                                        uint32_t size, void** ppData) noexcept {
    if (size == 0) return E_INVALIDARG;
    OSBUFFER_IOPARAM* area = nullptr;
    if (const HRESULT hr = AreaWithBuffer(&area); hr != S_OK) return hr;
    CInterfacePtr<IBuffer> buffer;
    if (index == 0) {
        // Only a write to the main buffer empties the area; a write to an attachment leaves its
        // entries as they are.
        area->Empty();
        buffer = area->area.buffer;
    } else if (area->area.buffer->GetObject(index - 1, vesksdk::PutVoid(buffer)) != S_OK) {
        if (const HRESULT hr = NewMemoryBuffer(PoolOf(m_record).get(), buffer.put()); hr != S_OK) return hr;
        if (const HRESULT hr = area->area.buffer->SetObject(index - 1, buffer.get()); hr != S_OK) return hr;
    }
    if (const HRESULT hr = buffer->Write(src, offset, length, size); hr != S_OK) return hr;
    if (ppData != nullptr) {
        *ppData = nullptr;
        // Fetched after the write, so that the pointer matches the buffer's storage as the write
        // left it.
        buffer->GetData(ppData, nullptr);
    }
    return S_OK;
}

// Uses the same numbering as AllocIoBuffer, but a missing attachment is not made: the main
// buffer's own code is returned. Both outputs are optional.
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
        // Plain Area is enough, since a main buffer made now would be replaced at once.
        // Attachments belong to the main buffer, so those set earlier are no longer reachable
        // through this operation after the change; set index 0 first.
        OSBUFFER_IOPARAM* area = Area();
        if (area == nullptr) return E_OUTOFMEMORY;
        area->SetBuffer(buffer);
        return S_OK;
    }
    OSBUFFER_IOPARAM* area = nullptr;
    if (const HRESULT hr = AreaWithBuffer(&area); hr != S_OK) return hr;
    return area->area.buffer->SetObject(index - 1, buffer);
}

// Hands out borrowed pointers without a reference: 0 the request block, 1 the peer address, 2 the
// buffer area. They last only as long as the record keeps what they point into; WriteTo, for one,
// can move the area to another operation.
HRESULT CVeskIoOperation::GetIoParams(uint32_t type, void** ppParam) noexcept {
    if (ppParam == nullptr) return E_INVALIDARG;
    switch (type) {
        case 0:
            *ppParam = &m_record->Request();
            return S_OK;
        case 1: {
            CInterfacePtr<IBuffer> address;
            if (const HRESULT hr = AddressOf(m_record, true, address.put()); hr != S_OK) return hr;
            void* data = nullptr;
            uint32_t length = 0;
            // The length check keeps the four-byte read at offset 60 inside the buffer.
            if (address->GetData(&data, &length) != S_OK || length < kAddressBytes) return E_UNEXPECTED;
            uint32_t index = 0;
            std::memcpy(&index, static_cast<char*>(data) + kAddressIndexAt, sizeof index);
            if (index == 0) {
                *ppParam = data;
                return S_OK;
            }
            CInterfacePtr<IBuffer> peer;
            // A nonzero index counts from 1: the value 2 means that the address is in attachment
            // 1. The pointer outlives the local reference because the address buffer keeps the
            // attachment.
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
    if (message != nullptr) *message = m_record->Message();
    if (lparam1 != nullptr) *lparam1 = m_record->Param1();
    if (lparam2 != nullptr) *lparam2 = m_record->Param2();
    return S_OK;
}

// Message 0 and a null lparam1 leave the old values, while lparam2 is always stored:
// SetOpParams(0, nullptr, 7) changes the second parameter alone.
HRESULT CVeskIoOperation::SetOpParams(uint32_t message, const uint64_t* lparam1, uint64_t lparam2) noexcept {
    if (message != 0) m_record->SetMessage(message);
    if (lparam1 != nullptr) m_record->SetParam1(*lparam1);
    m_record->SetParam2(lparam2);
    return S_OK;
}

HRESULT CVeskIoOperation::SetOpParam1(uint64_t lparam1) noexcept {
    m_record->SetParam1(lparam1);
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
    // Area does not enlarge an area that already exists, so the room is asked for again here. A
    // failure returns before the area is emptied.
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

// Moves this operation's data to dst in one of three ways: nothing to move, a copy into the
// entries dst already has, or a handover of the whole area. Flag 1 marks both areas done after a
// copy, flag 2 passes the peer address along. Neither record is locked here, so no other thread
// may be using either operation's contents meanwhile.
HRESULT CVeskIoOperation::WriteTo(uint32_t flags, IVeskIoOperation* dst, uint32_t* written,
                                  uint32_t* dstMinimum, uint32_t* remaining) noexcept {
    COverlappedex* target = RecordOfOperation(dst);
    if (target == nullptr || target == m_record) return E_INVALIDARG;
    uint32_t moved = 0, theirMinimum = 0, left = 0;
    HRESULT result = S_FALSE;
    OSBUFFER_IOPARAM* mine = m_record->AreaLocked();
    OSBUFFER_IOPARAM* theirs = target->AreaLocked();
    auto handAddress = [&] {
        // The peer address goes with the data.
        target->ExchangeAddressBufferLocked(m_record->ExchangeAddressBufferLocked(nullptr));
    };
    if (mine == nullptr || mine->area.size == 0) {
        VESK_LOG(g_logger, 4,
                 vesksdk::ObjectTag(this) << "Write " << 0 << " bytes to IVeskIoOperation: " << dst);
        theirMinimum = theirs != nullptr ? theirs->area.minimum : 0;
    } else if (theirs != nullptr && theirs->area.count != 0) {
        uint32_t count = mine->area.count;
        const HRESULT hr = theirs->WriteEntries(mine->area.entries, &count, &moved, &theirMinimum);
        if (hr != S_OK && hr != S_FALSE) return hr;
        // WriteEntries takes copied entries out of the array, so the shortened count has to be
        // stored back.
        mine->area.count = count;
        if ((flags & 2) != 0) handAddress();
        if ((flags & 1) != 0) {
            mine->MarkDone();
            theirs->MarkDone();
        } else {
            // With 100 bytes pending and 60 moved, 40 remain. The minimum keeps the unsigned size
            // from wrapping below zero.
            mine->area.size -= std::min(mine->area.size, moved);
        }
        theirMinimum = theirs->area.minimum;
        left = mine->area.size;
        // S_FALSE tells the caller that the destination has no size left; S_OK that it can take
        // more.
        result = theirs->area.size == 0 ? S_FALSE : S_OK;
    } else {
        // The destination takes the whole area; this operation keeps whatever area it had.
        moved = mine->area.size;
        // From the inside out: this record's slot is emptied, dst gets that area and gives up its
        // own, which lands here. Each area stays held by one of the two records, so the raw
        // pointers mine and theirs remain valid, though they have changed sides.
        m_record->ExchangeAreaLocked(target->ExchangeAreaLocked(m_record->ExchangeAreaLocked(nullptr)));
        if ((flags & 2) != 0) handAddress();
        // mine now belongs to dst, so it is the destination that shows the bytes as transferred.
        // For a 100-byte area written is 100, while remaining and dstMinimum are 0 and the result
        // is S_FALSE.
        mine->area.transferred = moved;
        mine->MarkDone();
        if (theirs != nullptr) {
            // The area received in exchange is left with nothing pending, so a later WriteTo from
            // this operation finds no bytes to move.
            theirs->area.size = 0;
            theirs->area.minimum = 0;
        }
    }
    if (written != nullptr) *written = moved;
    if (dstMinimum != nullptr) *dstMinimum = theirMinimum;
    if (remaining != nullptr) *remaining = left;
    return result;
}

// Reports zeroes when there is no area, and does not make one. S_FALSE means an area exists and
// its size is 0; without an area the result is S_OK.
HRESULT CVeskIoOperation::GetCompletedResult(uint32_t* errcode, uint32_t* transferred,
                                             uint32_t* requestEnd) noexcept {
    OSBUFFER_IOPARAM* area = m_record->AreaLocked();
    if (errcode != nullptr) *errcode = m_record->ErrorCode();
    if (transferred != nullptr) *transferred = area != nullptr ? area->area.transferred : 0;
    if (requestEnd != nullptr) *requestEnd = area != nullptr ? area->area.fileBytes : 0;
    return area != nullptr && area->area.size == 0 ? S_FALSE : S_OK;
}

HRESULT CVeskIoOperation::SetCompletedResult(uint32_t errcode) noexcept {
    VESK_LOG(g_logger, 3, "SetCompletedResult: errcode=" << errcode);
    CInterfacePtr<IUnknown> released;
    {
        common::CMutexGuard guard(m_record->Lock());
        m_record->SetErrorCodeLocked(errcode);
        // An error and a completed object exclude each other: a nonzero code drops the object
        // here, and SetCompletedObject resets the code to 0 when it stores one.
        if (errcode != 0) released = m_record->ExchangeCompletedObjectLocked(nullptr);
    }
    return S_OK;
}

HRESULT CVeskIoOperation::SetTransferred(uint32_t transferred) noexcept {
    OSBUFFER_IOPARAM* area = Area();
    if (area == nullptr) return E_OUTOFMEMORY;
    area->MarkDone();
    // Stored after MarkDone, so the caller's count is the one that stands.
    area->area.transferred = transferred;
    return S_OK;
}

HRESULT CVeskIoOperation::Advance(uint32_t bytes) noexcept {
    if (bytes == 0) return E_INVALIDARG;
    OSBUFFER_IOPARAM* area = Area();
    if (area == nullptr) return E_OUTOFMEMORY;
    return area->Advance(bytes);
}

// Without bDetach the object stays in the record, which closes it as unclaimed when its contents
// are released. A caller that wants to keep it in use has to detach it, and that happens only if
// the interface was found.
HRESULT CVeskIoOperation::GetCompletedObject(uint32_t bDetach, REFIID riid, void** ppv) noexcept {
    if (ppv == nullptr) return E_INVALIDARG;
    const CInterfacePtr<IUnknown> object = m_record->CompletedObjectRef();
    if (!object) return S_FALSE;
    const HRESULT hr = object->QueryInterface(riid, ppv);
    if (hr == S_OK && bDetach != 0) {
        CInterfacePtr<IUnknown> taken;
        {
            common::CMutexGuard guard(m_record->Lock());
            // The lock was free during the query, so another object may have been stored since.
            // Only the one just handed out is removed.
            if (m_record->CompletedObjectLocked() == object.get())
                taken = m_record->ExchangeCompletedObjectLocked(nullptr);
        }
    }
    return hr;
}

HRESULT CVeskIoOperation::SetCompletedObject(IUnknown* object) noexcept {
    CInterfacePtr<IUnknown> old;
    {
        common::CMutexGuard guard(m_record->Lock());
        const bool closed = (m_record->FlagsLocked() & kRecClosed) != 0;
        VESK_LOG(
            g_logger, 3,
            "SetCompletedObject: object=" << static_cast<const void*>(object) << ", b7=" << (closed ? 1 : 0));
        // Tested under the same lock as the exchange, so the record cannot be closed in between.
        // On S_FALSE nothing was stored, and the object is still the caller's to deal with.
        if (closed) return S_FALSE;
        if (object != nullptr) m_record->SetErrorCodeLocked(0);
        old = m_record->ExchangeCompletedObjectLocked(object);
    }
    return S_OK;
}

}  // namespace mabrin
