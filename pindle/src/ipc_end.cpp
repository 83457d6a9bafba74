/*
 * Runs one end of a packet connection over a local pipe, as connecting client or accepting
 * listener. One operation loops as the reader: header, payload, dispatch, next header. Data writes
 * queue up and go out singly, each under a 16-bit id, and a caller's write normally completes when
 * the peer acknowledges that id, which it does once a read takes the packet. m_lock guards the
 * connection state and is let go before operations complete or packets are written; m_closeLock
 * serves the waits of a close. An end must be closed before it can connect or accept again.
 */
#include "ipc_end.h"

#include <chrono>
#include <cstring>
#include <utility>

#include "log_text.h"
#include "pal/handles.h"
#include "pal/ioport.h"
#include "pal/pipes.h"
#include "pal/section_passing.h"
#include "pal/sections.h"
#include "pal/sysinfo.h"
#include "pipe_name.h"
#include "tavrin/io_area.h"
#include "tavrin/sdk/log_line.h"
#include "tavrin/sdk/logger_client.h"
#include "tavrin/sdk/module_path.h"
#include "tavrin/sdk/operation_helpers.h"
#include "tavrin/sdk/string_pair.h"
#include "tavrin/wire_values.h"

namespace pindle {

namespace {

constinit vesksdk::CModuleLogger g_deviceLogger("VeskIpcDevice");
constinit vesksdk::CModuleLogger g_listenerLogger("VeskIpcDeviceListener");

// lparam1 of every internal operation: a completion without it is a one-shot transmit of the host's.
constexpr uint64_t kInternalTag = 0x49504345;
constexpr uint32_t kFrameCache = 8;
constexpr uint64_t kTimerHeartbeat = 0;
constexpr uint64_t kTimerConnect = 1;
constexpr uint64_t kHeartbeatStep = 100;  // heartbeat deadlines are compared in whole steps of this many ms
constexpr uint32_t kPayloadBuffer = 1;    // buffer index of a payload (the header is buffer 0)
constexpr uint32_t kKeptBuffer = 2;       // buffer index that keeps a handle packet's section alive
constexpr uint32_t kParamPeerAddress = 1;
constexpr uint32_t kParamArea = 2;
constexpr size_t kIdAt = 6;
// These are plain Win32 error numbers held in an HRESULT. They are positive, so a test of the sign
// would take them for success; callers have to compare with S_OK, as the code here does.
constexpr HRESULT kTimedOut = 1460;
constexpr HRESULT kNoHandle = 6;
constexpr HRESULT kBadParameter = 87;
constexpr HRESULT kDenied = 5;
constexpr uint32_t kBindKeepSource = 1;
// FILE_FLAG_FIRST_PIPE_INSTANCE makes creation fail when a pipe of this name already exists, so a
// listener can't silently join a name that is taken.
constexpr uint32_t kListenerOpenMode = PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE;
constexpr uint32_t kListenerInstances = 255;
constexpr uint32_t kListenerBuffer = 1024;
constexpr uint32_t kWaitForEver = 0xFFFFFFFF;
// Limits each of the two waits in EndClose, so a silent peer can hold up a close by about two
// seconds at the most.
constexpr auto kCloseWait = std::chrono::seconds(1);

// S_FALSE means the pipe took the request and will complete it later, so it counts as started just
// like S_OK. After either one the operation belongs to its completion and must not be given back
// here.
bool Started(HRESULT hr) noexcept { return hr == S_OK || hr == S_FALSE; }

// The pointer leads into the operation's own buffer 0 and is good only while the operation keeps
// that buffer. Null means there is no header to read or change.
uint8_t* HeaderOf(IVeskIoOperation* op) noexcept {
    void* data = nullptr;
    if (op->GetIoBufferObject(0, nullptr, &data) != S_OK) return nullptr;
    return static_cast<uint8_t*>(data);
}

// The acknowledgement bit is tested first because a packet with both bits set is an
// acknowledgement, which is also how OnWriteDone reads it.
const char* KindText(uint8_t flags) noexcept {
    if ((flags & kIpcFlagAck) != 0) return "ack";
    if ((flags & kIpcFlagData) != 0) return "dat";
    return "req";
}

// Cuts at the first zero byte, then at kIpcNameUsed bytes: "abc\0def" becomes "abc". Client and
// listener both use it, so a long name gives the same pipe path on both sides. The view points
// into the caller's text and doesn't outlive it.
std::string_view CutName(tagSTRING name) noexcept {
    std::string_view text(name.text, name.length);
    if (const size_t zero = text.find('\0'); zero != std::string_view::npos) text = text.substr(0, zero);
    return text.substr(0, std::min(text.size(), kIpcNameUsed));
}

// Puts the peer's process id and name into the address block that the caller's operation carries.
// An operation that offers no block is left as it is, and the connect or accept goes on without
// it.
void WriteAddress(IVeskIoOperation* op, uint32_t pid, std::string_view name) noexcept {
    void* block = nullptr;
    if (op->GetIoParams(kParamPeerAddress, &block) != S_OK || block == nullptr) return;
    uint8_t bytes[kIpcAddressSize];
    EncodeIpcAddress(pid, name.data(), name.size(), bytes);
    std::memcpy(block, bytes, sizeof bytes);
}

}  // namespace

// The packet reader gets the same cap that EndWrite and EndTransmit check, so one number limits
// both directions.
CIpcEnd::CIpcEnd(Role role, IVeskIpcChannel* channel, IVeskIoDevice* pipe, uint32_t keepAlive,
                 uint32_t cap) noexcept
    : m_role(role), m_channel(channel), m_pipe(pipe), m_keepAlive(keepAlive), m_cap(cap), m_packets(cap) {}

CIpcEnd::~CIpcEnd() = default;

CInterfacePtr<ITavrinThread> CIpcEnd::Thread() noexcept {
    common::CMutexGuard guard(m_lock);
    return m_thread;
}

// The first thread wins: later seeds, and the thread arguments of EndConnect and EndOpen, are
// ignored once one is set.
void CIpcEnd::SeedThread(ITavrinThread* thread) noexcept {
    common::CMutexGuard guard(m_lock);
    if (!m_thread) m_thread = thread;
}

// Returns the pipe's own handle without duplicating it, so callers must not close it.
HANDLE CIpcEnd::PipeHandle() noexcept {
    uint64_t handle = 0;
    if (m_pipe->GetHandle(0, &handle) != S_OK) return INVALID_HANDLE_VALUE;
    return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(handle));
}

// Opened means that a frame exists, whatever the pipe says. A listener after EndOpen but before
// EndAccept is therefore not open yet, and an end whose connection failed still is until EndClose
// takes the frame.
HRESULT CIpcEnd::EndIsOpened(IStringSetter* kind) noexcept {
    if (kind != nullptr) m_pipe->IsOpened(kind);
    common::CMutexGuard guard(m_lock);
    return m_frame ? S_OK : S_FALSE;
}

HRESULT CIpcEnd::EndGetBlockSize(uint32_t* size) noexcept {
    if (size != nullptr) m_pipe->GetBlockSize(size);
    return S_FALSE;  // packets: every read takes one whole packet
}

// Gets an operation from the frame's cache and makes it ready for a new packet. The tag is what
// lets OnMessage tell its completion from that of a host's one-shot operation. Empty means there
// is no frame or no operation; otherwise the caller must send it or give it back with frame->Add.
CInterfacePtr<IVeskIoOperation> CIpcEnd::TakeInternal(ITavrin* frame) noexcept {
    CInterfacePtr<IVeskIoOperation> op;
    if (frame == nullptr || frame->Pop(0, op.put()) != S_OK || !op) return {};
    // A cached operation may still hold the buffers of its last packet.
    op->SetIoBufferObject(kPayloadBuffer, nullptr);
    op->SetIoBufferObject(kKeptBuffer, nullptr);
    op->SetOpParams(MSG_IOCOMPLETE, &kInternalTag, 0);
    return op;
}

