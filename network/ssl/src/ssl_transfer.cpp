// The data phase of the TLS handler: records decrypted into the plaintext buffer and handed to the pending
// reads, the pending writes encrypted one after the other, and the endings.

#include "ssl_transfer.h"

#include <algorithm>
#include <vector>

#include "tavrin/codes.h"
#include "tavrin/io_area.h"
#include "tavrin/sdk/log_line.h"
#include "tavrin/sdk/operation_helpers.h"

namespace ssl {

namespace {

constinit vesksdk::CModuleLogger g_logger("VNetSslHandler");

// A TLS record starts with one byte of type, two of version and two of length. Decode reads that
// length from bytes 3 and 4.
constexpr uint32_t kRecordHeader = 5;
// Endless reading is ruled out by the byte counts; this only bounds one pump against a fault of ours.
constexpr int kPumpRounds = 1 << 20;

// True for S_OK and S_FALSE alone. The unsigned cast makes failing codes large, so 0x80004005 is
// not below 2, and positive error codes from 2 upward count as not started too.
bool Started(HRESULT hr) noexcept { return static_cast<uint32_t>(hr) < 2; }

uint32_t Transferred(IVeskIoOperation* op) noexcept {
    uint32_t transferred = 0;
    op->GetCompletedResult(nullptr, &transferred, nullptr);
    return transferred;
}

}  // namespace

// The queue is taken out under the lock and completed outside it. A read queued by one of these
// completions lands in the emptied queue and is left to the pump's next round.
void CVNetSslHandler::FailReads(uint32_t code) noexcept {
    std::deque<CInterfacePtr<IVeskIoOperation>> reads;
    {
        common::CMutexGuard lock(m_lock);
        reads.swap(m_reads);
    }
    for (auto& p : reads) vesksdk::CompleteVeskIoOperation(p.get(), code, nullptr);
}

// Fails the queued writes first and then the reads. Clearing the writing operation makes
// TransferEvent ignore a late completion of it, and clearing the claim lets a later write start.
void CVNetSslHandler::FailAll(uint32_t code) noexcept {
    std::deque<CInterfacePtr<IVeskIoOperation>> writes;
    {
        common::CMutexGuard lock(m_lock);
        writes.swap(m_writes);
        if (m_transfer) {
            m_transfer->writing = CInterfacePtr<IVeskIoOperation>();
            m_transfer->pumping = false;
        }
    }
    for (auto& w : writes) vesksdk::CompleteVeskIoOperation(w.get(), code, nullptr);
    FailReads(code);
}

// Decrypts the records in r's buffer until the bytes run out, the room is used up, or the stream
// ends or fails. Errors are left in the transfer and still give true; false means that a
// renegotiation has taken r, which the caller must not touch any more.
bool CVNetSslHandler::Decode(IVeskIoOperation* r, CTransfer* t) noexcept {
    t->undecoded = false;
    void* buffer = nullptr;
    r->GetIoBufferObject(0, nullptr, &buffer);
    auto* data = static_cast<uint8_t*>(buffer);
    if (data == nullptr) {
        t->error = static_cast<uint32_t>(E_POINTER);
        return true;
    }
    try {
        // Bytes already delivered are cut off first, so the check for room below counts unread
        // plaintext only.
        if (t->used != 0) {
            t->plain.erase(0, t->used);
            t->used = 0;
        }
        const uint32_t room = m_binding.RecordSize();
        uint32_t n = t->cipher;
        // Each round reads its header at the start of data again, so Decrypt must leave the
        // undecrypted rest there and its length in n. Five bytes or fewer hold no content yet and
        // wait for the next read.
        while (n > kRecordHeader) {
            // A record never decrypts to more than it carries: stop before one that may not fit, and keep it
            // as ciphertext until the readers made room.
            const uint32_t length = (static_cast<uint32_t>(data[3]) << 8) | data[4];
            // With room for 16000, 10000 bytes waiting and a record of 7000, the sum of 17000 is
            // too much and the record waits. An empty buffer skips the check, so a long record
            // cannot block the loop for ever.
            if (!t->plain.empty() && t->plain.size() + length > room) {
                t->undecoded = true;
                break;
            }
            SECURITY_STATUS status = 0;
            HRESULT hr = 0;
            {
                // Writes encrypt with the same security context, possibly on another thread. The
                // lock is taken per record, so the two directions can alternate.
                std::lock_guard<std::mutex> crypt(m_crypt);
                hr = m_binding.Decrypt(data, &n, &t->plain, &status);
            }
            if (hr != S_OK) {
                VESK_LOG(g_logger, 5, vesksdk::ObjectTag(this) << "decode Ssl packet, lErrorCode: " << hr);
                t->error = static_cast<uint32_t>(hr);
                break;
            }
            if (status == SEC_E_OK) continue;
            // The beginning of a record stays in the buffer and is counted in the cipher field;
            // ReadPump then reads on behind it.
            if (status == SEC_E_INCOMPLETE_MESSAGE) break;
            if (status == SEC_I_CONTEXT_EXPIRED) {
                t->closed = true;
                break;
            }
            // SEC_I_RENEGOTIATE: the handshake runs again on r; the plaintext goes.
            t->cipher = n;
            t->plain.clear();
            // Set before the handshake starts, so that its first completion already goes to
            // HandshakeEvent. It is taken back below if the handshake does not start.
            m_renegotiating = true;
            const HRESULT restarted = StartHandshake(r);
            if (Started(restarted)) return false;
            m_renegotiating = false;
            t->error = static_cast<uint32_t>(restarted);
            return true;
        }
        t->cipher = n;
    } catch (...) {
        t->error = static_cast<uint32_t>(E_OUTOFMEMORY);
    }
    return true;
}

// Serves the queued reads with r, the operation used for reading from the lower socket. Waiting
// plaintext goes first, then undecoded records, then an error or ending, and only then is more
// read, so data that came before an ending is still delivered. S_OK means that r was parked with
// the stream still open.
HRESULT CVNetSslHandler::ReadPump(IVeskIoOperation* r) noexcept {
    std::shared_ptr<CTransfer> t = Transfer();
    if (!t) return S_FALSE;  // closed meanwhile: r goes with the frame
    for (int round = 0; round < kPumpRounds; ++round) {
        CInterfacePtr<IVeskIoOperation> p;
        {
            common::CMutexGuard lock(m_lock);
            // The empty queue and the parking of r belong under one lock, because Read decides by
            // the held operation whether it must wake the pump.
            if (m_reads.empty()) {
                t->held = r;
                return t->closed ? S_FALSE : S_OK;
            }
            // The read stays at the front until it is satisfied, so one that needs several records
            // keeps filling over several rounds.
            p = m_reads.front();
        }
        if (t->Available() != 0) {
            IoBufferEntry entry{t->Available(), t->plain.data() + t->used};
            uint32_t count = 1;
            uint32_t written = 0;
            uint32_t minimumLeft = 0;
            const HRESULT full = p->WriteIoBuffers(&entry, &count, &written, &minimumLeft);
            // With 5000 bytes waiting and a read that takes 2000, the offset becomes 2000 and the
            // next read gets the remaining 3000 from there.
            t->used += written;
            if (t->used == t->plain.size()) {
                t->plain.clear();
                t->used = 0;
            }
            // A read is finished when its buffers are full, or when its minimum is reached and it
            // holds at least one byte. Otherwise it stays queued and the pump looks for more data.
            if (full == S_FALSE || (minimumLeft == 0 && Transferred(p.get()) != 0)) {
                {
                    common::CMutexGuard lock(m_lock);
                    // The lock was free in between, and FailAll or Shut may have emptied the
                    // queue; without the comparison another read could be removed.
                    if (!m_reads.empty() && m_reads.front().get() == p.get()) m_reads.pop_front();
                }
                vesksdk::CompleteVeskIoOperation(p.get(), 0, nullptr);
                continue;
            }
        }
        if (t->undecoded && t->error == 0) {
            if (!Decode(r, t.get())) return S_FALSE;  // a renegotiation took r
            // If decoding brought no plaintext and no ending, just part of a record is there, and
            // the pump goes on to read more.
            if (t->Available() != 0 || t->undecoded || t->closed || t->error != 0) continue;
        }
        // The error stays set: reads queued by these completions fail in the next round too, until
        // the queue is empty and r is parked.
        if (t->error != 0) {
            FailReads(t->error);
            continue;
        }
        if (t->closed) {
            FailReads(kPeerClosed);
            continue;
        }
        if (t->ended) {
            FailReads(kDisconnected);
            continue;
        }
        // Reads behind the ciphertext left over, so a record split between two reads comes
        // together in one buffer.
        const HRESULT hr = ReadAfter(r, t->cipher);
        if (Started(hr)) return S_FALSE;
        t->error = static_cast<uint32_t>(hr);
    }
    return S_FALSE;
}

// Encrypts the bytes of w into one block owned by the internal operation, cut into records, and
// makes those records the buffers to send. The size must not be 0, which WritePump sorts out
// beforehand.
HRESULT CVNetSslHandler::Encode(IVeskIoOperation* w, IVeskIoOperation* internal, uint32_t* bytes) noexcept {
    *bytes = 0;
    void* param = nullptr;
    if (const HRESULT hr = w->GetIoParams(2, &param); hr != S_OK || param == nullptr)
        return hr != S_OK ? hr : E_POINTER;
    const auto* area = static_cast<const tag_OSBUFFER_IOAREA*>(param);
    const uint32_t size = area->size;
    const uint32_t header = m_binding.HeaderSize();
    const uint32_t maximum = m_binding.MaxMessage();
    const uint32_t trailer = m_binding.TrailerSize();
    try {
        // The caller's entries, cut to the bytes still requested.
        struct Piece {
            const uint8_t* data;
            uint32_t length;
        };
        std::vector<Piece> pieces;
        uint32_t left = size;
        for (uint32_t i = 0; i < area->count && left != 0; ++i) {
            const IoBufferEntry entry = area->entries[i];  // packed: copied out
            if (entry.length == 0) continue;
            if (entry.pointer == nullptr) return E_INVALIDARG;
            const uint32_t take = std::min(entry.length, left);
            pieces.push_back({static_cast<const uint8_t*>(entry.pointer), take});
            left -= take;
        }
        // Rounds up: 40000 bytes with a maximum of 16384 make 3 records, of 16384, 16384 and 7232
        // bytes.
        const uint32_t records = (size + maximum - 1) / maximum;
        // Each record is written whole into its header buffer; room for what the provider may hold too.
        std::vector<uint32_t> rooms(records);
        uint64_t total = 0;
        for (uint32_t r = 0; r < records; ++r) {
            const uint32_t plain = std::min(maximum, size - r * maximum);
            rooms[r] = header + plain + 2 * trailer;
            total += rooms[r];
        }
        // The sum is kept in 64 bits so that this check sees the true total before it is cut to 32
        // bits for the allocation.
        if (total > UINT32_MAX) return E_INVALIDARG;
        void* block = nullptr;
        if (const HRESULT hr =
                internal->AllocIoBuffer(0, nullptr, 0, 0, static_cast<uint32_t>(total), &block);
            hr != S_OK || block == nullptr) {
            return hr != S_OK ? hr : E_POINTER;
        }
        auto* out = static_cast<uint8_t*>(block);
        std::vector<IoBufferEntry> entries(records);
        std::vector<SecBuffer> buffers;
        size_t piece = 0;
        uint32_t offset = 0;  // into pieces[piece]
        uint32_t sum = 0;
        for (uint32_t r = 0; r < records; ++r) {
            buffers.clear();
            buffers.push_back({rooms[r], SECBUFFER_STREAM_HEADER, out});
            uint32_t want = std::min(maximum, size - r * maximum);
            // Records and the caller's pieces need not line up. With a maximum of 16384 and two
            // pieces of 10000, the first record takes 10000 and 6384 bytes, and the second starts
            // at offset 6384 and takes the last 3616.
            while (want != 0 && piece < pieces.size()) {
                const uint32_t take = std::min(want, pieces[piece].length - offset);
                // The provider reads the caller's bytes where they are and never writes them.
                buffers.push_back({take, SECBUFFER_DATA, const_cast<uint8_t*>(pieces[piece].data + offset)});
                want -= take;
                offset += take;
                if (offset == pieces[piece].length) {
                    ++piece;
                    offset = 0;
                }
            }
            buffers.push_back({0, SECBUFFER_STREAM_TRAILER, nullptr});
            buffers.push_back({0, SECBUFFER_EMPTY, nullptr});
            SecBufferDesc desc{SECBUFFER_VERSION, static_cast<ULONG>(buffers.size()), buffers.data()};
            SECURITY_STATUS st = 0;
            {
                std::lock_guard<std::mutex> crypt(m_crypt);
                st = m_binding.Encrypt(&desc);
            }
            if (st != SEC_E_OK) {
                VESK_LOG(g_logger, 5, vesksdk::ObjectTag(this) << "encode Ssl packet, lErrorCode: " << st);
                return st;
            }
            // After Encrypt the first buffer's size is the true length of the record, which may be
            // less than its room. The output pointer moves on by the whole room, and the entries
            // skip the gap.
            entries[r].length = buffers[0].cbBuffer;
            entries[r].pointer = out;
            sum += buffers[0].cbBuffer;
            out += rooms[r];
        }
        if (const HRESULT hr = internal->SetIoBuffers(entries.data(), records, sum); hr != S_OK) return hr;
        *bytes = sum;
        return S_OK;
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

// Sends queued writes until the lower socket accepts one, whose completion then calls the pump
// again through TransferEvent. Writes that fail or are empty are completed on the spot and the
// loop goes on; the last failure becomes the result.
HRESULT CVNetSslHandler::WritePump() noexcept {
    std::shared_ptr<CTransfer> t = Transfer();
    if (!t) return S_FALSE;
    HRESULT result = S_OK;
    for (;;) {
        CInterfacePtr<IVeskIoOperation> w;
        uint32_t failure = 0;
        {
            common::CMutexGuard lock(m_lock);
            // One write at a time: whoever claims the oldest sends it, its completion claims the next.
            if (m_writes.empty() || t->pumping) return result;
            t->pumping = true;
            // The write is left in the queue while it is being sent, which is how Write sees that
            // the pump is busy.
            w = m_writes.front();
            failure = t->error;
        }
        // Takes the write out, if FailAll or Shut has not done so already, and gives up the claim
        // before completing it, so a write queued by that completion can be claimed.
        const auto finish = [&](uint32_t code) {
            {
                common::CMutexGuard lock(m_lock);
                if (!m_writes.empty() && m_writes.front().get() == w.get()) m_writes.pop_front();
                t->pumping = false;
            }
            vesksdk::CompleteVeskIoOperation(w.get(), code, nullptr);
        };
        if (failure != 0) {
            finish(failure);
            result = static_cast<HRESULT>(failure);
            continue;
        }
        uint32_t size = 0;
        w->GetIoBufferSize(&size, nullptr);
        // Nothing to encrypt: done without a byte on the wire.
        if (size == 0) {
            finish(0);
            continue;
        }
        CInterfacePtr<IVeskIoOperation> internal;
        uint32_t bytes = 0;
        HRESULT hr = NewOperation(&internal);
        if (hr == S_OK) hr = Encode(w.get(), internal.get(), &bytes);
        if (hr != S_OK) {
            VESK_LOG(g_logger, 4, vesksdk::ObjectTag(this) << "prepare Ssl packet, lErrorCode: " << hr);
            // The operation never reached the lower socket, so no completion will bring it back
            // and it is recycled here.
            if (internal) vesksdk::RecycleVeskIoOperation(internal.get(), 0);
            finish(kEncodeFailed);
            result = static_cast<HRESULT>(kEncodeFailed);
            continue;
        }
        {
            // Recorded before the lower write starts, since TransferEvent ignores a write
            // completion whose operation is not the recorded one.
            common::CMutexGuard lock(m_lock);
            t->writing = internal;
        }
        hr = m_lower->Write(internal.get(), 0);
        // The claim is kept until the completion arrives, so no second write can start and the
        // records go out in queue order.
        if (Started(hr)) return hr;
        {
            common::CMutexGuard lock(m_lock);
            t->writing = CInterfacePtr<IVeskIoOperation>();
        }
        finish(static_cast<uint32_t>(hr));
        result = hr;
    }
}

// Handles the completions of the lower socket during the data phase. A read updates the ciphertext
// state and runs the read pump; a write completes the caller's operation and starts the next one.
HRESULT CVNetSslHandler::TransferEvent(IVeskIoOperation* op, uint64_t action) noexcept {
    std::shared_ptr<CTransfer> t = Transfer();
    if (!t) return E_NOTIMPL;
    uint32_t error = 0;
    uint32_t transferred = 0;
    op->GetCompletedResult(&error, &transferred, nullptr);
    if (action == IO_READ) {
        // The transferred count includes the ciphertext left from before. With 300 bytes left, a
        // count of 300 means nothing new and so the end of the stream, while 1500 means 1200 new
        // bytes. S_FALSE without new bytes is therefore an ending and not an error.
        if (error != 0 && !(error == S_FALSE && transferred <= t->cipher)) {
            t->error = error;
            // Writes go too: the connection is gone.
            FailAll(error);
        } else if (transferred <= t->cipher) {
            t->ended = true;  // the lower stream ended: no spin on reads of nothing
        } else {
            t->cipher = transferred;
            t->undecoded = true;
        }
        // Runs after an error or an ending as well: the pump fails the waiting reads and parks the
        // operation for later ones.
        ReadPump(op);
        return S_OK;
    }
    if (action != IO_WRITE) return E_NOTIMPL;
    CInterfacePtr<IVeskIoOperation> w;
    {
        common::CMutexGuard lock(m_lock);
        if (t->writing.get() != op) return E_NOTIMPL;  // the handshake's last flight, or a write given up
        t->writing = CInterfacePtr<IVeskIoOperation>();
        t->pumping = false;
        // Taken out in the same locked step that gives up the claim, so no other pump can claim
        // and send it a second time. The queue may be empty if FailAll came first.
        if (!m_writes.empty()) {
            w = m_writes.front();
            m_writes.pop_front();
        }
    }
    // The write that failed is completed first, then the error is stored so that later writes fail
    // with it, and last the remaining writes and reads are ended.
    if (error != 0) {
        if (w) vesksdk::CompleteVeskIoOperation(w.get(), error, nullptr);
        {
            common::CMutexGuard lock(m_lock);
            t->error = error;
        }
        FailAll(error);
        return E_NOTIMPL;
    }
    if (w) {
        uint32_t size = 0;
        w->GetIoBufferSize(&size, nullptr);
        // Counts the caller's own bytes and not those sent: a write of 1000 bytes reports 1000,
        // though its records were longer on the wire.
        if (size != 0) w->Advance(size);
        vesksdk::CompleteVeskIoOperation(w.get(), 0, nullptr);
    }
    WritePump();
    return E_NOTIMPL;
}

}  // namespace ssl
