/*
 * Drives one I/O operation at a time, or a source and a destination pair, through the operation's
 * interface with no frame thread behind it. An operation and its own record hold references to
 * each other, so each test must break that cycle: the Op wrapper does it at scope end, and tests
 * that create the operation directly call CloseOperation themselves. Data is set up as buffer
 * entries in an I/O area, then consumed by Advance or WriteTo, and the tests read the area's
 * counters and the returned codes to see what moved. S_FALSE often marks an empty slot or finished
 * work here, not an error.
 */
#include "operation/vesk_io_operation.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "memory/memory_buffer.h"
#include "op_test_support.h"
#include "operation/io_area.h"
#include "operation/overlapped_record.h"
#include "tavrin/codes.h"
#include "tavrin/device_interfaces.h"

namespace {

using mabrin::COverlappedex;

void* PointerOf(const IoBufferEntry& entry) { return entry.pointer; }
uint32_t LengthOf(const IoBufferEntry& entry) { return entry.length; }

// Accepts messages without acting on them. The tests also use it as a plain reference-counted
// object whose count shows who still holds it.
class CSink final : public vesksdk::CComObject<CSink, vesksdk::CMultiThreadModelObject, IVeskMessageEvents> {
public:
    HRESULT OnMessage(uint32_t, uint64_t, uint64_t, IUnknown**) noexcept override { return S_OK; }
};

// An operation without a frame thread: the data slots need none.
CInterfacePtr<IVeskIoOperation> NewOperation(IVeskMessageEvents* sink = nullptr, uint32_t flags = 0) {
    CInterfacePtr<IVeskIoOperation> op;
    EXPECT_EQ(mabrin::NewVeskIoOperation(nullptr, sink, flags, nullptr, op.put()), S_OK);
    return op;
}

// Closes the own record so the operation and its record let go of each other.
void CloseOperation(IVeskIoOperation* op) {
    // The record pointer is used without a reference of its own, so the caller must keep the
    // operation alive across both calls.
    COverlappedex* record = mabrin::RecordOfOperation(op);
    record->Close();
    record->ReleaseContents();
}

// The destructor body runs before the member pointer is released, so the operation is still alive
// while its record is closed. Copying is deleted because a second copy would close the same record
// again.
struct Op {
    Op() : op(NewOperation()) {}
    ~Op() { CloseOperation(op.get()); }
    Op(const Op&) = delete;
    Op& operator=(const Op&) = delete;
    IVeskIoOperation* operator->() const { return op.get(); }
    // The returned area is borrowed and belongs to the operation. Fetch it again after a WriteTo,
    // which can hand the area over to the destination.
    tag_OSBUFFER_IOAREA* Area() const {
        void* area = nullptr;
        EXPECT_EQ(op->GetIoParams(2, &area), S_OK);
        return static_cast<tag_OSBUFFER_IOAREA*>(area);
    }
    CInterfacePtr<IVeskIoOperation> op;
};

TEST(VeskIoOperation, OperationAndRecordHoldEachOtherUntilClosed) {
    op_test::CScopedManager scope;
    CInterfacePtr<CSink> sink;
    ASSERT_EQ(vesksdk::CreateObject<CSink>(sink.put()), S_OK);
    // A raw pointer is used so that the test controls each reference and can check the value of
    // the final Release.
    IVeskIoOperation* raw = nullptr;
    ASSERT_EQ(mabrin::NewVeskIoOperation(nullptr, sink.get(), 0, nullptr, &raw), S_OK);
    IObjectHolder* holder = nullptr;
    ASSERT_EQ(raw->QueryInterface(IID_IObjectHolder, reinterpret_cast<void**>(&holder)), S_OK);
    // Balances the reference that QueryInterface added, which keeps the count below exact.
    holder->Release();
    // Release returns the count that remains, so this extra AddRef lets the next line read the
    // count without changing it.
    raw->AddRef();
    EXPECT_EQ(raw->Release(), 2u);  // ours and the record's
    EXPECT_EQ(raw->GetOwnerThread(nullptr), S_OK);
    CloseOperation(raw);
    // The test's own reference keeps the object callable after the close, but its owner query and
    // its completed-object slot now answer S_FALSE.
    EXPECT_EQ(raw->GetOwnerThread(nullptr), S_FALSE);
    EXPECT_EQ(raw->SetCompletedObject(sink.get()), S_FALSE);
    EXPECT_EQ(raw->Release(), 0u);
    EXPECT_EQ(sink->AddRef(), 2u);  // the record let the sink go
    sink->Release();
}

TEST(VeskIoOperation, BufferSlotsStayInsideTheirBlocks) {
    // Locals are destroyed in reverse order, so the manager declared first outlives the operation
    // and the block taken from its pool.
    op_test::CScopedManager scope;
    Op op;
    void* data = nullptr;
    ASSERT_EQ(op->AllocIoBuffer(0, "0123456789", 0, 10, 10, &data), S_OK);
    EXPECT_EQ(scope.manager->pool->requests.load(), 1);  // the process pool serves the block
    // Offset 4 with length 0 selects the rest of the block: 10 - 4 = 6 bytes starting at data + 4.
    // The 4 skipped bytes are counted as transferred.
    ASSERT_EQ(op->SetIoBuffer(4, 0, 0), S_OK);
    tag_OSBUFFER_IOAREA* area = op.Area();
    EXPECT_EQ(area->count, 1u);
    EXPECT_EQ(area->transferred, 4u);
    EXPECT_EQ(LengthOf(area->entries[0]), 6u);
    EXPECT_EQ(PointerOf(area->entries[0]), static_cast<char*>(data) + 4);

    // A receive of 1500 bytes into the cached 100-byte block grows it first and keeps its bytes.
    ASSERT_EQ(op->AllocIoBuffer(0, "head", 0, 4, 100, &data), S_OK);
    ASSERT_EQ(op->SetIoBuffer(0, 1500, 0), S_OK);
    IBuffer* buffer = nullptr;
    uint32_t length = 0;
    // Growing can move the block, so the data pointer is fetched again instead of reusing the one
    // from the allocation.
    ASSERT_EQ(op->GetIoBufferObject(0, &buffer, &data), S_OK);
    ASSERT_EQ(buffer->GetData(nullptr, &length), S_OK);
    buffer->Release();
    EXPECT_EQ(length, 1500u);
    EXPECT_EQ(std::string(static_cast<char*>(data), 4), "head");
    // Writes through the whole entry, as a receive would; the entry must therefore point into the
    // grown block and not the old one.
    std::memset(PointerOf(area->entries[0]), 'r', LengthOf(area->entries[0]));
    // Advancing by the full 1500 bytes leaves nothing to transfer, which S_FALSE reports.
    EXPECT_EQ(op->Advance(1500), S_FALSE);
    uint32_t errcode = 9, transferred = 0, end = 9;
    EXPECT_EQ(op->GetCompletedResult(&errcode, &transferred, &end), S_FALSE);
    EXPECT_EQ(errcode, 0u);
    EXPECT_EQ(transferred, 1500u);
    EXPECT_EQ(op->AllocIoBuffer(0, nullptr, 0, 0, 0, nullptr), E_INVALIDARG);
    EXPECT_EQ(op->Advance(0), E_INVALIDARG);
}

TEST(VeskIoOperation, SetAndAddBuffersThroughTheInterface) {
    Op op;
    char bytes[32];
    const IoBufferEntry entries[] = {{10, bytes}, {6, bytes + 10}};
    // The requested minimum of 99 is cut to the total size of the entries, 10 + 6 = 16.
    ASSERT_EQ(op->SetIoBuffers(entries, 2, 99), S_OK);
    uint32_t size = 0, minimum = 0;
    op->GetIoBufferSize(&size, &minimum);
    EXPECT_EQ(size, 16u);
    EXPECT_EQ(minimum, 16u);
    // Adding appends to what is there: the size becomes 16 + 16 = 32 and the minimum 16 + 5 = 21.
    ASSERT_EQ(op->AddIoBuffers(entries, 2, 5), S_OK);
    op->GetIoBufferSize(&size, &minimum);
    EXPECT_EQ(size, 32u);
    EXPECT_EQ(minimum, 21u);
    EXPECT_EQ(op.Area()->capacity, 4u);
    EXPECT_EQ(op->SetIoBuffers(nullptr, 1, 0), E_INVALIDARG);
    EXPECT_EQ(op->AddIoBuffers(entries, 0, 0), E_INVALIDARG);
    void* area = nullptr;
    // A reset to one entry reuses the same area and keeps its larger capacity of 4; just the count
    // drops to 0.
    ASSERT_EQ(op->ResetIoBuffers(1, &area), S_OK);
    EXPECT_EQ(area, op.Area());
    EXPECT_EQ(op.Area()->capacity, 4u);
    EXPECT_EQ(op.Area()->count, 0u);
    ASSERT_EQ(op->SetTransferred(77), S_OK);
    EXPECT_EQ(op.Area()->transferred, 77u);
}

TEST(VeskIoOperation, WriteToAnOperationWithEntries) {
    op_test::CScopedManager scope;
    // Flag 1 drops what the source has left after the copy, and flag 2 hands the source's address
    // buffer to the destination. With 0 the source keeps its remainder and its address.
    for (uint32_t flags : {0u, 1u, 2u}) {
        SCOPED_TRACE(flags);
        Op src, dst;
        char text[] = "abcdefghij";
        const IoBufferEntry from[] = {{4, text}, {6, text + 4}};
        ASSERT_EQ(src->SetIoBuffers(from, 2, 0), S_OK);
        char into[6] = {};
        const IoBufferEntry to[] = {{6, into}};
        ASSERT_EQ(dst->SetIoBuffers(to, 1, 6), S_OK);
        IBuffer* address = nullptr;
        ASSERT_EQ(src->Get(HOLDER_OP_ADDRESS, 0, IID_IBuffer, reinterpret_cast<void**>(&address)), S_OK);
        uint32_t written = 0, dstMinimum = 9, remaining = 0;
        // The 10 source bytes meet room for 6: all 4 of the first entry and 2 of the second are
        // copied. That leaves one entry with 4 bytes, unless flag 1 empties the source.
        EXPECT_EQ(src->WriteTo(flags, dst.op.get(), &written, &dstMinimum, &remaining), S_FALSE);
        EXPECT_EQ(written, 6u);
        EXPECT_EQ(std::string(into, 6), "abcdef");
        EXPECT_EQ(dstMinimum, 0u);
        EXPECT_EQ(remaining, flags & 1 ? 0u : 4u);
        EXPECT_EQ(src.Area()->count, flags & 1 ? 0u : 1u);
        IBuffer* moved = nullptr;
        ASSERT_EQ(dst->Get(HOLDER_OP_ADDRESS, 0, IID_IBuffer, reinterpret_cast<void**>(&moved)), S_OK);
        // The reference still held in address keeps the first buffer alive, so a different buffer
        // cannot turn up at the same address and make this comparison pass by chance.
        EXPECT_EQ(moved == address, (flags & 2) != 0);
        moved->Release();
        address->Release();
    }
}

TEST(VeskIoOperation, WriteToAFreshOperationMovesTheWholeArea) {
    Op src, dst;
    void* data = nullptr;
    ASSERT_EQ(src->AllocIoBuffer(0, "payload", 0, 7, 7, &data), S_OK);
    ASSERT_EQ(src->SetIoBuffer(0, 0, 0), S_OK);
    tag_OSBUFFER_IOAREA* before = src.Area();
    uint32_t written = 0, dstMinimum = 9, remaining = 9;
    // The destination has no entries to copy into, so the source's area changes owner instead, and
    // the 7 bytes count as transferred at once.
    EXPECT_EQ(src->WriteTo(0, dst.op.get(), &written, &dstMinimum, &remaining), S_FALSE);
    EXPECT_EQ(written, 7u);
    EXPECT_EQ(dstMinimum, 0u);
    EXPECT_EQ(remaining, 0u);
    EXPECT_EQ(dst.Area(), before);  // the same area, now the destination's
    EXPECT_EQ(before->transferred, 7u);
    EXPECT_EQ(before->size, 0u);
    void* got = nullptr;
    ASSERT_EQ(dst->GetIoBufferObject(0, nullptr, &got), S_OK);
    EXPECT_EQ(std::string(static_cast<char*>(got), 7), "payload");
    // Having given its area away, the source answers with another one.
    EXPECT_NE(src.Area(), before);
}

TEST(VeskIoOperation, WriteToFromAnEmptySourceLogsAndMovesNothing) {
    op_test::CScopedManager scope;
    Op src, dst;
    // The nonzero start values show that WriteTo writes all three results even when nothing moves.
    uint32_t written = 9, dstMinimum = 9, remaining = 9;
    EXPECT_EQ(src->WriteTo(0, dst.op.get(), &written, &dstMinimum, &remaining), S_FALSE);
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(dstMinimum, 0u);
    EXPECT_EQ(remaining, 0u);
    EXPECT_TRUE(scope.manager->lines.Has(4, "Write 0 bytes to IVeskIoOperation: "));
    EXPECT_EQ(src->WriteTo(0, nullptr, nullptr, nullptr, nullptr), E_INVALIDARG);
}

TEST(VeskIoOperation, IoParamsTable) {
    op_test::CScopedManager scope;
    Op op;
    void* block = nullptr;
    ASSERT_EQ(op->GetIoParams(0, &block), S_OK);
    // Slot 0 is the OVERLAPPED inside the operation's own record, so converting it back must give
    // that same record.
    EXPECT_EQ(mabrin::COverlappedex::FromOverlapped(static_cast<OVERLAPPED*>(block)),
              mabrin::RecordOfOperation(op.op.get()));
    void* address = nullptr;
    ASSERT_EQ(op->GetIoParams(1, &address), S_OK);
    EXPECT_EQ(std::string(static_cast<char*>(address), 64), std::string(64, '\0'));
    const uint32_t index = 3;  // names attachment key 2, which is missing
    // The pointer from slot 1 leads to the operation's live address block, so this write changes
    // what the next call returns. The index at offset 60 is one-based: 3 leads to key 2, while the
    // initial 0 stays with the block itself.
    std::memcpy(static_cast<char*>(address) + 60, &index, sizeof index);
    void* peer = nullptr;
    EXPECT_EQ(op->GetIoParams(1, &peer), S_FALSE);
    EXPECT_TRUE(scope.manager->lines.Has(5, "get address[2]"));
    IBuffer* attached = nullptr;
    ASSERT_EQ(op->Get(HOLDER_OP_ADDRESS, 3, IID_IBuffer, reinterpret_cast<void**>(&attached)),
              S_OK);  // made on demand
    void* attachedData = nullptr;
    attached->GetData(&attachedData, nullptr);
    attached->Release();
    ASSERT_EQ(op->GetIoParams(1, &peer), S_OK);
    // The operation keeps the attached buffer, so its data pointer still matches after the test
    // released its own reference.
    EXPECT_EQ(peer, attachedData);
    void* area = nullptr;
    EXPECT_EQ(op->GetIoParams(2, &area), S_OK);
    EXPECT_NE(area, nullptr);
    EXPECT_EQ(op->GetIoParams(3, &area), E_NOTIMPL);
    EXPECT_EQ(op->GetIoParams(0, nullptr), E_INVALIDARG);
}

// Stands in for a device where its interface and identity are what count; its read, write and
// attach calls answer E_NOTIMPL.
class CDevice final : public vesksdk::CComObject<CDevice, vesksdk::CMultiThreadModelObject, IVeskIoDevice> {
public:
    HRESULT Get(uint32_t, uint32_t, REFIID, void**) noexcept override { return E_NOTIMPL; }
    HRESULT Set(uint32_t, uint32_t, IUnknown*) noexcept override { return E_NOTIMPL; }
    HRESULT IsOpened(IStringSetter*) noexcept override { return S_OK; }
    HRESULT GetBlockSize(uint32_t*) noexcept override { return S_OK; }
    HRESULT GetHandle(uint32_t, uint64_t*) noexcept override { return S_FALSE; }
    HRESULT Read(IVeskIoOperation*) noexcept override { return E_NOTIMPL; }
    HRESULT Write(IVeskIoOperation*, uint64_t) noexcept override { return E_NOTIMPL; }
    HRESULT Close(uint32_t) noexcept override { return S_OK; }
    HRESULT Attach(ITavrinThread*, uint32_t, uint32_t, HANDLE, HANDLE, IVeskIoOperation*) noexcept override {
        return E_NOTIMPL;
    }
    HRESULT Detach(uint32_t) noexcept override { return S_OK; }
    HRESULT Clone(IUnknown*, REFIID, void**) noexcept override { return E_NOTIMPL; }
};

TEST(VeskIoOperation, ObjectHolderTable) {
    CInterfacePtr<CSink> sink;
    ASSERT_EQ(vesksdk::CreateObject<CSink>(sink.put()), S_OK);
    CInterfacePtr<IVeskIoOperation> op = NewOperation(sink.get());
    IUnknown* got = nullptr;
    EXPECT_EQ(op->Get(HOLDER_OP_LINKED, 0, IID_IUnknown, nullptr), E_INVALIDARG);
    EXPECT_EQ(op->Get(HOLDER_OP_LINKED, 0, IID_IUnknown, reinterpret_cast<void**>(&got)),
              S_FALSE);  // nothing upstream
    EXPECT_EQ(op->Get(HOLDER_OP_DEVICE, 0, IID_IUnknown, reinterpret_cast<void**>(&got)),
              S_FALSE);  // no device
    EXPECT_EQ(op->Get(HOLDER_OP_FRAME, 0, IID_IUnknown, reinterpret_cast<void**>(&got)),
              S_FALSE);  // no frame
    EXPECT_EQ(op->Get(9, 0, IID_IUnknown, reinterpret_cast<void**>(&got)), E_NOTIMPL);
    IVeskMessageEvents* events = nullptr;
    ASSERT_EQ(op->Get(HOLDER_OP_SINK, 0, IID_IVeskMessageEvents, reinterpret_cast<void**>(&events)), S_OK);
    EXPECT_EQ(events, sink.get());
    events->Release();

    CInterfacePtr<CDevice> device, other;
    ASSERT_EQ(vesksdk::CreateObject<CDevice>(device.put()), S_OK);
    ASSERT_EQ(vesksdk::CreateObject<CDevice>(other.put()), S_OK);
    EXPECT_EQ(op->Set(HOLDER_OP_DEVICE, 0, sink.get()), E_INVALIDARG);  // not a device
    EXPECT_EQ(op->Set(HOLDER_OP_DEVICE, 0, static_cast<IVeskIoDevice*>(device.get())), S_OK);
    EXPECT_EQ(op->Set(HOLDER_OP_DEVICE, 0, static_cast<IVeskIoDevice*>(other.get())),
              S_FALSE);  // one is held
    EXPECT_EQ(op->Set(HOLDER_OP_DEVICE, 1, static_cast<IVeskIoDevice*>(other.get())),
              S_OK);  // flags replace it
    IVeskIoDevice* taken = nullptr;
    // Getting the device moves it out of the slot, unlike the sink, so the same call just below
    // finds the slot empty.
    ASSERT_EQ(op->Get(HOLDER_OP_DEVICE, 0, IID_IVeskIoDevice, reinterpret_cast<void**>(&taken)), S_OK);
    EXPECT_EQ(taken, static_cast<IVeskIoDevice*>(other.get()));
    taken->Release();
    EXPECT_EQ(op->Get(HOLDER_OP_DEVICE, 0, IID_IVeskIoDevice, reinterpret_cast<void**>(&taken)),
              S_FALSE);  // taken out
    EXPECT_EQ(op->Set(7, 0, nullptr), E_NOTIMPL);
    // This operation is not wrapped in Op, so its cycle with the record has to be broken by hand.
    CloseOperation(op.get());
}

TEST(VeskIoOperation, CompletedObjectAndResult) {
    Op op;
    CInterfacePtr<CSink> object;
    ASSERT_EQ(vesksdk::CreateObject<CSink>(object.put()), S_OK);
    // Sets an error first, so the 0 read below shows that storing an object clears it.
    op->SetCompletedResult(5);
    ASSERT_EQ(op->SetCompletedObject(object.get()), S_OK);
    uint32_t errcode = 9;
    op->GetCompletedResult(&errcode, nullptr, nullptr);
    EXPECT_EQ(errcode, 0u);  // an object means success
    IUnknown* got = nullptr;
    EXPECT_EQ(op->GetCompletedObject(0, IID_IUnknown, nullptr), E_INVALIDARG);
    ASSERT_EQ(op->GetCompletedObject(0, IID_IUnknown, reinterpret_cast<void**>(&got)), S_OK);
    got->Release();
    ASSERT_EQ(op->SetCompletedResult(10054), S_OK);  // a failure lets the object go
    EXPECT_EQ(op->GetCompletedObject(0, IID_IUnknown, reinterpret_cast<void**>(&got)), S_FALSE);
    ASSERT_EQ(op->SetCompletedObject(object.get()), S_OK);
    // Flag 1 takes the object out, so a second call finds nothing; flag 0 above left it in place.
    ASSERT_EQ(op->GetCompletedObject(1, IID_IUnknown, reinterpret_cast<void**>(&got)), S_OK);
    got->Release();
    EXPECT_EQ(op->GetCompletedObject(1, IID_IUnknown, reinterpret_cast<void**>(&got)), S_FALSE);
    // The count of 2 is the test's own reference plus this AddRef, so the operation holds none.
    EXPECT_EQ(object->AddRef(), 2u);
    object->Release();
    uint32_t message = 0;
    uint64_t lparam1 = 0, lparam2 = 0;
    const uint64_t value = 42;
    op->SetOpParams(8, &value, 1);
    // A zero message and a null pointer leave the stored 8 and 42 alone, while the last parameter
    // is overwritten, from 1 to 2.
    op->SetOpParams(0, nullptr, 2);
    op->GetOpParams(&message, &lparam1, &lparam2);
    EXPECT_EQ(message, 8u);
    EXPECT_EQ(lparam1, 42u);
    EXPECT_EQ(lparam2, 2u);
}

}  // namespace