// Fills an operation with the header and, if given, a copy of the payload. With a null payload
// header.length stays as the caller set it: EndWrite announces 5000 bytes, only the header is
// allocated here, and the 5000 bytes are added as further entries afterwards.
HRESULT CIpcEnd::BuildPacket(IVeskIoOperation* op, const IpcHeader& header, const void* payload,
                             uint32_t length, uint8_t** first) noexcept {
    // Header and payload copy share one block: one entry goes out in one step.
    const uint32_t copied = payload != nullptr ? length : 0;
    void* block = nullptr;
    if (const HRESULT hr = op->AllocIoBuffer(0, nullptr, 0, 0, kIpcHeaderSize + copied, &block); hr != S_OK)
        return hr;
    if (block == nullptr) return E_FAIL;
    auto* bytes = static_cast<uint8_t*>(block);
    EncodeIpcHeader(header, bytes);
    if (copied != 0) std::memcpy(bytes + kIpcHeaderSize, payload, copied);
    if (first != nullptr) *first = bytes;
    const IoBufferEntry entry{kIpcHeaderSize + copied, block};
    return op->SetIoBuffers(&entry, 1, kIpcHeaderSize + copied);
}

// Sends requests and acknowledgements past the send queue, so they still go out while data waits
// for a free id. It takes m_lock itself, hence callers let go of it first. A failure isn't
// reported: the operation just returns to the cache.
void CIpcEnd::SendControl(uint8_t flags, uint16_t id, uint64_t param, const void* payload,
                          uint32_t length) noexcept {
    CInterfacePtr<ITavrin> frame;
    {
        common::CMutexGuard guard(m_lock);
        frame = m_frame;
    }
    CInterfacePtr<IVeskIoOperation> op = TakeInternal(frame.get());
    if (!op) return;
    IpcHeader header;
    header.length = payload != nullptr ? length : 0;
    header.flags = flags;
    header.id = id;
    header.param = param;
    if (BuildPacket(op.get(), header, payload, length, nullptr) != S_OK) {
        frame->Add(op.get(), 0);
        return;
    }
    const HRESULT hr = m_pipe->Write(op.get(), 0);
    if (!Started(hr)) frame->Add(op.get(), 0);
}

// Starts the reader's next round on the same operation. Dropping the payload buffer first keeps
// the last packet's bytes from staying alive while the end waits, perhaps for long, for another
// header.
HRESULT CIpcEnd::StartHeaderRead(IVeskIoOperation* op) noexcept {
    op->SetIoBufferObject(kPayloadBuffer, nullptr);
    HRESULT hr = op->AllocIoBuffer(0, nullptr, 0, 0, kIpcHeaderSize, nullptr);
    if (hr == S_OK) hr = op->SetIoBuffer(0, kIpcHeaderSize, kIpcHeaderSize);
    if (hr == S_OK) {
        // Marked before Read because the completion may run on another thread before Read returns.
        // Set afterwards, the flag could overwrite the handler's false and leave EndClose waiting
        // for nothing.
        ReaderBusy(true);
        hr = m_pipe->Read(op);
    }
    if (Started(hr)) return S_OK;
    ReaderBusy(false);
    EndConnection(Ending::Failed, static_cast<uint32_t>(hr), static_cast<uint32_t>(hr), true);
    return E_NOTIMPL;
}

// Picks the next data packet, with m_lock held, and hands it out for writing once the lock is
// free. It gives nothing while a write is under way, so packets leave in queue order. The
// operation stays at the front of the queue until its write-done and also enters m_unacked, since
// either event may come first.
CInterfacePtr<IVeskIoOperation> CIpcEnd::NextSendLocked() noexcept {
    if (m_sending || m_sendQueue.empty() || m_ending != Ending::Open) return {};
    // An id still waiting for its acknowledgement is not given out again: the queue holds until it comes.
    const uint16_t id = m_idCounter;
    if (m_unacked.count(id) != 0) return {};
    CInterfacePtr<IVeskIoOperation> op = m_sendQueue.front();
    uint8_t* header = HeaderOf(op.get());
    if (header == nullptr) return {};
    try {
        // The entry is made before the counter and the header change, so running out of memory
        // leaves the queue as it was.
        m_unacked.emplace(id, op);
    } catch (...) {
        return {};
    }
    ++m_idCounter;
    // The id is known only now, so it is patched into the header that was encoded when the write
    // was queued. The low byte comes first: 0x1234 is stored as 34 12.
    header[kIdAt] = static_cast<uint8_t>(id);
    header[kIdAt + 1] = static_cast<uint8_t>(id >> 8);
    m_sending = true;
    m_headDone = false;
    return op;
}

// Writes what NextSendLocked chose; empty is fine and does nothing. It must run without m_lock,
// because a failed write goes on to EndConnection, which takes that lock.
void CIpcEnd::WriteQueued(CInterfacePtr<IVeskIoOperation> op) noexcept {
    if (!op) return;
    uint8_t* header = HeaderOf(op.get());
    if (header != nullptr && DecodeIpcHeader(header).flags == kIpcFlagsHandle) {
        CInterfacePtr<IBuffer> shared;
        void* section = nullptr;
        if (op->GetIoBufferObject(kKeptBuffer, shared.put(), nullptr) == S_OK && shared &&
            shared->GetHandle(&section, nullptr) == S_OK) {
            // The section has to be tied to the write before the write starts, so that the peer
            // finds it when the packet arrives. The reference in shared and the kept buffer hold
            // it open meanwhile.
            pal::PassSectionWithWrite(PipeHandle(), header, section);
        }
    }
    const HRESULT hr = m_pipe->Write(op.get(), 0);
    if (Started(hr)) return;
    EndConnection(Ending::Failed, static_cast<uint32_t>(hr), static_cast<uint32_t>(hr), true);
}

// Pairs the oldest waiting read with the oldest received packet and moves the pairs to out, to be
// completed by Finish after the lock is released. Received data comes before the end: with three
// reads, one packet and an ended connection, the first read gets the packet and the other two get
// m_endCode.
void CIpcEnd::DeliverLocked(std::deque<Delivery>& out) noexcept {
    while (!m_reads.empty() && (!m_received.empty() || m_ending != Ending::Open)) {
        Delivery delivery;
        delivery.read = std::move(m_reads.front());
        if (!m_received.empty()) {
            delivery.entry = std::move(m_received.front());
            // After the end, packets are still delivered but no longer acknowledged, because
            // EndConnection clears m_connected before it calls this.
            delivery.acknowledge = m_connected;
        } else {
            delivery.end = true;
            delivery.error = m_endCode;
        }
        try {
            out.push_back(std::move(delivery));
        } catch (...) {
            m_reads.front() = std::move(delivery.read);
            return;
        }
        m_reads.pop_front();
        if (!out.back().end) m_received.pop_front();
    }
}

