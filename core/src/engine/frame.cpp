/*
 * Implements the frame, which sends messages, runs timers and makes I/O operations for one events
 * sink on one thread's engine. Operations are kept in m_listed and message records in a chain
 * linked through themselves; an operation handed back through Add moves from the list to a bounded
 * cache that Pop draws from. m_lock guards these containers and the sink pointer, and whoever
 * takes a record out inherits the container's reference. Shutdown takes the sink away, after which
 * sending, posting, creating and popping answer S_FALSE.
 */
#include "engine/frame.h"

#include <cstring>
#include <utility>

#include "engine/message_engine.h"
#include "engine/message_pump.h"
#include "engine/tavrin_thread.h"
#include "engine/timer_manager.h"
#include "memory/process_pool.h"
#include "operation/io_area.h"
#include "operation/overlapped_record.h"
#include "operation/vesk_io_operation.h"
#include "tavrin/codes.h"
#include "tavrin/results.h"
#include "tavrin/sdk/log_line.h"
#include "tavrin/sdk/out_param.h"

namespace mabrin {
namespace {

constinit vesksdk::CModuleLogger g_logger("CTavrin");
constinit vesksdk::CModuleLogger g_threadLogger("CTavrinThread");

// OnMessage takes a pointer to the object pointer. A missing object is passed as a null pointer,
// not as the address of a null one.
IUnknown** ObjectArgument(IUnknown*& object) noexcept { return object != nullptr ? &object : nullptr; }

}  // namespace

void CloseAndRelease(COverlappedex* record) noexcept {
    // Close comes first because Release may free the record.
    record->Close();
    record->Release();
}

HRESULT CTavrinThread::CreateTavrin(IVeskMessageEvents* events, uint32_t cachesize,
                                    ITavrin** ppObject) noexcept {
    VESK_LOG(g_threadLogger, 3,
             "CreateTavrin: events=" << vesksdk::Ptr(events) << ", cachesize=" << cachesize
                                     << ", ppObject=" << vesksdk::Ptr(ppObject));
    if (events == nullptr || ppObject == nullptr) return E_INVALIDARG;
    *ppObject = nullptr;
    CInterfacePtr<IMemoryPool> pool = ProcessMemoryPool();
    return vesksdk::CreateObject<CTavrin>(ppObject, this, events, cachesize, pool.get());
}

// m_threadRef keeps the thread object alive for as long as the raw m_thread is used. The sink is
// counted by hand: whoever swaps m_sink to null, Shutdown or the destructor, must release that
// reference.
CTavrin::CTavrin(CTavrinThread* thread, IVeskMessageEvents* sink, uint32_t cachesize,
                 IMemoryPool* pool) noexcept
    : m_threadRef(thread), m_thread(thread), m_sink(sink), m_pool(pool), m_cachesize(cachesize) {
    m_sink->AddRef();
}

// Unlike Cancel, this does not close listed operations and messages: others may still hold them,
// so they lose just their frame pointer and the frame's reference. The containers are emptied
// under m_lock first, because the record locks taken further down must not be acquired while it is
// held.
CTavrin::~CTavrin() {
    RecordSet listed;
    COverlappedex* messages;
    std::deque<COverlappedex*> cache;
    IVeskMessageEvents* sink;
    {
        common::CMutexGuard guard(m_lock);
        std::swap(listed, m_listed);
        messages = TakeMessagesLocked();
        std::swap(cache, m_cache);
        sink = std::exchange(m_sink, nullptr);
    }
    // The timer manager holds the sink without a reference: its timers go before the sink does.
    if (sink != nullptr) m_thread->Pump()->DeleteAllTimers(sink);
    // Records that outlive the frame must not point back at it.
    auto forget = [this](COverlappedex* record) {
        common::CMutexGuard guard(record->Lock());
        // Cleared only while it still names this frame, so a pointer to another frame is left
        // alone.
        if (record->FrameLocked() == this) record->SetFrameLocked(nullptr);
    };
    listed.ForEach([&](COverlappedex* record, uint8_t) {
        forget(record);
        record->Release();
    });
    while (messages != nullptr) {
        // The next link is read before the release, which may free the record.
        COverlappedex* record = std::exchange(messages, messages->MessageNextLocked());
        record->MessageNextLocked() = nullptr;
        forget(record);
        record->Release();
    }
    // Cached operations are reachable through this frame only: they are closed.
    for (COverlappedex* record : cache) {
        forget(record);
        CloseAndRelease(record);
    }
    if (sink != nullptr) sink->Release();
}

CBaseMessagePump* CTavrin::Engine() const noexcept { return m_thread->Pump()->Engine(); }

// Hands out a counted reference taken under the lock, so a Shutdown on another thread cannot free
// the sink while the caller is using it. The result is empty after Shutdown, and callers must
// check for that.
CInterfacePtr<IVeskMessageEvents> CTavrin::Sink() noexcept {
    common::CMutexGuard guard(m_lock);
    return CInterfacePtr<IVeskMessageEvents>(m_sink);
}

bool CTavrin::List(COverlappedex* record) noexcept {
    common::CMutexGuard recordGuard(record->Lock());
    {
        common::CMutexGuard guard(m_lock);
        // List is noexcept, so a bad_alloc from the growing table has to be caught here. The
        // record then gains neither a reference nor a frame, and the caller still has to dispose
        // of it.
        try {
            m_listed.Insert(record, 1);
        } catch (...) {
            return false;
        }
    }
    record->AddRef();  // the list's
    record->SetFrameLocked(this);
    return true;
}

// Takes the record out of whichever container holds it without releasing it: on true the
// container's reference passes to the caller. A message record has a predecessor or is the head of
// the chain; anything else is looked up in m_listed, where a miss gives false. Callers rely on
// that false to leave alone a record that another thread has already taken.
bool CTavrin::Unlist(COverlappedex* record) noexcept {
    common::CMutexGuard guard(m_lock);
    if (record->MessagePrevLocked() == nullptr && m_messages != record) return m_listed.Erase(record);
    COverlappedex* prev = std::exchange(record->MessagePrevLocked(), nullptr);
    COverlappedex* next = std::exchange(record->MessageNextLocked(), nullptr);
    // In a chain C, B, A, taking out B joins C and A. Taking out the head C finds no predecessor,
    // so m_messages moves on to B.
    if (prev != nullptr) {
        prev->MessageNextLocked() = next;
    } else {
        m_messages = next;
    }
    if (next != nullptr) next->MessagePrevLocked() = prev;
    return true;
}

COverlappedex* CTavrin::TakeMessagesLocked() noexcept {
    COverlappedex* messages = std::exchange(m_messages, nullptr);
    // Unlinked from the frame's point of view: Unlist no longer finds them.
    for (COverlappedex* record = messages; record != nullptr; record = record->MessageNextLocked()) {
        record->MessagePrevLocked() = nullptr;
    }
    return messages;
}

// The memory pool is the one index served; others answer E_NOTIMPL and leave *ppv untouched. A
// frame without a pool gives null and S_FALSE.
HRESULT CTavrin::Get(uint32_t index, uint32_t, REFIID riid, void** ppv) noexcept {
    if (ppv == nullptr) return E_INVALIDARG;
    if (index != HOLDER_FRAME_MEMORY_POOL) return E_NOTIMPL;
    common::CMutexGuard guard(m_lock);
    if (!m_pool) {
        *ppv = nullptr;
        return S_FALSE;
    }
    return m_pool->QueryInterface(riid, ppv);
}

HRESULT CTavrin::Set(uint32_t index, uint32_t, IUnknown* object) noexcept {
    if (index != HOLDER_FRAME_MEMORY_POOL) return E_NOTIMPL;
    // The interface query runs before the lock is taken. An object without IMemoryPool is refused,
    // so Set can replace the pool but not clear it.
    CInterfaceQIPtr<IMemoryPool> pool(object);
    if (!pool) return E_INVALIDARG;
    common::CMutexGuard guard(m_lock);
    m_pool = pool.get();
    return S_OK;
}

COverlappedex* CTavrin::NewListedMessage(uint32_t message, uint64_t lparam1, uint64_t lparam2,
                                         IUnknown* object, HRESULT* hr) noexcept {
    COverlappedex* record = COverlappedex::NewMessage(message, lparam1, lparam2, nullptr, object);
    if (record == nullptr) {
        *hr = E_OUTOFMEMORY;
        return nullptr;
    }
    // Nobody else sees the record yet: it is filled in without its lock. Its two references (the caller's
    // and the list's) exist before it is listed, as a Cancel may close it at once.
    record->SetEngine(Engine());
    record->ChangeFlagsLocked(kRecQueued);
    record->SetFrameLocked(this);
    record->AddRef();
    record->AddRef();
    {
        // The sink check and the linking share one hold of the lock. Either Shutdown has already
        // taken the sink and the message is refused, or the message is in the chain before
        // Shutdown's CancelWith collects it.
        common::CMutexGuard guard(m_lock);
        if (m_sink != nullptr) {
            record->ExchangeSinkLocked(m_sink);
            record->MessageNextLocked() = m_messages;
            if (m_messages != nullptr) m_messages->MessagePrevLocked() = record;
            m_messages = record;
            return record;
        }
    }
    // The record was not linked, so the setup is undone by hand; the two releases match the two
    // AddRefs above.
    record->SetFrameLocked(nullptr);
    record->ReleaseContents();
    record->Release();
    record->Release();
    *hr = S_FALSE;
    return nullptr;
}

HRESULT CTavrin::SendMessage(uint32_t message, uint64_t lparam1, uint64_t lparam2,
                             IUnknown* object) noexcept {
    return MessageCall(true, message, lparam1, lparam2, object);
}

HRESULT CTavrin::PostMessage(uint32_t message, uint64_t lparam1, uint64_t lparam2,
                             IUnknown* object) noexcept {
    return MessageCall(false, message, lparam1, lparam2, object);
}

HRESULT CTavrin::MessageCall(bool send, uint32_t message, uint64_t lparam1, uint64_t lparam2,
                             IUnknown* object) noexcept {
    VESK_LOG(g_logger, 3,
             (send ? "SendMessage" : "PostMessage")
                 << ": message=" << message << ", lparam1=" << lparam1 << ", lparam2=" << lparam2
                 << ", object=" << vesksdk::Ptr(object));
    // Codes 0 to 4 are refused, so 5 is the lowest message a caller can send or post.
    if (message <= 4) return E_INVALIDARG;
    // On the engine thread a send needs no record or queue: the sink is called directly and its
    // answer returned. The local reference keeps the sink alive even if the handler shuts the
    // frame down.
    if (send && Engine()->IsEngineThread()) {
        CInterfacePtr<IVeskMessageEvents> sink = Sink();
        if (!sink) return S_FALSE;
        return sink->OnMessage(message, lparam1, lparam2, ObjectArgument(object));
    }
    HRESULT hr = S_OK;
    COverlappedex* record = NewListedMessage(message, lparam1, lparam2, object, &hr);
    if (record == nullptr) return hr;
    // A send is over once Send returns, whatever the result, so its record is closed below unless
    // that has already happened. A successful post is left open for the engine and loses just the
    // caller's reference.
    hr = send ? m_thread->Send(record) : m_thread->Pump()->PostToEngine(record, true);
    // A message that never reached the thread is still listed: it goes now.
    if ((send || hr != S_OK) && (record->Flags() & kRecClosed) == 0) {
        CloseAndRelease(record);
    } else {
        record->Release();
    }
    return hr;
}

HRESULT CTavrin::CreateTimer(uint64_t lparam1, uint64_t lparam2, uint32_t timeout, uint32_t bcycle) noexcept {
    VESK_LOG(g_logger, 3,
             "CreateTimer: lparam1=" << lparam1 << ", lparam2=" << lparam2 << ", timeout=" << timeout
                                     << ", bcycle=" << bcycle);
    // A repeating timer needs a period, while a one-shot with timeout 0 passes. kRecordTimerId is
    // refused because the records' own time-outs are keyed by it and DeleteTimer reads it as a
    // request to delete all timers of the sink.
    if ((bcycle != 0 && timeout == 0) || lparam1 == kRecordTimerId) return E_INVALIDARG;
    CInterfacePtr<IVeskMessageEvents> sink = Sink();
    if (!sink) return S_FALSE;
    return m_thread->Pump()->CreateTimer(lparam1, lparam2, sink.get(), DecodeTimeout(timeout), bcycle != 0);
}

HRESULT CTavrin::DeleteTimer(uint64_t lparam1) noexcept {
    VESK_LOG(g_logger, 3, "DeleteTimer: lparam1=" << lparam1);
    CInterfacePtr<IVeskMessageEvents> sink = Sink();
    // Shutdown deletes the sink's timers itself, so a late call has nothing to do and answers
    // S_OK, where CreateTimer answers S_FALSE.
    if (!sink) return S_OK;
    if (lparam1 == kRecordTimerId) {
        m_thread->Pump()->DeleteAllTimers(sink.get());
    } else {
        m_thread->Pump()->DeleteTimer(lparam1, sink.get());
    }
    return S_OK;
}

HRESULT CTavrin::CreateVeskIoOperation(uint32_t type, uint32_t flags,
                                       IVeskIoOperation** ppVeskIoOperation) noexcept {
    VESK_LOG(g_logger, 3,
             "CreateVeskIoOperation: type=" << type << ", flags=" << flags
                                            << ", ppVeskIoOperation=" << vesksdk::Ptr(ppVeskIoOperation));
    if (ppVeskIoOperation == nullptr) return E_INVALIDARG;
    *ppVeskIoOperation = nullptr;
    CInterfacePtr<IVeskMessageEvents> sink = Sink();
    if (!sink) return S_FALSE;
    CInterfacePtr<IVeskIoOperation> operation;
    if (const HRESULT hr = NewVeskIoOperation(Engine(), sink.get(), flags, nullptr, operation.put());
        hr != S_OK)
        return hr;
    COverlappedex* record = RecordOfOperation(operation.get());
    if (type == 1) record->ChangeFlagsLocked(kRecType1);  // not shared yet
    // If listing fails the caller's pointer stays null. The record is closed and emptied here, and
    // the local operation pointer drops its reference on return.
    if (!List(record)) {
        record->Close();
        record->ReleaseContents();
        return E_OUTOFMEMORY;
    }
    *ppVeskIoOperation = operation.Detach();
    return S_OK;
}

HRESULT CTavrin::CancelVeskIoOperation(IVeskIoOperation* lpVeskIoOperation) noexcept {
    VESK_LOG(g_logger, 3, "CancelVeskIoOperation: lpVeskIoOperation=" << vesksdk::Ptr(lpVeskIoOperation));
    COverlappedex* record = RecordOfOperation(lpVeskIoOperation);
    // Unlist decides who closes the record: if Add or Cancel took it first, or this frame does not
    // list it, the answer is S_FALSE and nothing is closed.
    if (record == nullptr || !Unlist(record)) return S_FALSE;
    CloseAndRelease(record);
    return S_OK;
}

// With how 1 the cache stays; with 2 just the cache goes, while listed records, messages and
// timers stay. Other values, such as Shutdown's 0, take everything. The containers are moved to
// locals under the lock and closed after it is left, so an Unlist arriving meanwhile gets false
// and cannot claim the same reference twice.
void CTavrin::CancelWith(uint32_t how, IVeskMessageEvents* sink) noexcept {
    RecordSet listed;
    COverlappedex* messages = nullptr;
    std::deque<COverlappedex*> cache;
    {
        common::CMutexGuard guard(m_lock);
        if (how != 1) std::swap(cache, m_cache);
        if (how != 2) {
            std::swap(listed, m_listed);
            messages = TakeMessagesLocked();
        }
    }
    if (how != 2 && sink != nullptr) m_thread->Pump()->DeleteAllTimers(sink);
    listed.ForEach([](COverlappedex* record, uint8_t) { CloseAndRelease(record); });
    while (messages != nullptr) {
        COverlappedex* record = std::exchange(messages, messages->MessageNextLocked());
        record->MessageNextLocked() = nullptr;
        CloseAndRelease(record);
    }
    for (COverlappedex* record : cache) CloseAndRelease(record);
}

HRESULT CTavrin::Cancel(uint32_t how) noexcept {
    VESK_LOG(g_logger, 3, "Cancel: how=" << how);
    CInterfacePtr<IVeskMessageEvents> sink = Sink();
    CancelWith(how, sink.get());
    return S_OK;
}

HRESULT CTavrin::Shutdown() noexcept {
    IVeskMessageEvents* sink;
    {
        // Taken out under the lock: of two racing calls one releases the sink, the other answers 1.
        common::CMutexGuard guard(m_lock);
        sink = std::exchange(m_sink, nullptr);
    }
    VESK_LOG(g_logger, 3, "Shutdown: events=" << vesksdk::Ptr(sink));
    if (sink == nullptr) return S_FALSE;
    // The sink is passed as an argument because m_sink is already null. CancelWith needs it to
    // find the timers, so its reference is released last.
    CancelWith(0, sink);
    sink->Release();
    return S_OK;
}

// Clears a finished operation for reuse and binds it to this frame and its sink. Bit 1 drops the
// whole area; without it, bit 4 drops just the area's buffer. Bit 2 drops the address buffer.
// Buffers that are kept are emptied. With flags 6 the area stays but its buffer and the address
// buffer go; with 5, bit 1 wins and bit 4 has no effect.
void CTavrin::ResetForCache(COverlappedex* record, uint32_t flags) noexcept {
    // What the record lets go of is released after its lock is left, in this order.
    CInterfacePtr<IBuffer> dataBuffer;
    CInterfacePtr<IUnknown> address;
    CInterfacePtr<IUnknown> completed;
    CInterfacePtr<IUnknown> device;
    CInterfacePtr<IVeskMessageEvents> oldSink;
    CInterfacePtr<OSBUFFER_IOPARAM> dropArea;
    CInterfacePtr<IVeskMessageEvents> sink = Sink();
    {
        common::CMutexGuard guard(record->Lock());
        std::memset(&record->Request(), 0, sizeof(OVERLAPPED));
        OSBUFFER_IOPARAM* area = record->AreaLocked();
        if ((flags & 1) != 0) {
            dropArea = record->ExchangeAreaLocked(nullptr);
        } else if (area != nullptr) {
            if ((flags & 4) != 0) {
                // Attach takes over the area's reference, so the count does not change until the
                // buffer is released below.
                dataBuffer.Attach(std::exchange(area->area.buffer, nullptr));
            } else if (area->area.buffer != nullptr) {
                area->area.buffer->SetOffset(0);
                area->area.buffer->ClearObjects();
            }
            area->Empty();
            area->area.fileBytes = 0;
        }
        if ((flags & 2) != 0) {
            address = record->ExchangeAddressBufferLocked(nullptr);
        } else if (IUnknown* kept = record->AddressBufferLocked()) {
            static_cast<IBuffer*>(kept)->ClearObjects();
        }
        record->SetErrorCodeLocked(0);
        completed = record->ExchangeCompletedObjectLocked(nullptr);
        device = record->ExchangeDeviceLocked(nullptr);
        record->SetParam1(0);
        oldSink = record->ExchangeSinkLocked(sink);
        record->SetFrameLocked(this);
    }
    // Left to scope exit, these would be released in reverse order of declaration, the old sink
    // before the device and the buffers.
    dataBuffer = nullptr;
    address = nullptr;
    completed = nullptr;
    device = nullptr;
    oldSink = nullptr;
}

// Takes an operation from its owner's list into this frame's cache. The owner may be another frame
// as long as both share an engine. An operation that is linked, queued, one-shot, closed or
// without a frame is refused with S_FALSE and stays where it is.
HRESULT CTavrin::Add(IVeskIoOperation* lpVeskIoOperation, uint32_t flags) noexcept {
    VESK_LOG(g_logger, 3,
             "Add: lpVeskIoOperation=" << vesksdk::Ptr(lpVeskIoOperation) << ", flags=" << flags);
    COverlappedex* record = RecordOfOperation(lpVeskIoOperation);
    if (record == nullptr) return S_FALSE;
    bool taken = false;
    uint8_t recordFlags;
    {
        // The checks, the Unlist and the timer removal share one hold of the record lock, so the
        // flags and the frame pointer they rely on cannot change under that lock in between.
        common::CMutexGuard guard(record->Lock());
        recordFlags = record->FlagsLocked();
        bool linked;
        {
            common::CMutexGuard global(GlobalLock());
            linked = record->HasLinks(1);
        }
        CTavrin* owner = FromRecordFrame(record->FrameLocked());
        if (!linked && (recordFlags & (kRecQueued | kRecOneShot | kRecClosed)) == 0 && owner != nullptr &&
            owner->Engine() == Engine()) {
            // The list's reference becomes the cache's.
            taken = owner->Unlist(record);
        }
        if (taken) {
            record->ChangeFlagsLocked(0, kRecCompleted);
            // A bind time-out must not outlive the wait it guarded: it would fire on the reused operation.
            CBaseMessagePump* engine = record->Engine();
            if ((record->FlagsLocked() & kRecTimerArmed) != 0 && engine != nullptr) {
                record->ChangeFlagsLocked(0, kRecTimerArmed);
                // The engine lock is taken inside the record lock here; code that needs both must
                // keep this order or risk a deadlock.
                common::CMutexGuard engineGuard(engine->Lock());
                engine->Timers().Delete(kRecordTimerId, record);
            }
        }
    }
    if (!taken) {
        VESK_LOG(g_logger, 5,
                 vesksdk::ObjectTag(this)
                     << "append: " << vesksdk::Ptr(record) << "." << vesksdk::Ptr(lpVeskIoOperation)
                     << ", flags=" << int{recordFlags});
        return S_FALSE;
    }
    record->Unlink(2);
    // Without a cache the operation is closed at once, and the call still counts as a success.
    if (m_cachesize == 0) {
        CloseAndRelease(record);
        return S_OK;
    }
    // The reset must come before the push: once the record is in m_cache, a Pop on another thread
    // can hand it out.
    ResetForCache(record, flags);
    COverlappedex* oldest = nullptr;
    {
        // With a cache size of 2, a third Add makes the size 3, so the front entry is popped and
        // closed. If the push itself fails, the new record is the one closed, and Add still
        // answers S_OK.
        common::CMutexGuard guard(m_lock);
        try {
            m_cache.push_back(record);
        } catch (...) {
            oldest = record;
        }
        if (oldest == nullptr && m_cache.size() > m_cachesize) {
            oldest = m_cache.front();
            m_cache.pop_front();
        }
    }
    if (oldest != nullptr) CloseAndRelease(oldest);
    return S_OK;
}

HRESULT CTavrin::Pop(uint32_t flags, IVeskIoOperation** ppVeskIoOperation) noexcept {
    VESK_LOG(g_logger, 3,
             "Pop: flags=" << flags << ", ppVeskIoOperation=" << vesksdk::Ptr(ppVeskIoOperation));
    if (ppVeskIoOperation == nullptr) return E_INVALIDARG;
    *ppVeskIoOperation = nullptr;
    CInterfacePtr<IVeskMessageEvents> sink = Sink();
    if (!sink) return S_FALSE;
    COverlappedex* record = nullptr;
    {
        common::CMutexGuard guard(m_lock);
        if (!m_cache.empty()) {
            record = m_cache.front();
            m_cache.pop_front();
        }
    }
    if (record == nullptr) {
        // With an empty cache the sink is asked to supply an operation: it gets the frame as
        // lparam1 and the caller's out pointer as the object argument. A frame with cache size 0
        // does not ask.
        if (m_cachesize == 0) return S_FALSE;
        const HRESULT answer =
            sink->OnMessage(MSG_REQUEST, reinterpret_cast<uintptr_t>(static_cast<ITavrin*>(this)), 0,
                            reinterpret_cast<IUnknown**>(ppVeskIoOperation));
        // Success needs an operation too.
        return answer == S_OK && *ppVeskIoOperation != nullptr ? S_OK : S_FALSE;
    }
    CInterfacePtr<IVeskIoOperation> operation;
    if (const CInterfacePtr<IUnknown> object = record->ObjectRef()) {
        vesksdk::QueryInto(object.get(), &operation);
    }
    // A record whose object is gone or lacks the interface cannot be handed out, so it is closed
    // with the cache's reference.
    if (!operation) {
        CloseAndRelease(record);
        return S_FALSE;
    }
    // Listing comes before the cache's reference is dropped, so the frame holds a reference
    // throughout. On failure that one reference is what CloseAndRelease gives up.
    if (!List(record)) {
        CloseAndRelease(record);
        return E_OUTOFMEMORY;
    }
    record->Release();  // the cache's reference; the list holds its own
    // These calls are made for their effect on the operation, and their results do not change the
    // answer. Bit 1 asks for the area, and bit 4 for its buffer, but only together with bit 1. Bit
    // 2 asks for the address buffer. So flags 4 alone does nothing here, and 6 asks just for the
    // address.
    if ((flags & 1) != 0) {
        void* area = nullptr;
        operation->GetIoParams(2, &area);
        if ((flags & 4) != 0) operation->GetIoBufferObject(0, nullptr, nullptr);
    }
    if ((flags & 2) != 0) {
        CInterfacePtr<IBuffer> address;
        vesksdk::HolderGetInto(operation.get(), HOLDER_OP_ADDRESS, 0, &address);
    }
    *ppVeskIoOperation = operation.Detach();
    return S_OK;
}

}  // namespace mabrin
