/*
 * The frame makes an operation, and the operation makes zeroed 64-byte buffers on demand, one per
 * record number. Code under test reaches a buffer through Get and IBuffer, while the test reaches
 * the same bytes through Record, so either side can fill what the other reads. The frame's last
 * and the operation's publicObject are borrowed pointers that keep nothing alive. The record map
 * has no lock, so a test must not let two threads ask for records at once.
 */
#pragma once

// A stand-in core operation and frame: only what a network operation asks of its core operation (the
// address records and the public object). Made for tests that run before the core's frames hand out
// operations of their own.

#include <cstring>
#include <map>
#include <memory>

#include "tavrin/sdk/com_object.h"
#include "tavrin/sdk/com_object_chain.h"
#include "tavrin/sdk/interface_ptr.h"
#include "tavrin/sdk/interface_stubs.h"
#include "tavrin/wire_values.h"

namespace tavrin_test {

class CRecordBuffer final
    : public vesksdk::CComObject<CRecordBuffer, vesksdk::CMultiThreadModelObject, IBuffer> {
public:
    // The array has no initializer, so without this a fresh record would hold indeterminate bytes.
    CRecordBuffer() { std::memset(m_data, 0, sizeof(m_data)); }
    HRESULT GetHandle(void**, uint64_t*) noexcept override { return E_NOTIMPL; }
    HRESULT Attach(void*, uint32_t) noexcept override { return E_NOTIMPL; }
    HRESULT Write(const void*, uint32_t, uint32_t, uint32_t) noexcept override { return E_NOTIMPL; }
    HRESULT GetData(void** data, uint32_t* length) noexcept override {
        *data = m_data;
        // The length is the whole capacity, 64, however little was written. A caller may pass null
        // for it, but not for data.
        if (length != nullptr) *length = sizeof(m_data);
        return S_OK;
    }
    HRESULT GetOffset(uint32_t*) noexcept override { return E_NOTIMPL; }
    HRESULT SetOffset(uint32_t) noexcept override { return E_NOTIMPL; }
    HRESULT AddOffset(int32_t) noexcept override { return E_NOTIMPL; }
    HRESULT GetObject(uint32_t, void**) noexcept override { return E_NOTIMPL; }
    HRESULT SetObject(uint32_t, IUnknown*) noexcept override { return E_NOTIMPL; }
    HRESULT ClearObjects() noexcept override { return E_NOTIMPL; }

    uint8_t* Bytes() noexcept { return m_data; }

private:
    // Aligned so that fields of up to 8 bytes can be read in place; a plain byte array promises
    // only 1.
    alignas(8) uint8_t m_data[64];
};

class CFakeOperation final : public vesksdk::CComObjectChain<CFakeOperation, vesksdk::CMultiThreadModelObject,
                                                             vesksdk::CVeskIoOperationStub<>> {
public:
    HRESULT Get(uint32_t index, uint32_t flags, REFIID riid, void** ppv) noexcept override {
        if (index != HOLDER_OP_ADDRESS) return E_NOTIMPL;
        // Here flags is the record number. Indexing inserts an empty entry for a new number and
        // the next line fills it: asking for 0, 2 and 0 again makes two buffers.
        auto& slot = m_records[flags];
        if (!slot) slot = Make();
        return slot->QueryInterface(riid, ppv);
    }
    // The public object is kept without a reference: the wrapper holds this operation.
    HRESULT Set(uint32_t index, uint32_t, IUnknown* object) noexcept override {
        if (index != HOLDER_OP_OBJECT) return E_NOTIMPL;
        publicObject = object;
        return S_OK;
    }
    HRESULT IsPending() noexcept override { return S_OK; }

    // Record number n (0 the address buffer), made when missing.
    uint8_t* Record(uint32_t n) {
        auto& slot = m_records[n];
        if (!slot) slot = Make();
        return slot->Bytes();
    }
    // Counts numbers first asked for through Record as well as Get, so a test that peeks at a new
    // one raises the count.
    size_t RecordCount() const { return m_records.size(); }

    IUnknown* publicObject = nullptr;
    // The flags the frame was given when it made this operation, not those passed to Get.
    uint32_t lastFlags = 0;

private:
    static CInterfacePtr<CRecordBuffer> Make() {
        IBuffer* face = nullptr;
        vesksdk::CreateObject<CRecordBuffer>(&face);
        // The pointer takes over the reference CreateObject made, hence false; one more would keep
        // the buffer alive for good.
        return CInterfacePtr<CRecordBuffer>(static_cast<CRecordBuffer*>(face), false);
    }
    std::map<uint32_t, CInterfacePtr<CRecordBuffer>> m_records;
};

// A frame that hands out fake operations; only CreateVeskIoOperation answers.
class CFakeFrame final : public vesksdk::CComObject<CFakeFrame, vesksdk::CMultiThreadModelObject, ITavrin> {
public:
    HRESULT Get(uint32_t, uint32_t, REFIID, void**) noexcept override { return E_NOTIMPL; }
    HRESULT Set(uint32_t, uint32_t, IUnknown*) noexcept override { return E_NOTIMPL; }
    HRESULT SendMessage(uint32_t, uint64_t, uint64_t, IUnknown*) noexcept override { return E_NOTIMPL; }
    HRESULT PostMessage(uint32_t, uint64_t, uint64_t, IUnknown*) noexcept override { return E_NOTIMPL; }
    HRESULT CreateTimer(uint64_t, uint64_t, uint32_t, uint32_t) noexcept override { return E_NOTIMPL; }
    HRESULT DeleteTimer(uint64_t) noexcept override { return E_NOTIMPL; }
    HRESULT CreateVeskIoOperation(uint32_t, uint32_t flags, IVeskIoOperation** pp) noexcept override {
        IVeskIoOperation* face = nullptr;
        const HRESULT hr = vesksdk::CreateObject<CFakeOperation>(&face);
        if (hr != S_OK) return hr;
        // The only reference goes to the caller through pp, so last is usable only until the
        // operation is released.
        last = static_cast<CFakeOperation*>(face);
        last->lastFlags = flags;
        *pp = face;
        return S_OK;
    }
    HRESULT CancelVeskIoOperation(IVeskIoOperation*) noexcept override { return E_NOTIMPL; }
    HRESULT Cancel(uint32_t) noexcept override { return E_NOTIMPL; }
    HRESULT Add(IVeskIoOperation*, uint32_t) noexcept override { return E_NOTIMPL; }
    HRESULT Pop(uint32_t, IVeskIoOperation**) noexcept override { return E_NOTIMPL; }
    HRESULT Shutdown() noexcept override { return E_NOTIMPL; }

    CFakeOperation* last = nullptr;  // the latest operation made (owned by its wrapper)
};

}  // namespace tavrin_test