// Completes the paired reads outside the lock, so their handlers may call straight back into this
// end. The acknowledgement is sent here and not on arrival, which means that the peer's write
// stays pending until somebody has read the packet.
void CIpcEnd::Finish(std::deque<Delivery>& done) noexcept {
    for (Delivery& delivery : done) {
        IVeskIoOperation* read = delivery.read.get();
        if (delivery.end) {
            read->SetTransferred(0);
            vesksdk::CompleteVeskIoOperation(read, delivery.error, nullptr);
            continue;
        }
        // For a passed section this is the length of the described range, not the size of the
        // whole section.
        read->SetTransferred(delivery.entry.length);
        read->SetOpParam1(delivery.entry.param);
        if (delivery.entry.buffer) read->SetIoBufferObject(0, delivery.entry.buffer.get());
        if (delivery.acknowledge) SendControl(kIpcFlagsDataAck, delivery.entry.id, 0);
        vesksdk::CompleteVeskIoOperation(read, 0, nullptr);
    }
    done.clear();
}

// The completion goes to the caller's operation, which is linked to the internal one; the internal
// one then returns to the cache. After EndClose has taken the frame there is no cache, and it is
// simply released.
void CIpcEnd::CompleteWrites(std::deque<CInterfacePtr<IVeskIoOperation>>& ops, uint32_t code) noexcept {
    CInterfacePtr<ITavrin> frame;
    {
        common::CMutexGuard guard(m_lock);
        frame = m_frame;
    }
    for (auto& op : ops) {
        vesksdk::CompleteLinkedVeskIoOperation(op.get(), code, nullptr);
        if (frame) frame->Add(op.get(), 0);
    }
    ops.clear();
}

// Ends the connection once: the first caller sets the reason and later calls return at once, so a
// read error and a write error arriving together report only one. Reads get code and writes get
// writeCode. The frame stays, and packets already received can still be read until EndClose.
void CIpcEnd::EndConnection(Ending how, uint32_t code, uint32_t writeCode, bool closePipe) noexcept {
    std::deque<Delivery> done;
    std::deque<CInterfacePtr<IVeskIoOperation>> writes;
    CInterfacePtr<IVeskIoOperation> inFlight;
    CInterfacePtr<IVeskIoOperation> reader;
    {
        common::CMutexGuard guard(m_lock);
        if (m_ending != Ending::Open) return;
        m_ending = how;
        m_endCode = code;
        m_connected = false;
        DeliverLocked(done);
        // The front operation is still in the pipe's hands and can't go back to the cache. With A
        // being written, B queued and Z unacknowledged, B and Z are completed and recycled at
        // once; A's caller is completed too, but A itself stays queued until OnWriteDone.
        IVeskIoOperation* head = m_sending && !m_sendQueue.empty() ? m_sendQueue.front().get() : nullptr;
        try {
            for (auto& entry : m_unacked) {
                if (entry.second.get() != head) writes.push_back(std::move(entry.second));
            }
            for (auto& op : m_sendQueue) {
                if (op.get() != head) writes.push_back(std::move(op));
            }
        } catch (...) {
        }
        m_unacked.clear();
        if (head != nullptr) {
            // Its write is still under way: its caller completes now, the operation goes back at write-done.
            inFlight = head;
            m_headDone = true;
            m_sendQueue.erase(m_sendQueue.begin() + 1, m_sendQueue.end());
        } else {
            m_sendQueue.clear();
        }
        reader = m_reader;
    }
    Finish(done);
    CompleteWrites(writes, writeCode);
    if (inFlight) vesksdk::CompleteLinkedVeskIoOperation(inFlight.get(), writeCode, nullptr);
    // A connect or accept still waiting learns why the connection ended.
    if (reader) vesksdk::CompleteLinkedVeskIoOperation(reader.get(), code, nullptr);
    // Left open after a close request or a heartbeat time-out; the owner's EndClose then closes
    // it. After a failure it goes at once, which also cuts short the requests still under way.
    if (closePipe) m_pipe->Close(0);
}

// Queues the read before it looks for data, so a new read can't overtake older ones. S_OK means it
// has been completed already, S_FALSE that it waits. On an ended connection it completes at once,
// with leftover data first and the end code afterwards.
HRESULT CIpcEnd::EndRead(IVeskIoOperation* op) noexcept {
    if (op == nullptr) return E_INVALIDARG;
    op->SetOpParams(MSG_IOCOMPLETE, nullptr, IO_READ);
    std::deque<Delivery> done;
    {
        common::CMutexGuard guard(m_lock);
        try {
            m_reads.emplace_back(op);
        } catch (...) {
            return E_OUTOFMEMORY;
        }
        DeliverLocked(done);
    }
    const bool now = !done.empty();
    Finish(done);
    return now ? S_OK : S_FALSE;
}

// Sends the caller's bytes, or for a buffer backed by a section just a description of the range.
// The result comes in three ways: an error returned here leaves op uncompleted, a failure after
// the binding completes op and returns S_FALSE, and a queued packet completes op when it is
// acknowledged or the connection ends.
HRESULT CIpcEnd::EndWrite(IVeskIoOperation* op) noexcept {
    if (op == nullptr) return E_INVALIDARG;
    op->SetOpParams(MSG_IOCOMPLETE, nullptr, IO_WRITE);
    CInterfacePtr<ITavrin> frame;
    CInterfacePtr<ITavrinThread> thread;
    {
        common::CMutexGuard guard(m_lock);
        if (m_connected) {
            frame = m_frame;
            thread = m_thread;
        }
    }
    if (!frame || !thread) {
        vesksdk::CompleteVeskIoOperation(op, S_FALSE, nullptr);
        return S_FALSE;
    }
    uint32_t size = 0;
    op->GetIoBufferSize(&size, nullptr);
    uint64_t lparam1 = 0;
    op->GetOpParams(nullptr, &lparam1, nullptr);
    CInterfacePtr<IBuffer> buffer;
    op->GetIoBufferObject(0, buffer.put(), nullptr);
    void* section = nullptr;
    uint64_t sectionSize = 0;
    const bool shared = buffer && buffer->GetHandle(&section, &sectionSize) == S_OK && section != nullptr;
    // A section isn't held to m_cap, since only the small handle payload crosses the pipe; it
    // merely has to fit the 32-bit fields.
    if (shared && sectionSize > UINT32_MAX) return E_INVALIDARG;  // the packet's fields cannot describe it
    if (!shared && size > m_cap) return E_INVALIDARG;
    if (size == 0) {
        // Nothing to send: an empty packet would read as nothing at the peer.
        op->SetTransferred(0);
        vesksdk::CompleteVeskIoOperation(op, S_OK, nullptr);
        return S_FALSE;
    }
    CInterfacePtr<IVeskIoOperation> internal = TakeInternal(frame.get());
    if (!internal) return E_OUTOFMEMORY;
    // From here on op is linked to internal, and completing internal's link is what reports to the
    // caller. Later failures must therefore go through the link and not through the return value,
    // or the caller would hear of them twice.
    HRESULT hr = thread->BindVeskIoOperation(op, internal.get(), kBindKeepSource, 0);
    IpcHeader header;
    header.param = lparam1;
    if (hr == S_OK && !shared) {
        header.length = size;
        header.flags = kIpcFlagsData;
        hr = BuildPacket(internal.get(), header, nullptr, 0, nullptr);
        void* area = nullptr;
        if (hr == S_OK) hr = op->GetIoParams(kParamArea, &area);
        if (hr == S_OK) {
            // The bytes go out from the caller's own entries; the internal operation keeps its buffer alive.
            const auto* from = static_cast<const tag_OSBUFFER_IOAREA*>(area);
            // A size without entries contradicts itself and is refused; otherwise the header would
            // promise bytes that never follow.
            hr = from->count != 0 ? internal->AddIoBuffers(from->entries, from->count, size) : E_INVALIDARG;
        }
        if (hr == S_OK && buffer) hr = internal->SetIoBufferObject(kPayloadBuffer, buffer.get());
    } else if (hr == S_OK) {
        uint32_t offset = 0;
        buffer->GetOffset(&offset);
        IpcHandlePayload payload;
        payload.handle = reinterpret_cast<uintptr_t>(section);
        payload.offset = offset;
        payload.length = size;
        payload.size = static_cast<uint32_t>(sectionSize);
        uint8_t bytes[kIpcHandlePayloadSize];
        EncodeIpcHandle(payload, bytes);
        header.length = kIpcHandlePayloadSize;
        header.flags = kIpcFlagsHandle;
        hr = BuildPacket(internal.get(), header, bytes, sizeof bytes, nullptr);
        // The peer takes the section only when it reads the packet, so the buffer stays referenced
        // by internal until that operation is prepared for its next use.
        if (hr == S_OK) hr = internal->SetIoBufferObject(kKeptBuffer, buffer.get());
    }
    if (hr != S_OK) {
        vesksdk::CompleteLinkedVeskIoOperation(internal.get(), static_cast<uint32_t>(hr), nullptr);
        frame->Add(internal.get(), 0);
        return S_FALSE;
    }
    // Set before queueing, because another thread may send the packet and complete op as soon as
    // the lock is released.
    op->SetTransferred(size);
    CInterfacePtr<IVeskIoOperation> next;
    bool ended = false;
    {
        common::CMutexGuard guard(m_lock);
        // The connection may have ended since the first check. EndConnection completes only what
        // it finds in the queue, so a packet added after it would leave its caller waiting.
        ended = m_ending != Ending::Open;
        if (!ended) {
            try {
                m_sendQueue.push_back(internal);
            } catch (...) {
                ended = true;
            }
            // This can return an older packet, or nothing while another write is under way;
            // internal then goes out from OnWriteDone or after an acknowledgement.
            next = NextSendLocked();
        }
    }
    if (ended) {
        vesksdk::CompleteLinkedVeskIoOperation(internal.get(), S_FALSE, nullptr);
        frame->Add(internal.get(), 0);
        return S_FALSE;
    }
    WriteQueued(std::move(next));
    return S_FALSE;
}

