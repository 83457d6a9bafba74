// g++ follows inlined Release calls into a speculatively devirtualised deleting destructor and reports a
// delete at a base offset; the objects are heap objects deleted through their virtual destructors.
#pragma GCC diagnostic ignored "-Wfree-nonheap-object"

#include "operation/io_bridge.h"

#include <algorithm>
#include <new>

#include "tavrin/codes.h"
#include "tavrin/io_area.h"
#include "tavrin/results.h"
#include "tavrin/sdk/log_line.h"
#include "tavrin/sdk/out_param.h"

namespace mabrin {
namespace {

constinit vesksdk::CModuleLogger g_twoWay("CVeskIoBridge(deque)");
constinit vesksdk::CModuleLogger g_oneWay("CVeskIoBridge(slink)");

// A reading device that reports no block size is read in chunks as for a 1500-byte block.
constexpr uint32_t kDefaultBlock = 1500;
constexpr uint32_t kLargeBlock = 8196;

bool Failed(HRESULT hr) noexcept { return static_cast<uint32_t>(hr) > 1; }

}  // namespace

CVeskIoBridge::CVeskIoBridge(IVeskIoDevice* source, IUnknown* target, bool duplex)
    : m_duplex(duplex), m_source(source) {
    if (duplex) {
        CInterfaceQIPtr<IVeskIoDevice> device(target);
        m_target.Attach(device.Detach());
    } else {
        CInterfaceQIPtr<IDataTransmit> sink(target);
        m_sink.Attach(sink.Detach());
    }
}

CVeskIoBridge::~CVeskIoBridge() = default;

IVeskIoDevice* CVeskIoBridge::Reader(uint32_t direction) const noexcept {
    return direction == 0 ? m_source.get() : m_target.get();
}

HRESULT CVeskIoBridge::Init(ITavrinThread* thread) noexcept {
    HRESULT hr = thread->CreateTavrin(GetMessageEvents(), 0, m_frame.put());
    for (uint32_t d = 0; hr == S_OK && d < Directions(); ++d) hr = MakeDirection(d);
    if (hr != S_OK) {
        // Nothing was opened: the last Release leaves the devices as the caller gave them.
        m_closed.store(true, std::memory_order_release);
        Detach(m_frame.get());
    }
    return hr;
}

HRESULT CVeskIoBridge::MakeDirection(uint32_t direction) noexcept {
    Direction& dir = m_directions[direction];
    IVeskIoDevice* reader = Reader(direction);
    // Operations of the reading device's own kind when it has a factory of them.
    CInterfacePtr<IVeskIoOperationFactory> factory;
    vesksdk::HolderGetInto(reader, HOLDER_FACTORY, static_cast<uint32_t>(-1), &factory);
    for (CInterfacePtr<IVeskIoOperation>* slot : {&dir.read, &dir.write}) {
        HRESULT hr;
        if (factory) {
            hr = factory->CreateVeskIoOperation(m_frame.get(), OP_TYPE_DEFAULT, 0, vesksdk::IidOf(*slot),
                                                vesksdk::PutVoid(*slot));
        } else {
            hr = m_frame->CreateVeskIoOperation(OP_TYPE_DEFAULT, 0, slot->put());
        }
        if (hr != S_OK) return hr;
        if (!*slot) return E_OUTOFMEMORY;
        (*slot)->SetOpParam1(direction);
    }
    uint32_t block = 0;
    reader->GetBlockSize(&block);
    if (block == 0) block = kDefaultBlock;  // a zero-byte buffer would read nothing and end at once
    dir.size = block < kLargeBlock ? block * 8 : block;
    return S_OK;
}

HRESULT CVeskIoBridge::Get(uint32_t index, uint32_t flags, REFIID riid, void** ppv) noexcept {
    if (ppv == nullptr) return E_INVALIDARG;
    *ppv = nullptr;
    IUnknown* object = nullptr;
    common::CMutexGuard guard(m_lock);
    const Direction& dir = m_directions[m_duplex && flags == 1 ? 1 : 0];
    switch (index) {
        case HOLDER_BRIDGE_SOURCE:
            object = m_source.get();
            break;
        case HOLDER_BRIDGE_TARGET:
            object = m_duplex ? static_cast<IUnknown*>(m_target.get()) : static_cast<IUnknown*>(m_sink.get());
            break;
        case HOLDER_BRIDGE_READ:
            object = dir.read.get();
            break;
        case HOLDER_BRIDGE_WRITE:
            object = dir.write.get();
            break;
        default:
            return E_NOTIMPL;
    }
    if (object == nullptr) return S_FALSE;
    return object->QueryInterface(riid, ppv);
}

HRESULT CVeskIoBridge::Set(uint32_t, uint32_t, IUnknown*) noexcept { return E_NOTIMPL; }

HRESULT CVeskIoBridge::StartRead(uint32_t direction) noexcept {
    Direction& dir = m_directions[direction];
    const uint32_t want =
        m_duplex ? dir.size : static_cast<uint32_t>(std::min<uint64_t>(dir.size, m_allowed));
    const HRESULT hr = dir.read->SetIoBuffer(0, want, 0);
    if (hr != S_OK) return hr;
    return Reader(direction)->Read(dir.read.get());
}

HRESULT CVeskIoBridge::Invoke(uint64_t lparam1, IVeskMessageEvents* events) noexcept {
    if (m_duplex) {
        VESK_LOG(g_twoWay, 3, "Invoke: events=" << vesksdk::Ptr(events));
    } else {
        VESK_LOG(g_oneWay, 3, "Invoke: lparam1=" << lparam1 << ", events=" << vesksdk::Ptr(events));
    }
    common::CMutexGuard guard(m_lock);
    if (m_closed.load(std::memory_order_acquire) || !m_frame) return S_FALSE;
    m_events = events;
    if (!m_duplex) m_allowed = lparam1 == 0 ? UINT64_MAX : lparam1;
    HRESULT result = S_OK;
    for (uint32_t d = 0; d < Directions(); ++d) {
        Direction& dir = m_directions[d];
        HRESULT hr = dir.read->AllocIoBuffer(0, nullptr, 0, 0, dir.size, nullptr);
        if (hr == S_OK) {
            dir.buffer = nullptr;
            hr = dir.read->GetIoBufferObject(0, dir.buffer.put(), nullptr);
        }
        if (hr == S_OK) hr = dir.write->SetIoBufferObject(0, dir.buffer.get());
        if (hr == S_OK) hr = StartRead(d);
        if (!m_duplex) result = hr;
    }
    return result;
}

HRESULT CVeskIoBridge::Close(uint32_t how) noexcept {
    if (m_closed.exchange(true, std::memory_order_acq_rel)) return S_FALSE;
    // No delivery runs after this (from inside one, the recursive lock lets it through).
    Detach(m_frame.get());
    CInterfacePtr<IVeskMessageEvents> events;
    CInterfacePtr<ITavrin> frame;
    Direction directions[2];
    {
        common::CMutexGuard guard(m_lock);
        events = std::move(m_events);
        frame = std::move(m_frame);
        for (uint32_t d = 0; d < 2; ++d) directions[d] = std::move(m_directions[d]);
    }
    // Released outside the lock: their last references may run foreign code.
    for (Direction& dir : directions) dir = Direction{};
    events = nullptr;
    frame = nullptr;
    if (how != 1) m_source->Close(0);
    if (m_duplex && how != 2) m_target->Close(0);
    return S_OK;
}

HRESULT CVeskIoBridge::OnMessage(uint32_t message, uint64_t lparam1, uint64_t lparam2,
                                 IUnknown** object) noexcept {
    if (message != MSG_IOCOMPLETE || object == nullptr) return E_NOTIMPL;
    CInterfaceQIPtr<IVeskIoOperation> operation(*object);
    if (!operation) return E_NOTIMPL;
    // The host may drop its last reference from inside this delivery: the bridge then closes and goes
    // once the delivery is over, not under it.
    const CInterfacePtr<IVeskIoBridge> self(this);
    common::CMutexGuard guard(m_lock);
    if (m_closed.load(std::memory_order_acquire)) return S_OK;
    const uint32_t direction = m_duplex && lparam1 == 1 ? 1 : 0;
    uint32_t error = 0, bytes = 0, fileBytes = 0;
    operation->GetCompletedResult(&error, &bytes, &fileBytes);
    if (error != 0) {
        Fail(direction, error, operation.get());
    } else if (lparam2 != IO_READ) {
        OnWritten(direction, operation.get());
    } else {
        OnRead(direction, bytes, fileBytes, operation.get());
    }
    return S_OK;
}

void CVeskIoBridge::OnRead(uint32_t direction, uint32_t bytes, uint32_t fileBytes,
                           IVeskIoOperation* read) noexcept {
    Direction& dir = m_directions[direction];
    const CInterfacePtr<IVeskIoOperation> write = dir.write;  // the host may close the bridge meanwhile
    write->SetIoBuffer(0, bytes, bytes);
    void* area = nullptr;
    if (write->GetIoParams(2, &area) == S_OK && area != nullptr)
        static_cast<tag_OSBUFFER_IOAREA*>(area)->fileBytes = fileBytes;
    if (!m_duplex) m_allowed -= std::min<uint64_t>(bytes, m_allowed);
    if (m_events) {
        IUnknown* slot = write.get();
        const HRESULT answer = m_events->OnMessage(
            MSG_REQUEST, reinterpret_cast<uintptr_t>(static_cast<IVeskIoBridge*>(this)), bytes, &slot);
        if (m_closed.load(std::memory_order_acquire)) return;
        if (Failed(answer)) {
            dir.closing = true;  // the host refused the chunk: nothing is written
            return;
        }
        if (answer == S_FALSE) dir.closing = true;
    }
    if (bytes == 0 || (!m_duplex && m_allowed == 0)) dir.closing = true;
    if (bytes == 0) {
        Report(0, read);
        return;
    }
    if (m_duplex) {
        // The device stamps the write itself; a refusal is this direction's error.
        const HRESULT hr = (direction == 0 ? m_target : m_source)->Write(write.get(), 0);
        if (Failed(hr)) Fail(direction, static_cast<uint32_t>(hr), write.get());
    } else {
        // A sink that completes the write through its owner gives it this action, so it comes back as a
        // write.
        write->SetOpParams(MSG_IOCOMPLETE, nullptr, IO_WRITE);
        const HRESULT hr = m_sink->Transmit(write.get(), nullptr, 0);
        if (Failed(hr)) Fail(direction, static_cast<uint32_t>(hr), write.get());
    }
}

void CVeskIoBridge::OnWritten(uint32_t direction, IVeskIoOperation* write) noexcept {
    Direction& dir = m_directions[direction];
    if (m_events && dir.buffer) dir.buffer->ClearObjects();
    if (dir.closing) {
        Report(0, write);
        return;
    }
    const HRESULT hr = StartRead(direction);
    if (Failed(hr)) Fail(direction, static_cast<uint32_t>(hr), dir.read.get());
}

void CVeskIoBridge::Fail(uint32_t direction, uint32_t error, IVeskIoOperation* operation) noexcept {
    if (m_failed) return;  // the cancelled side coming back is not a second error
    m_failed = true;
    m_directions[direction].closing = true;
    if (m_frame) {
        if (m_duplex) {
            const Direction& other = m_directions[1 - direction];
            m_frame->CancelVeskIoOperation(other.read.get());
            m_frame->CancelVeskIoOperation(other.write.get());
        } else {
            m_frame->CancelVeskIoOperation(m_directions[0].read.get());
            m_frame->CancelVeskIoOperation(m_directions[0].write.get());
        }
    }
    // One-way: 1 is the sink's "nothing more", not an error.
    Report(!m_duplex && error == 1 ? 0 : error, operation);
}

void CVeskIoBridge::Report(uint32_t error, IVeskIoOperation* operation) noexcept {
    if (!m_events) return;
    IUnknown* slot = operation;
    m_events->OnMessage(MSG_STATE, reinterpret_cast<uintptr_t>(static_cast<IVeskIoBridge*>(this)), error,
                        &slot);
}

HRESULT NewVeskIoBridge(ITavrinThread* thread, IVeskIoDevice* source, IUnknown* target, uint32_t duplex,
                        IVeskIoBridge** ppObject) noexcept {
    if (ppObject == nullptr) return E_INVALIDARG;
    *ppObject = nullptr;
    if (thread == nullptr || source == nullptr || target == nullptr) return E_INVALIDARG;
    if (duplex != 0 ? !CInterfaceQIPtr<IVeskIoDevice>(target) : !CInterfaceQIPtr<IDataTransmit>(target)) {
        return E_INVALIDARG;
    }
    CInterfacePtr<IVeskIoBridge> bridge;
    try {
        const HRESULT hr = vesksdk::CreateObject<CVeskIoBridge>(bridge.put(), source, target, duplex != 0);
        if (hr != S_OK) return hr;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;  // the event adapter
    }
    const HRESULT hr = static_cast<CVeskIoBridge*>(bridge.get())->Init(thread);
    if (hr != S_OK) return hr;
    *ppObject = bridge.Detach();
    return S_OK;
}

}  // namespace mabrin
