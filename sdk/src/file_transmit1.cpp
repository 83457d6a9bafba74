/*
 * Sends a sequence of memory blocks and file ranges to an I/O device through overlapped
 * operations. Transmit takes one job at a time, Start turns its object into the served operation
 * and its buffer area, and a posted MSG_EXECUTE begins the work in OnMessage. Step then starts
 * memory writes or file reads, ReadDone passes finished reads to the device in file order, and
 * WriteDone starts the next Step until End completes the served operation. m_lock guards this
 * state, and m_area belongs to the served operation, so it is used only while m_served is held.
 */
#include "tavrin/sdk/file_transmit1.h"

#include <algorithm>
#include <new>

#include "pal/io_types.h"
#include "tavrin/codes.h"
#include "tavrin/sdk/operation_helpers.h"
#include "tavrin/sdk/string_pair.h"

namespace vesksdk {

namespace {

constexpr uint32_t kSteps = 8;
constexpr uint32_t kFrameCache = 8;

// What an operation of the transmit's frame carries, in the low bits of its lparam1; the transmit's
// generation above them tells a late completion of an earlier transmission from a current one.
constexpr uint64_t kMemoryData = 0;
constexpr uint64_t kFileData = 1;
constexpr uint64_t kOwnServed = 2;
constexpr uint64_t kFileRead = 3;

// Generation 5 with kFileRead gives 5 * 4 + 3 = 23; OnMessage gets both back with 23 >> 2 = 5 and
// 23 & 3 = 3. The kinds must therefore stay within 0 to 3.
uint64_t Mark(uint64_t generation, uint64_t what) noexcept { return (generation << 2) | what; }

tag_OSBUFFER_IOAREA* AreaOf(IVeskIoOperation* operation) noexcept {
    void* area = nullptr;
    if (operation->GetIoParams(2, &area) != S_OK) return nullptr;
    return static_cast<tag_OSBUFFER_IOAREA*>(area);
}

bool Started(HRESULT hr) noexcept { return hr == S_OK || hr == S_FALSE; }

}  // namespace

HRESULT CFileTransmit1::New(InstancesManager* manager, IUnknown* device, uint32_t blockSize,
                            IDataTransmit** ppTransmit) noexcept {
    if (ppTransmit == nullptr) return E_POINTER;
    *ppTransmit = nullptr;
    CInterfaceQIPtr<IVeskIoDevice> io(device);
    if (manager == nullptr || !io) return E_INVALIDARG;
    manager->Verify(MakeStringPair("com.app.lorvit"));
    CInterfacePtr<IVeskFileSystem> files;
    if (manager->GetInstance(MakeStringPair("com.app.lorvit"), IID_IVeskFileSystem,
                             reinterpret_cast<void**>(files.put())) != S_OK ||
        !files) {
        return E_NOTIMPL;
    }
    CInterfacePtr<IVeskFile> file;
    if (const HRESULT hr = files->CreateVeskFile(file.put()); hr != S_OK || !file)
        return hr != S_OK ? hr : E_FAIL;
    CInterfacePtr<ITavrinThread> thread;
    if (io->Get(7, 0, IID_ITavrinThread, reinterpret_cast<void**>(thread.put())) != S_OK || !thread)
        return ERROR_INVALID_HANDLE;
    uint32_t block = blockSize;
    if (block == 0) io->GetBlockSize(&block);
    // Neither the caller nor the device gave a size: 1500 bytes, which makes file reads of 12000.
    // The multiplication by 8 saturates at UINT32_MAX instead of wrapping.
    if (block == 0) block = 1500;
    const uint32_t readSize = block > UINT32_MAX / 8 ? UINT32_MAX : block * 8;
    CInterfacePtr<CFileTransmit1> transmit;
    try {
        transmit =
            CInterfacePtr<CFileTransmit1>(new CFileTransmit1(io.get(), thread.get(), file.get(), readSize));
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    if (const HRESULT hr =
            thread->CreateTavrin(transmit->GetMessageEvents(), kFrameCache, transmit->m_frame.put());
        hr != S_OK) {
        return hr;
    }
    *ppTransmit = transmit.get();
    transmit->AddRef();
    return S_OK;
}

CFileTransmit1::CFileTransmit1(IVeskIoDevice* device, ITavrinThread* thread, IVeskFile* file,
                               uint32_t readSize)
    : m_device(device), m_thread(thread), m_file(file), m_readSize(readSize) {}

CFileTransmit1::~CFileTransmit1() {
    // No callback runs after this; the frame's operations end with its shut-down.
    Detach(m_frame.get());
    if (m_file) m_file->Close(0);
}

// data is not a buffer here but the file handle itself, and offset is where reading in that file
// begins. A second call while a job is being served gets E_ACCESSDENIED.
HRESULT CFileTransmit1::Transmit(IUnknown* object, const void* data, uint64_t offset) noexcept {
    auto* file = const_cast<void*>(data);
    if (file == nullptr || file == INVALID_HANDLE_VALUE) return E_INVALIDARG;
    common::CMutexGuard guard(m_lock);
    if (m_served) return E_ACCESSDENIED;
    if (const HRESULT hr = Start(object, static_cast<HANDLE>(file), offset); hr != S_OK) return hr;
    const HRESULT hr = m_frame->PostMessage(MSG_EXECUTE, 0, 0, nullptr);
    if (hr != S_OK) {
        // Without the message no work would begin, and a served operation left here would make
        // later calls fail with E_ACCESSDENIED.
        m_served = CInterfacePtr<IVeskIoOperation>();
        m_area = nullptr;
    }
    return hr;
}

// Accepts either a string, wrapped in an operation of the frame, or an I/O operation of the caller
// whose buffers list the parts to send. m_served is set last, so a failing step leaves the
// transmit idle. Runs under the lock taken by Transmit.
HRESULT CFileTransmit1::Start(IUnknown* object, HANDLE file, uint64_t offset) noexcept {
    // Completions still under way from the previous job carry the old number and are dropped in
    // OnMessage.
    ++m_generation;
    CInterfacePtr<IVeskIoOperation> served;
    if (CInterfaceQIPtr<IStringSetter> text(object); text) {
        tagSTRING value{};
        if (text->Get(&value) != S_OK || value.length == 0) return E_INVALIDARG;
        if (const HRESULT hr = m_frame->CreateVeskIoOperation(0, 0, served.put()); hr != S_OK) return hr;
        if (value.text != nullptr) {
            if (const HRESULT hr =
                    served->AllocIoBuffer(0, value.text, 0, value.length, value.length, nullptr);
                hr != S_OK)
                return hr;
            if (const HRESULT hr = served->SetIoBuffer(0, value.length, value.length); hr != S_OK) return hr;
        } else {
            // A length without text describes a file range: Step reads an entry with a null
            // pointer from the file.
            const IoBufferEntry entry{value.length, nullptr};
            if (const HRESULT hr = served->SetIoBuffers(&entry, 1, value.length); hr != S_OK) return hr;
        }
        // Lets OnMessage recognise the completion of this operation and leave it alone, since it
        // stands for the whole job and not for a piece of it.
        served->SetOpParam1(Mark(m_generation, kOwnServed));
    } else {
        CInterfaceQIPtr<IVeskIoOperation> caller(object);
        if (!caller) return E_INVALIDARG;
        served = caller.get();
    }
    if (const HRESULT hr = AttachFile(file); hr != S_OK) return hr;
    served->SetOpParams(MSG_IOCOMPLETE, nullptr, IO_WRITE);
    tag_OSBUFFER_IOAREA* area = AreaOf(served.get());
    if (area == nullptr) return E_INVALIDARG;
    m_area = area;
    m_fileOffset = offset;
    m_served = std::move(served);
    return S_OK;
}

// Keeps the file object when the same handle is still attached, as after a successful job; another
// handle replaces it.
HRESULT CFileTransmit1::AttachFile(HANDLE file) noexcept {
    if (m_file->IsOpened(nullptr) == S_OK) {
        uint64_t current = 0;
        if (m_file->GetHandle(0, &current) == S_OK && current == reinterpret_cast<uintptr_t>(file))
            return S_OK;
        m_file->Close(0);
    }
    // Attached as not owned: the caller's handle is never closed here.
    return m_file->Attach(m_thread.get(), 0, 1, file, file, nullptr);
}

HRESULT CFileTransmit1::OnMessage(uint32_t message, uint64_t, uint64_t lparam2, IUnknown** object) noexcept {
    switch (message) {
        case MSG_EXECUTE: {
            common::CMutexGuard guard(m_lock);
            if (!m_served) return S_OK;
            m_area->minimum = 0;
            m_area->fileBytes = 0;
            m_reads.clear();
            m_pendingWrites = 0;
            // Up to 8 operations are put in flight at the start. Step may call End, which clears
            // m_served, hence the test before m_area is used again.
            for (uint32_t i = 0; i < kSteps && m_served; ++i) {
                if (!Step()) break;
            }
            // Nothing to send: no completion would arrive to end the job, so it ends here.
            if (m_served && m_area->count == 0 && m_reads.empty() && m_pendingWrites == 0) End(0);
            return S_OK;
        }
        case MSG_REQUEST:
            if (object == nullptr || !m_frame) return E_NOTIMPL;
            return m_frame->CreateVeskIoOperation(0, 0, reinterpret_cast<IVeskIoOperation**>(object));
        case MSG_IOCOMPLETE: {
            CInterfaceQIPtr<IVeskIoOperation> operation(object != nullptr ? *object : nullptr);
            if (!operation) return E_NOTIMPL;
            uint64_t mark = 0;
            operation->GetOpParams(nullptr, &mark, nullptr);
            uint32_t error = 0;
            uint32_t transferred = 0;
            operation->GetCompletedResult(&error, &transferred, nullptr);
            common::CMutexGuard guard(m_lock);
            // A late completion of an ended transmission, or the operation made for a single block.
            if (!m_served || (mark >> 2) != m_generation || (mark & 3) == kOwnServed) return E_NOTIMPL;
            if (error != 0) {
                End(error);
                return E_NOTIMPL;
            }
            if (lparam2 == IO_READ && (mark & 3) == kFileRead) {
                ReadDone(operation.get());
            } else if (lparam2 == IO_WRITE) {
                WriteDone(operation.get(), transferred, (mark & 3) == kFileData);
            } else {
                return E_NOTIMPL;
            }
            return S_OK;
        }
        default:
            return E_NOTIMPL;
    }
}

CInterfacePtr<IVeskIoOperation> CFileTransmit1::NewOperation() noexcept {
    CInterfacePtr<IVeskIoOperation> operation;
    if (m_frame->Pop(0, operation.put()) != S_OK) operation = CInterfacePtr<IVeskIoOperation>();
    return operation;
}

void CFileTransmit1::Consume() noexcept {
    std::copy(m_area->entries + 1, m_area->entries + m_area->count, m_area->entries);
    --m_area->count;
}

// Starts one operation for the first entry and returns whether it did. False means that nothing is
// left, that a memory block has to wait for reads, or that End was called.
bool CFileTransmit1::Step() noexcept {
    if (!m_served || m_area->count == 0) return false;
    IoBufferEntry& entry = m_area->entries[0];
    CInterfacePtr<IVeskIoOperation> operation;
    if (entry.pointer != nullptr) {
        // A memory block goes out only behind every file byte read before it.
        if (!m_reads.empty()) return false;
        operation = NewOperation();
        // Copied, because Consume moves the next entry into the slot that entry refers to, and the
        // length is needed afterwards.
        const IoBufferEntry block = entry;
        if (!operation || operation->SetIoBuffers(&block, 1, block.length) != S_OK) {
            End(E_OUTOFMEMORY);
            return false;
        }
        Consume();
        m_area->size -= std::min(m_area->size, block.length);
        operation->SetOpParam1(Mark(m_generation, kMemoryData));
        ++m_pendingWrites;
        if (const HRESULT hr = m_device->Write(operation.get(), 0); !Started(hr)) {
            End(static_cast<uint32_t>(hr));
            return false;
        }
        return true;
    }
    // Long file ranges go in pieces: 30000 bytes with a read size of 12000 become 12000, 12000 and
    // 6000, at offsets 0, 12000 and 24000 from the start of the range.
    const uint32_t piece = std::min(m_readSize, entry.length);
    operation = NewOperation();
    void* block = nullptr;
    if (!operation || operation->AllocIoBuffer(0, nullptr, 0, 0, m_readSize, nullptr) != S_OK ||
        operation->SetIoBuffer(0, piece, piece) != S_OK || operation->GetIoParams(0, &block) != S_OK ||
        block == nullptr) {
        End(E_OUTOFMEMORY);
        return false;
    }
    // OVERLAPPED holds the 64-bit offset in two halves: 0x100000010 becomes Offset 0x10 and
    // OffsetHigh 1.
    static_cast<OVERLAPPED*>(block)->Offset = static_cast<DWORD>(m_fileOffset);
    static_cast<OVERLAPPED*>(block)->OffsetHigh = static_cast<DWORD>(m_fileOffset >> 32);
    operation->SetOpParam1(Mark(m_generation, kFileRead));
    entry.length -= piece;
    m_area->size -= std::min(m_area->size, piece);
    m_fileOffset += piece;
    if (entry.length == 0) Consume();
    try {
        // Queued before the read starts, so that ReadDone finds it and the queue keeps file order.
        m_reads.push_back(Read{operation, false});
    } catch (const std::bad_alloc&) {
        End(E_OUTOFMEMORY);
        return false;
    }
    if (const HRESULT hr = m_file->Read(operation.get()); !Started(hr)) {
        End(static_cast<uint32_t>(hr));
        return false;
    }
    return true;
}

// If the second of two reads finishes first it is only marked; when the first one finishes, both
// are written.
void CFileTransmit1::ReadDone(IVeskIoOperation* operation) noexcept {
    for (Read& read : m_reads) {
        if (read.operation.get() == operation) read.done = true;
    }
    // Pieces may finish out of order; they are written in file order.
    while (m_served && !m_reads.empty() && m_reads.front().done) {
        CInterfacePtr<IVeskIoOperation> piece = std::move(m_reads.front().operation);
        m_reads.pop_front();
        WriteOut(piece.get());
    }
}

// Turns the finished read into a write of the same operation and buffer, cut to the bytes that
// were read. Zero bytes mean the file ended before the range did, which ends the job with
// ERROR_HANDLE_EOF.
void CFileTransmit1::WriteOut(IVeskIoOperation* operation) noexcept {
    uint32_t bytes = 0;
    operation->GetCompletedResult(nullptr, &bytes, nullptr);
    if (bytes == 0 || operation->SetIoBuffer(0, bytes, bytes) != S_OK) {
        End(bytes == 0 ? ERROR_HANDLE_EOF : static_cast<uint32_t>(E_OUTOFMEMORY));
        return;
    }
    operation->SetOpParam1(Mark(m_generation, kFileData));
    ++m_pendingWrites;
    if (const HRESULT hr = m_device->Write(operation, 0); !Started(hr)) End(static_cast<uint32_t>(hr));
}

// A finished write makes room for at most one new Step, so no more than 8 pieces of a job are
// under way at once.
void CFileTransmit1::WriteDone(IVeskIoOperation* operation, uint32_t bytes, bool fileData) noexcept {
    m_area->transferred += bytes;
    if (fileData) m_area->fileBytes += bytes;
    if (m_pendingWrites > 0) --m_pendingWrites;
    m_frame->Add(operation, 1);
    if (m_area->count > 0) {
        Step();
    } else if (m_reads.empty() && m_pendingWrites == 0) {
        End(0);
    }
}

// Ends the job once: m_served is moved out first, so a further call finds nothing and returns. An
// error also cancels the frame's operations and closes the file, while success leaves the file
// attached for reuse. The served operation is completed last, when the transmit is already idle.
void CFileTransmit1::End(uint32_t error) noexcept {
    CInterfacePtr<IVeskIoOperation> served = std::move(m_served);
    m_area = nullptr;
    m_reads.clear();
    m_pendingWrites = 0;
    if (!served) return;
    if (error != 0) {
        m_frame->Cancel(0);
        m_file->Close(0);
    }
    CompleteVeskIoOperation(served.get(), error, nullptr);
}

}  // namespace vesksdk