// Closes in a fixed order: tell the peer, mark the end, cut the reader short, detach the
// callbacks, then release what is left. Waiting operations of this end are dropped uncompleted,
// unlike in EndConnection. Without a frame there is nothing to do and it returns S_FALSE.
HRESULT CIpcEnd::EndClose() noexcept {
    CInterfacePtr<ITavrin> frame;
    CInterfacePtr<ITavrinThread> thread;
    bool connected = false;
    uint16_t id = 0;
    {
        common::CMutexGuard guard(m_lock);
        if (!m_frame) return S_FALSE;
        frame = m_frame;
        thread = m_thread;
        connected = m_connected;
        id = m_idCounter;
    }
    if (connected) {
        // The close request must reach the peer before the frame goes: its waiting reads end with it.
        CInterfacePtr<IVeskIoOperation> request = TakeInternal(frame.get());
        IpcHeader header;
        header.id = id;
        header.param = kIpcRequestClose;
        if (request && BuildPacket(request.get(), header, nullptr, 0, nullptr) == S_OK) {
            {
                std::lock_guard<std::mutex> guard(m_closeLock);
                // Stored before Write, because OnWriteDone may run before Write returns and must
                // find the pointer in order to wake the wait below.
                m_closeRequest = request.get();
            }
            const HRESULT hr = m_pipe->Write(request.get(), 0);
            // On the frame thread itself no completion can come while we wait; the write went out at once
            // or will be cut short by the close.
            if (Started(hr) && thread && thread->IsCurrentThread(0) != S_OK) {
                std::unique_lock<std::mutex> lock(m_closeLock);
                m_closeDone.wait_for(lock, kCloseWait, [&] { return m_closeRequest == nullptr; });
            }
            std::lock_guard<std::mutex> guard(m_closeLock);
            // Cleared also after a time-out, so that a later completion which happens to reuse the
            // same operation isn't taken for this request.
            m_closeRequest = nullptr;
        }
    }
    // A request of the header read still under way is cut short by the pipe's close while the frame still
    // takes its completion (the handler ignores it once the end is marked), so nothing is left in flight.
    bool cutShort = false;
    {
        common::CMutexGuard guard(m_lock);
        // Marked before the pipe closes. OnReadDone and OnAcceptDone then see an ended connection
        // and stay silent when the close makes their request fail.
        m_ending = Ending::Closed;
        m_endCode = S_FALSE;
        m_connected = false;
    }
    {
        std::unique_lock<std::mutex> lock(m_closeLock);
        // On the frame thread the wait would block the very thread that runs the completion, so
        // there the pipe is closed only after Detach, at the end.
        cutShort = m_readerBusy && thread && thread->IsCurrentThread(0) != S_OK;
    }
    HRESULT closed = S_FALSE;
    if (cutShort) {
        closed = m_pipe->Close(0);
        std::unique_lock<std::mutex> lock(m_closeLock);
        m_closeDone.wait_for(lock, kCloseWait, [&] { return !m_readerBusy; });
    }
    // No callback runs after this; the frame's shut-down ends the internal operations.
    Detach(frame.get());
    std::deque<Entry> received;
    std::deque<CInterfacePtr<IVeskIoOperation>> reads;
    std::deque<CInterfacePtr<IVeskIoOperation>> queue;
    std::map<uint16_t, CInterfacePtr<IVeskIoOperation>> unacked;
    CInterfacePtr<IVeskIoOperation> reader;
    {
        common::CMutexGuard guard(m_lock);
        // The containers are swapped out under the lock and emptied after it, so releasing the
        // last reference to an operation or buffer never happens with m_lock held.
        received.swap(m_received);
        reads.swap(m_reads);
        queue.swap(m_sendQueue);
        unacked.swap(m_unacked);
        reader = std::move(m_reader);
        frame = std::move(m_frame);
        m_connected = false;
        m_sending = false;
        m_ending = Ending::Closed;
        m_endCode = S_FALSE;
    }
    // An owner's own Close releases its waiting operations without a completion.
    received.clear();
    reads.clear();
    queue.clear();
    unacked.clear();
    reader = nullptr;
    frame = nullptr;
    const HRESULT hr = cutShort ? closed : m_pipe->Close(0);
    // The pipe may be closed already, by EndConnection for example; its S_FALSE still means
    // success for the owner.
    return hr == S_FALSE ? S_OK : hr;
}

// Says whether the reader operation is in the pipe's hands. That covers an accept and a client's
// connect request too, as the same operation goes on to read headers. Setting it to false wakes
// EndClose.
void CIpcEnd::ReaderBusy(bool busy) noexcept {
    std::lock_guard<std::mutex> guard(m_closeLock);
    m_readerBusy = busy;
    if (!busy) m_closeDone.notify_all();
}

