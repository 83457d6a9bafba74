/*
 * Lets tests drive code that reads and writes through a device without opening a real one. Read
 * takes the next chunk from the queue, fills the operation's buffer and completes the operation;
 * Write joins the buffer entries into one string and completes likewise. Requested sizes, written
 * bytes and closes are recorded under one mutex, and the getters return copies, so a test can look
 * at them while another thread uses the device. The lock is let go before an operation is
 * completed.
 */
#pragma once

// A device that completes reads from a script and keeps what is written to it, through the operation's owner
// thread as a real device does.

#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "tavrin/codes.h"
#include "tavrin/device_interfaces.h"
#include "tavrin/io_area.h"
#include "tavrin/sdk/com_object.h"
#include "tavrin/sdk/interface_ptr.h"
#include "tavrin/sdk/operation_helpers.h"

namespace corefake {

class FakeDevice final
    : public vesksdk::CComObject<FakeDevice, vesksdk::CMultiThreadModelObject, IVeskIoDevice, IVeskIoObject> {
public:
    struct Chunk {
        std::string bytes;
        uint32_t error = 0;
    };

    // IObjectHolder is not in the class's own interface list, so it needs an entry that reaches it
    // by way of IVeskIoDevice.
    static std::span<const vesksdk::QIEntry> InterfaceTable() noexcept {
        static constexpr vesksdk::QIEntry kTable[] = {
            vesksdk::QIFace<FakeDevice, IVeskIoDevice>(),
            vesksdk::QIFace<FakeDevice, IObjectHolder, IVeskIoDevice>(),
            vesksdk::QIFace<FakeDevice, IVeskIoObject>(),
        };
        return kTable;
    }

    HRESULT Get(uint32_t, uint32_t, REFIID, void** ppv) noexcept override {
        if (ppv != nullptr) *ppv = nullptr;
        return E_NOTIMPL;  // no operation factory: plain operations of the caller's frame
    }
    HRESULT Set(uint32_t, uint32_t, IUnknown*) noexcept override { return E_NOTIMPL; }
    HRESULT IsOpened(IStringSetter*) noexcept override { return S_OK; }
    HRESULT GetBlockSize(uint32_t* size) noexcept override {
        *size = block;
        return S_OK;
    }
    HRESULT GetHandle(uint32_t, uint64_t*) noexcept override { return S_FALSE; }

    // The next scripted chunk, cut to the requested size; without one the read stays pending when `hold` is
    // set, else the stream ends (0 bytes).
    HRESULT Read(IVeskIoOperation* op) noexcept override {
        tag_OSBUFFER_IOAREA* area = Area(op);
        std::string bytes;
        uint32_t error = 0;
        {
            std::lock_guard lock(mutex);
            // Noted before anything is decided, so refused and held reads show up in Requested as
            // well.
            requested.push_back(area->size);
            // Checked before the queue is touched, so a refused read uses up no chunk.
            if (refuse != 0) return static_cast<HRESULT>(refuse);
            if (reads.empty() && hold) {
                // The stored reference keeps the operation alive while it is pending; S_OK tells
                // the caller that the read was accepted.
                held.push_back(op);
                return S_OK;
            }
            if (!reads.empty()) {
                Chunk& next = reads.front();
                error = next.error;
                // Bytes beyond the requested size are dropped with the chunk: of a 10-byte chunk a
                // 4-byte read gets the first four, and the next read starts with the next chunk.
                bytes = next.bytes.substr(0, area->size);
                reads.pop_front();
            }
        }
        // The chunk goes into the first entry alone, which must therefore have room for all of it.
        // At the end of the stream, or for a chunk that carries only an error, no buffer is
        // touched.
        if (!bytes.empty()) std::memcpy(area->entries[0].pointer, bytes.data(), bytes.size());
        op->SetOpParams(MSG_IOCOMPLETE, nullptr, IO_READ);
        // Message and count are set before the completion, because after it the operation may
        // already be in its owner's hands.
        op->SetTransferred(static_cast<uint32_t>(bytes.size()));
        // A scripted error travels inside the completion; the return value only says whether the
        // completion was accepted.
        return vesksdk::CompleteVeskIoOperation(op, error, nullptr) == S_OK ? S_OK : E_UNEXPECTED;
    }
    HRESULT Write(IVeskIoOperation* op, uint64_t) noexcept override {
        tag_OSBUFFER_IOAREA* area = Area(op);
        uint32_t n = 0;
        {
            std::lock_guard lock(mutex);
            for (uint32_t i = 0; i < area->count; ++i) {
                written.append(static_cast<const char*>(area->entries[i].pointer), area->entries[i].length);
                // The sum over the entries becomes the transferred count: entries of 3 and 5 bytes
                // report 8.
                n += area->entries[i].length;
            }
            ++writes;
        }
        op->SetOpParams(MSG_IOCOMPLETE, nullptr, IO_WRITE);
        op->SetTransferred(n);
        // With writeError set the operation completes with that error, yet its bytes are already
        // in the record.
        return vesksdk::CompleteVeskIoOperation(op, writeError, nullptr) == S_OK ? S_OK : E_UNEXPECTED;
    }
    HRESULT Close(uint32_t how) noexcept override {
        std::lock_guard lock(mutex);
        closes.push_back(how);
        return S_OK;
    }
    HRESULT Attach(ITavrinThread*, uint32_t, uint32_t, HANDLE, HANDLE, IVeskIoOperation*) noexcept override {
        return E_NOTIMPL;
    }
    HRESULT Detach(uint32_t) noexcept override { return E_NOTIMPL; }
    HRESULT Clone(IUnknown*, REFIID, void**) noexcept override { return E_NOTIMPL; }

    std::string Written() {
        std::lock_guard lock(mutex);
        return written;
    }
    std::vector<uint32_t> Requested() {
        std::lock_guard lock(mutex);
        return requested;
    }
    size_t Closes() {
        std::lock_guard lock(mutex);
        return closes.size();
    }

    std::mutex mutex;
    uint32_t block = 0;
    bool hold = false;
    uint32_t refuse = 0;  // Read returns it at once and completes nothing
    uint32_t writeError = 0;
    std::deque<Chunk> reads;
    std::vector<CInterfacePtr<IVeskIoOperation>> held;
    std::vector<uint32_t> requested;
    std::vector<uint32_t> closes;
    std::string written;
    int writes = 0;

private:
    static tag_OSBUFFER_IOAREA* Area(IVeskIoOperation* op) noexcept {
        void* area = nullptr;
        op->GetIoParams(2, &area);
        return static_cast<tag_OSBUFFER_IOAREA*>(area);
    }
};

inline CInterfacePtr<FakeDevice> NewDevice(uint32_t block, std::deque<FakeDevice::Chunk> reads,
                                           bool hold = false) {
    CInterfacePtr<FakeDevice> device;
    vesksdk::CreateObject<FakeDevice>(device.put());
    // The fields are filled without the lock, as nobody else has the device yet. The chunks are
    // moved in, so a caller that needs their number has to take it beforehand.
    device->block = block;
    device->reads = std::move(reads);
    device->hold = hold;
    return device;
}

}  // namespace corefake