// Accepts three forms and brings them all to EndWrite: a ready operation, an object holding a
// string, whose text replaces data and count, or plain bytes. With a count of zero the operation
// has no buffer, and EndWrite completes it as an empty write.
HRESULT CIpcEnd::EndTransmit(IUnknown* object, const void* data, uint64_t count) noexcept {
    CInterfacePtr<ITavrin> frame;
    {
        common::CMutexGuard guard(m_lock);
        frame = m_frame;
    }
    if (!frame) return E_INVALIDARG;  // the operation comes from the frame
    CInterfaceQIPtr<IVeskIoOperation> given(object);
    if (given) return EndWrite(given.get());
    std::string text;
    if (object != nullptr) {
        CInterfaceQIPtr<IStringSetter> setter(object);
        tagSTRING value{};
        if (!setter || setter->Get(&value) != S_OK) return E_INVALIDARG;
        try {
            text.assign(vesksdk::ViewOf(value));
        } catch (...) {
            return E_OUTOFMEMORY;
        }
        data = text.data();
        count = text.size();
    }
    // The 64-bit count is compared with the cap before it is narrowed, so a count such as
    // 4294967297 can't shrink to 1 and pass.
    if (count > m_cap || (data == nullptr && count != 0)) return E_INVALIDARG;
    CInterfacePtr<IVeskIoOperation> op;
    if (const HRESULT hr = frame->CreateVeskIoOperation(OP_TYPE_DEFAULT, OP_FLAG_ONE_SHOT, op.put());
        hr != S_OK)
        return hr;
    if (count != 0) {
        const auto size = static_cast<uint32_t>(count);
        if (const HRESULT hr = op->AllocIoBuffer(0, data, 0, size, size, nullptr); hr != S_OK) return hr;
        if (const HRESULT hr = op->SetIoBuffer(0, size, size); hr != S_OK) return hr;
    }
    return EndWrite(op.get());
}

// Opens the pipe, checks who serves it, resets the state and sends the connect request. S_OK or
// S_FALSE says only that the request went out: op completes when the listener's acknowledgement
// reaches OnPacket, when the time-out strikes or when the connection fails.
HRESULT CIpcEnd::EndConnect(ITavrinThread* thread, tagSTRING name, uint32_t nPid, IVeskIoOperation* op,
                            uint32_t timeout) noexcept {
    VESK_LOG(g_deviceLogger, 3,
             "Connect: thread=" << vesksdk::Ptr(thread) << ", name=" << LogText(name) << ", nPid=" << nPid
                                << ", lpVeskIoOperation=" << vesksdk::Ptr(op) << ", timeout=" << timeout);
    if (op == nullptr || name.text == nullptr || name.length == 0 || nPid == 0) return E_INVALIDARG;
    CInterfacePtr<ITavrinThread> owner;
    {
        common::CMutexGuard guard(m_lock);
        if (m_frame) return S_FALSE;
        if (!m_thread) m_thread = thread;
        owner = m_thread;
    }
    if (!owner) return E_INVALIDARG;
    op->SetOpParams(MSG_IOCOMPLETE, nullptr, IO_CONNECT);
    const std::string_view server = CutName(name);
    CInterfaceQIPtr<IVeskRawDevice> raw(m_pipe.get());
    if (!raw) return E_UNEXPECTED;
    std::string path;
    try {
        path = BuildIpcPipeName(".", nPid, server);
    } catch (...) {
        return E_OUTOFMEMORY;
    }
    HRESULT hr = raw->Open(owner.get(), vesksdk::MakeStringPair(path), GENERIC_READ | GENERIC_WRITE, 0,
                           nullptr, OPEN_EXISTING, 0);
    if (hr != S_OK) {
        vesksdk::CompleteVeskIoOperation(op, static_cast<uint32_t>(hr), nullptr);
        return hr;
    }
    // The name is the server's claim; the kernel says who listens on it.
    ULONG serverPid = 0;
    if (!GetNamedPipeServerProcessId(PipeHandle(), &serverPid) || serverPid != nPid) {
        VESK_LOG(g_deviceLogger, 5,
                 vesksdk::ObjectTag(this)
                     << "pipe " << path << " is served by process " << serverPid << ", not " << nPid);
        m_pipe->Close(0);
        vesksdk::CompleteVeskIoOperation(op, kDenied, nullptr);
        return kDenied;
    }
    WriteAddress(op, nPid, server);
    SetTarget(this);
    CInterfacePtr<ITavrin> frame;
    hr = owner->CreateTavrin(GetMessageEvents(), kFrameCache, frame.put());
    if (hr == S_OK && !frame) hr = E_FAIL;
    if (hr != S_OK) {
        m_pipe->Close(0);
        vesksdk::CompleteVeskIoOperation(op, static_cast<uint32_t>(hr), nullptr);
        return hr;
    }
    {
        common::CMutexGuard guard(m_lock);
        // Everything from an earlier connection is cleared before the first packet goes out. A
        // leftover id in m_unacked or a half-read packet in m_packets would otherwise disturb the
        // new exchange.
        m_frame = frame;
        m_received.clear();
        m_reads.clear();
        m_sendQueue.clear();
        m_unacked.clear();
        m_sending = false;
        m_packets.Reset();
        m_peerPid = nPid;
        m_idCounter = 0;
        m_connected = false;
        m_ending = Ending::Open;
        m_endCode = 0;
    }
    CInterfacePtr<IVeskIoOperation> internal = TakeInternal(frame.get());
    // The binding carries the time-out that completes op, while the timer below only tears down
    // the pipe. Both use the same value, and a timeout of zero starts no timer.
    hr = internal
             ? owner->BindVeskIoOperation(op, internal.get(), kBindKeepSource, static_cast<int32_t>(timeout))
             : E_OUTOFMEMORY;
    std::string executable;
    if (hr == S_OK) {
        vesksdk::GetExecutableName(&executable);
        uint8_t address[kIpcAddressSize];
        EncodeIpcAddress(GetCurrentProcessId(), executable.data(), executable.size(), address);
        IpcHeader header;
        header.length = kIpcAddressSize;
        header.param = kIpcRequestConnect;
        hr = BuildPacket(internal.get(), header, address, sizeof address, nullptr);
    }
    if (hr != S_OK) {
        EndConnection(Ending::Failed, static_cast<uint32_t>(hr), S_FALSE, true);
        // m_reader isn't set yet, so EndConnection can't reach op and it has to be completed
        // directly.
        vesksdk::CompleteVeskIoOperation(op, static_cast<uint32_t>(hr), nullptr);
        return hr;
    }
    {
        common::CMutexGuard guard(m_lock);
        // Published before the write, so that a failure at any later moment lets EndConnection
        // find the operation and, through its link, the waiting Connect.
        m_reader = internal;
    }
    if (timeout != 0) frame->CreateTimer(kTimerConnect, 0, timeout, 0);
    ReaderBusy(true);
    hr = m_pipe->Write(internal.get(), 0);
    if (!Started(hr)) {
        ReaderBusy(false);
        EndConnection(Ending::Failed, static_cast<uint32_t>(hr), S_FALSE, true);
    }
    return hr;
}

// Creates the listening pipe under this process's own id, which is the nPid a client must name. No
// frame is made yet: that is EndAccept's part, and the thread kept here is the one it uses.
HRESULT CIpcEnd::EndOpen(ITavrinThread* thread, tagSTRING name) noexcept {
    VESK_LOG(g_listenerLogger, 3, "Open: thread=" << vesksdk::Ptr(thread) << ", name=" << LogText(name));
    if (name.text == nullptr || name.length == 0) return E_INVALIDARG;
    CInterfacePtr<ITavrinThread> owner;
    {
        common::CMutexGuard guard(m_lock);
        if (m_frame) return S_FALSE;
        if (!m_thread) m_thread = thread;
        owner = m_thread;
    }
    if (!owner) return E_INVALIDARG;
    CInterfaceQIPtr<IVeskNamedPipe> pipe(m_pipe.get());
    if (!pipe) return E_UNEXPECTED;
    // Cut as a client cuts it, so every listener name can be reached.
    std::string path;
    try {
        path = BuildIpcPipeName(".", GetCurrentProcessId(), CutName(name));
    } catch (...) {
        return E_OUTOFMEMORY;
    }
    return pipe->Open(owner.get(), vesksdk::MakeStringPair(path), kListenerOpenMode, 1, kListenerInstances,
                      kListenerBuffer, kListenerBuffer, kWaitForEver, nullptr);
}

// Waits for one client. The pipe's accept finishing isn't enough to complete op: that happens in
// OnConnectRequest, once the client's connect packet has arrived. An end that already has a frame
// answers E_ACCESSDENIED.
HRESULT CIpcEnd::EndAccept(IVeskIoOperation* op) noexcept {
    VESK_LOG(g_listenerLogger, 3, "Accept: lpVeskIoOperation=" << vesksdk::Ptr(op));
    if (op == nullptr) return E_INVALIDARG;
    CInterfacePtr<ITavrinThread> owner;
    {
        common::CMutexGuard guard(m_lock);
        if (m_frame) return E_ACCESSDENIED;
        owner = m_thread;
    }
    if (!owner) return E_INVALIDARG;  // Open gives the thread
    CInterfaceQIPtr<IVeskNamedPipe> pipe(m_pipe.get());
    if (!pipe) return E_UNEXPECTED;
    op->SetOpParams(MSG_IOCOMPLETE, nullptr, IO_ACCEPT);
    SetTarget(this);
    CInterfacePtr<ITavrin> frame;
    HRESULT hr = owner->CreateTavrin(GetMessageEvents(), kFrameCache, frame.put());
    if (hr == S_OK && !frame) hr = E_FAIL;
    if (hr != S_OK) return hr;
    {
        common::CMutexGuard guard(m_lock);
        // The lock was free while the frame was being made, so a second accept may have come
        // first. The loser shuts down its own frame and leaves the winner's state untouched.
        if (m_frame) {
            frame->Shutdown();
            return E_ACCESSDENIED;
        }
        m_frame = frame;
        m_received.clear();
        m_reads.clear();
        m_sendQueue.clear();
        m_unacked.clear();
        m_sending = false;
        m_packets.Reset();
        m_idCounter = 0;
        m_connected = false;
        m_ending = Ending::Open;
        m_endCode = 0;
        // Gives the heartbeat a start value for an end that hasn't received a packet yet.
        m_lastArrival = GetTickCount64();
    }
    CInterfacePtr<IVeskIoOperation> internal = TakeInternal(frame.get());
    hr = internal ? owner->BindVeskIoOperation(op, internal.get(), kBindKeepSource, 0) : E_OUTOFMEMORY;
    if (hr != S_OK) return hr;
    {
        common::CMutexGuard guard(m_lock);
        m_reader = internal;
    }
    ReaderBusy(true);
    hr = pipe->Accept(internal.get());
    if (!Started(hr)) {
        ReaderBusy(false);
        vesksdk::CompleteLinkedVeskIoOperation(internal.get(), static_cast<uint32_t>(hr), nullptr);
        return hr;
    }
    return S_FALSE;
}

// Takes every callback of the frame: requests for new operations, the two timers and the
// completions. Completions are sorted first by the tag, then by the kind of request in lparam2.
HRESULT CIpcEnd::OnMessage(uint32_t message, uint64_t lparam1, uint64_t lparam2, IUnknown** object) noexcept {
    switch (message) {
        case MSG_REQUEST: {
            CInterfacePtr<ITavrin> frame;
            {
                common::CMutexGuard guard(m_lock);
                frame = m_frame;
            }
            // Only this connection's own frame is given operations; a request from an earlier
            // frame is turned down.
            if (!frame || object == nullptr || lparam1 != reinterpret_cast<uintptr_t>(frame.get()))
                return E_NOTIMPL;
            return frame->CreateVeskIoOperation(OP_TYPE_DEFAULT, 0,
                                                reinterpret_cast<IVeskIoOperation**>(object));
        }
        case MSG_TIMER:
            if (lparam1 == kTimerConnect) {
                OnConnectTimer();
                return S_FALSE;
            }
            // Only a listener sends heartbeats. lparam2 brings back the second argument of
            // CreateTimer, which OnHeartbeatTimer uses as its memory of an unanswered round.
            return m_role == Role::Listener ? OnHeartbeatTimer(lparam2) : S_FALSE;
        case MSG_IOCOMPLETE: {
            CInterfaceQIPtr<IVeskIoOperation> op(object != nullptr ? *object : nullptr);
            if (!op) return E_NOTIMPL;
            // A one-shot transmit of the host's ends by itself.
            if (lparam1 != kInternalTag) return E_NOTIMPL;
            switch (lparam2) {
                case IO_WRITE:
                    return OnWriteDone(op.get());
                case IO_READ:
                    return OnReadDone(op.get());
                case IO_ACCEPT:
                    return OnAcceptDone(op.get());
                default:
                    return E_NOTIMPL;
            }
        }
        default:
            return E_NOTIMPL;
    }
}

// Handles a finished write by what its header says. A control packet goes back to the cache, a
// client's connect request turns into the reader, and a data packet frees the pipe for the next
// one but stays in m_unacked until its acknowledgement.
HRESULT CIpcEnd::OnWriteDone(IVeskIoOperation* op) noexcept {
    uint32_t error = 0;
    op->GetCompletedResult(&error, nullptr, nullptr);
    {
        std::lock_guard<std::mutex> guard(m_closeLock);
        if (m_closeRequest == op) {
            m_closeRequest = nullptr;
            m_closeDone.notify_all();
        }
    }
    const uint8_t* bytes = HeaderOf(op);
    const IpcHeader header = bytes != nullptr ? DecodeIpcHeader(bytes) : IpcHeader{};
    if (m_role == Role::Client && header.flags == kIpcFlagsRequest && header.param == kIpcRequestConnect)
        ReaderBusy(false);
    const bool data = (header.flags & kIpcFlagData) != 0 && (header.flags & kIpcFlagAck) == 0;
    CInterfacePtr<ITavrin> frame;
    CInterfacePtr<IVeskIoOperation> next;
    bool recycle = !data;
    {
        common::CMutexGuard guard(m_lock);
        frame = m_frame;
        if (data && m_sending && !m_sendQueue.empty() && m_sendQueue.front().get() == op) {
            m_sendQueue.pop_front();
            m_sending = false;
            // True when the acknowledgement or the end of the connection came before this
            // write-done. The caller has been completed by then, and returning the operation was
            // left to this point.
            recycle = m_headDone;
            m_headDone = false;
            if (error != 0) {
                const auto it = m_unacked.find(header.id);
                // A failed packet will never be acknowledged. Its entry goes now, because its
                // caller is completed below and EndConnection must not gather it again.
                if (it != m_unacked.end() && it->second.get() == op) m_unacked.erase(it);
            }
            if (error == 0) next = NextSendLocked();
        }
    }
    if (error != 0) {
        VESK_LOG(m_role == Role::Client ? g_deviceLogger : g_listenerLogger, 5,
                 vesksdk::ObjectTag(this) << "send " << KindText(header.flags) << " packet: " << header.id
                                          << ", lErrorCode: " << error);
        if (data) vesksdk::CompleteLinkedVeskIoOperation(op, error, nullptr);
        EndConnection(Ending::Failed, error, error, true);
        return E_NOTIMPL;
    }
    if (m_role == Role::Client && header.flags == kIpcFlagsRequest && header.param == kIpcRequestConnect) {
        return StartHeaderRead(op);  // the connect request's operation goes on as the header read
    }
    if (recycle && frame) frame->Add(op, 0);
    WriteQueued(std::move(next));
    return S_OK;
}

// Takes one step of the read loop. For a packet with 300 payload bytes the first completion holds
// the header and starts a read of 300 into buffer 1; the second dispatches the packet and asks for
// the next header. A packet without a payload needs only the first step.
HRESULT CIpcEnd::OnReadDone(IVeskIoOperation* op) noexcept {
    ReaderBusy(false);
    uint32_t error = 0;
    op->GetCompletedResult(&error, nullptr, nullptr);
    if (error != 0) {
        bool open = false;
        {
            common::CMutexGuard guard(m_lock);
            open = m_ending == Ending::Open;
        }
        // A read that fails after the end has been marked is just the pipe being closed, so it is
        // neither logged nor reported.
        if (open) {
            VESK_LOG(m_role == Role::Client ? g_deviceLogger : g_listenerLogger, 5,
                     vesksdk::ObjectTag(this) << "recv, lErrorCode: " << error);
            EndConnection(Ending::Failed, error, error, true);
        }
        return E_NOTIMPL;
    }
    if (!m_packets.InPayload()) {
        const uint8_t* bytes = HeaderOf(op);
        bool complete = false;
        const HRESULT hr =
            bytes != nullptr ? m_packets.OnHeader(std::span<const uint8_t>(bytes, kIpcHeaderSize), &complete)
                             : VESK_E_PROTOCOL;
        if (hr != S_OK) {
            VESK_LOG(m_role == Role::Client ? g_deviceLogger : g_listenerLogger, 5,
                     vesksdk::ObjectTag(this)
                         << "recv, malformed packet header, lErrorCode: " << VESK_E_PROTOCOL);
            EndConnection(Ending::Failed, VESK_E_PROTOCOL, VESK_E_PROTOCOL, true);
            return E_NOTIMPL;
        }
        if (!complete) {
            // The reader has already held the length against the cap, so a peer can't make this
            // allocate more than that.
            const uint32_t length = m_packets.Want();
            void* payload = nullptr;
            HRESULT next = op->AllocIoBuffer(kPayloadBuffer, nullptr, 0, 0, length, &payload);
            if (next == S_OK) {
                const IoBufferEntry entry{length, payload};
                next = op->SetIoBuffers(&entry, 1, length);
            }
            if (next == S_OK) {
                ReaderBusy(true);
                next = m_pipe->Read(op);
            }
            if (Started(next)) return S_OK;
            ReaderBusy(false);
            EndConnection(Ending::Failed, static_cast<uint32_t>(next), static_cast<uint32_t>(next), true);
            return E_NOTIMPL;
        }
    } else {
        m_packets.OnPayload();
    }
    const IpcHeader header = m_packets.Header();
    {
        common::CMutexGuard guard(m_lock);
        // Only a complete packet counts as a sign of life; a header whose payload is still missing
        // doesn't put off the heartbeat.
        m_lastArrival = GetTickCount64();
    }
    if (!OnPacket(op, header)) return E_NOTIMPL;
    return StartHeaderRead(op);
}

// Acts on one complete packet. True lets the reader go on with the next header, false ends the
// loop. Packets that don't fit the role or the state are skipped with true, so a stray one doesn't
// cost the connection.
bool CIpcEnd::OnPacket(IVeskIoOperation* op, const IpcHeader& header) noexcept {
    switch (KindOf(header)) {
        case IpcKind::DataAck: {
            CInterfacePtr<IVeskIoOperation> acked;
            CInterfacePtr<IVeskIoOperation> next;
            CInterfacePtr<ITavrin> frame;
            bool recycle = true;
            {
                common::CMutexGuard guard(m_lock);
                frame = m_frame;
                const auto it = m_unacked.find(header.id);
                // An id that nobody waits for, such as a repeated acknowledgement, is ignored.
                if (it == m_unacked.end()) return true;
                acked = std::move(it->second);
                m_unacked.erase(it);
                if (m_sending && !m_sendQueue.empty() && m_sendQueue.front().get() == acked.get()) {
                    // Acknowledged before its own write-done came: that one gives it back.
                    recycle = false;
                    m_headDone = true;
                }
                next = NextSendLocked();
            }
            // The acknowledgement's param is the peer's result for this packet. If OnHandle there
            // refuses a section with 87, this caller's write completes with 87 and the connection
            // carries on.
            vesksdk::CompleteLinkedVeskIoOperation(acked.get(), static_cast<uint32_t>(header.param), nullptr);
            if (recycle && frame) frame->Add(acked.get(), 0);
            WriteQueued(std::move(next));
            return true;
        }
        case IpcKind::Data: {
            CInterfacePtr<IBuffer> payload;
            if (header.length != 0) {
                op->GetIoBufferObject(kPayloadBuffer, payload.put(), nullptr);
                // The reference moves from the reader to the received entry, so the next payload
                // gets a buffer of its own and can't overwrite data that still waits for a read.
                op->SetIoBufferObject(kPayloadBuffer, nullptr);
            }
            std::deque<Delivery> done;
            {
                common::CMutexGuard guard(m_lock);
                if (!m_connected) return true;
                try {
                    m_received.push_back(Entry{header.id, std::move(payload), header.param, header.length});
                } catch (...) {
                    return true;
                }
                DeliverLocked(done);
            }
            Finish(done);
            return true;
        }
        case IpcKind::Handle:
            OnHandle(header, op);
            return true;
        case IpcKind::Close:
            // An orderly close: waiting reads and writes end with S_FALSE instead of an error, and
            // packets already received remain readable.
            EndConnection(Ending::Closed, S_FALSE, S_FALSE, false);
            return false;
        case IpcKind::Heartbeat:
            if (m_role == Role::Client) SendControl(kIpcFlagsRequestAck, header.id, 0);
            return true;
        case IpcKind::RequestAck: {
            if (m_role != Role::Client) return true;  // a heartbeat's answer: the arrival is what counts
            {
                common::CMutexGuard guard(m_lock);
                // Only the first acknowledgement finishes the connect; repeated ones, and one that
                // comes after the end, change nothing.
                if (m_connected || m_ending != Ending::Open) return true;
            }
            // The caller's Connect is still linked unless its time-out took it.
            if (vesksdk::CompleteLinkedVeskIoOperation(op, 0, nullptr) != S_OK) {
                EndConnection(Ending::Failed, kTimedOut, S_FALSE, true);
                return false;
            }
            common::CMutexGuard guard(m_lock);
            // The lock was free during the completion, so the connection may have ended meanwhile
            // and must not come back to life here.
            m_connected = m_ending == Ending::Open;
            return true;
        }
        case IpcKind::Connect:
            if (m_role != Role::Listener) return true;
            {
                common::CMutexGuard guard(m_lock);
                if (m_connected) return true;
            }
            return OnConnectRequest(op);
        default:
            return true;  // unknown kinds are skipped
    }
}

// Receives a section from the peer, checks the described range against its real size and queues it
// like ordinary data. A refusal is sent back as the acknowledgement's param and fails that one
// write, not the connection.
void CIpcEnd::OnHandle(const IpcHeader& header, IVeskIoOperation* op) noexcept {
    // Every handle packet takes its descriptor, so the next packet finds its own.
    HANDLE section = nullptr;
    HRESULT status = S_OK;
    if (!pal::TakePassedSection(PipeHandle(), &section)) {
        status = static_cast<HRESULT>(GetLastError());
        if (status == S_OK) status = kNoHandle;
        section = nullptr;
    }
    bool connected;
    {
        common::CMutexGuard guard(m_lock);
        connected = m_connected;
    }
    if (!connected) {
        // Nothing has taken over the section yet, so it is closed here rather than leaked.
        if (section != nullptr) CloseHandle(section);
        return;
    }
    void* data = nullptr;
    if (status == S_OK && (op->GetIoBufferObject(kPayloadBuffer, nullptr, &data) != S_OK || data == nullptr))
        status = E_UNEXPECTED;
    CInterfacePtr<IBuffer> buffer;
    IpcHandlePayload payload;
    if (status == S_OK) {
        payload = DecodeIpcHandle(static_cast<const uint8_t*>(data));
        uint64_t have = 0;
        // A size of zero stands for the whole section, so the real size is used as the limit.
        const uint64_t mapping =
            payload.size != 0 ? payload.size : (pal::GetSectionSize(section, &have), have);
        // The sum is made in 64 bits so that it can't wrap. With size 65536, offset 4096 and
        // length 61441 it is 65537, one byte past the mapping, and the packet is refused with 87.
        if (!pal::GetSectionSize(section, &have) || have < mapping ||
            uint64_t{payload.offset} + payload.length > mapping) {
            status = kBadParameter;
        }
    }
    if (status == S_OK) {
        InstancesManager* manager = vesksdk::GetModuleInstancesManager();
        if (manager == nullptr ||
            manager->NewInstance(nullptr, 1, IID_IBuffer, reinterpret_cast<void**>(buffer.put())) != S_OK ||
            !buffer || buffer->Attach(section, payload.size) != S_OK) {
            status = E_UNEXPECTED;
        } else {
            section = nullptr;  // the buffer owns it
            if (payload.offset != 0 && buffer->AddOffset(static_cast<int32_t>(payload.offset)) != S_OK)
                status = E_UNEXPECTED;
        }
    }
    if (section != nullptr) CloseHandle(section);
    if (status != S_OK) {
        VESK_LOG(m_role == Role::Client ? g_deviceLogger : g_listenerLogger, 5,
                 vesksdk::ObjectTag(this)
                     << "recv handle packet: " << header.id << ", lErrorCode: " << status);
        SendControl(kIpcFlagsDataAck, header.id, static_cast<uint32_t>(status));
        return;
    }
    std::deque<Delivery> done;
    {
        common::CMutexGuard guard(m_lock);
        if (!m_connected) return;
        try {
            m_received.push_back(Entry{header.id, std::move(buffer), header.param, payload.length});
        } catch (...) {
            return;
        }
        DeliverLocked(done);
    }
    Finish(done);
}

// Finishes an accept: takes the waiting operation off the reader, marks the connection, answers
// the client and starts the heartbeat. False, when no accept is linked any more, stops the read
// loop.
bool CIpcEnd::OnConnectRequest(IVeskIoOperation* op) noexcept {
    CInterfacePtr<IVeskIoOperation> accept;
    if (!vesksdk::GetLinkedVeskIoOperation(op, true, IID_IVeskIoOperation,
                                           reinterpret_cast<void**>(accept.put())) ||
        !accept) {
        return false;
    }
    void* data = nullptr;
    IpcPeerAddress claimed{};
    if (op->GetIoBufferObject(kPayloadBuffer, nullptr, &data) == S_OK && data != nullptr)
        claimed = DecodeIpcAddress(static_cast<const uint8_t*>(data));
    ULONG kernelPid = 0;
    GetNamedPipeClientProcessId(PipeHandle(), &kernelPid);
    // The client's own claim is only compared and logged. What is stored and handed to the
    // accept's caller is the kernel's process id, together with the name the client gave.
    if (claimed.pid != kernelPid) {
        VESK_LOG(g_listenerLogger, 5,
                 vesksdk::ObjectTag(this)
                     << "client claims process " << claimed.pid << ", the kernel says " << kernelPid);
    }
    CInterfacePtr<ITavrin> frame;
    uint16_t id = m_packets.Header().id;
    {
        common::CMutexGuard guard(m_lock);
        frame = m_frame;
        m_peerPid = kernelPid;
        // Set before the acknowledgement and before the accept completes, so a handler that writes
        // at once finds the end connected and a fast client's first data isn't skipped.
        m_connected = m_ending == Ending::Open;
        m_lastArrival = GetTickCount64();
    }
    SendControl(kIpcFlagsRequestAck, id, 0);
    if (m_keepAlive != 0 && frame) frame->CreateTimer(kTimerHeartbeat, 0, m_keepAlive, 0);
    WriteAddress(accept.get(), kernelPid, std::string_view(claimed.name, IpcAddressNameLength(claimed)));
    vesksdk::CompleteVeskIoOperation(accept.get(), 0, nullptr);
    return true;
}

// A client has opened the pipe but hasn't said who it is, so success only starts the first header
// read and the caller keeps waiting. A failure completes the caller here, as no packet will come
// to do it.
HRESULT CIpcEnd::OnAcceptDone(IVeskIoOperation* op) noexcept {
    ReaderBusy(false);
    uint32_t error = 0;
    op->GetCompletedResult(&error, nullptr, nullptr);
    if (error != 0) {
        bool open = false;
        {
            common::CMutexGuard guard(m_lock);
            open = m_ending == Ending::Open;
            m_connected = false;
        }
        // The owner's own Close cut it short: released without a completion.
        if (!open) return E_NOTIMPL;
        VESK_LOG(g_listenerLogger, 5, vesksdk::ObjectTag(this) << "acceptd, lErrorCode: " << error);
        vesksdk::CompleteLinkedVeskIoOperation(op, error, nullptr);
        return E_NOTIMPL;
    }
    return StartHeaderRead(op);
}

// Each firing on a live connection sets the next timer. With m_keepAlive 5000 and the last arrival
// at 10000 the deadline is 15000: a firing at 15040 sends a heartbeat, one at 20040 sends another
// and sets v to 1, and one at 25040 ends the connection. Any packet in between moves the deadline.
HRESULT CIpcEnd::OnHeartbeatTimer(uint64_t v) noexcept {
    CInterfacePtr<ITavrin> frame;
    uint64_t last = 0;
    uint16_t id = 0;
    {
        common::CMutexGuard guard(m_lock);
        if (!m_connected || !m_frame) return S_FALSE;
        frame = m_frame;
        last = m_lastArrival;
        id = m_idCounter;
    }
    const uint64_t now = GetTickCount64();
    const uint64_t deadline = last + m_keepAlive;
    // Comparing whole steps avoids tiny timers: at 20040 with a deadline of 20050 both sides give
    // 200, so the round counts as due instead of waiting another 10 ms.
    if (now / kHeartbeatStep < deadline / kHeartbeatStep) {
        // Something arrived within the interval: wait out the rest of it.
        frame->CreateTimer(kTimerHeartbeat, 0, static_cast<uint32_t>(deadline - now), 0);
        return S_FALSE;
    }
    if (v != 0) {
        VESK_LOG(g_listenerLogger, 5, vesksdk::ObjectTag(this) << "heartbeat timeout");
        EndConnection(Ending::Closed, S_FALSE, S_FALSE, false);
        return S_FALSE;
    }
    // The flag is set only when the deadline lies at least one full step back. That is so when a
    // whole interval brought no packet, but not on the first, nearly punctual firing.
    frame->CreateTimer(kTimerHeartbeat, now >= deadline + kHeartbeatStep ? 1 : 0, m_keepAlive, 0);
    SendControl(kIpcFlagsRequest, id, kIpcRequestHeartbeat);
    return S_FALSE;
}

void CIpcEnd::OnConnectTimer() noexcept {
    {
        common::CMutexGuard guard(m_lock);
        // The timer isn't cancelled when the connect succeeds, so a late firing has to be harmless
        // here.
        if (m_connected || m_ending != Ending::Open) return;
    }
    // The core has completed the caller's Connect with 1460 and taken the internal operation: the pipe goes.
    EndConnection(Ending::Failed, kTimedOut, S_FALSE, true);
}

}  // namespace pindle
