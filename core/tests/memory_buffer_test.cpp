/*
 * Exercises a growable byte block with a movable base, a tag and a table of attached objects. A
 * table of small cases runs each on a fresh buffer, and further tests follow reference counts and
 * ownership of the block. A fake pool logs the messages the buffer sends it: a request when a
 * block is needed, and a return under the buffer's tag when the block is replaced or the buffer
 * dies. If the pool gives no block or will not take one back, the buffer falls back to the C heap.
 */
#include "memory/memory_buffer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "tavrin/codes.h"

namespace {

// With a null pool the buffer has nobody to ask for blocks, which keeps the plain cases
// independent of pool behaviour.
CInterfacePtr<IBuffer> NewBuffer(IMemoryPool* pool = nullptr) {
    CInterfacePtr<IBuffer> buffer;
    EXPECT_EQ(mabrin::NewMemoryBuffer(pool, buffer.put()), S_OK);
    return buffer;
}

// data points at the base and not at the start of the block, and length counts from there to the
// end. Nothing is owned: a Write that grows the block makes the view stale.
struct View {
    char* data = nullptr;
    uint32_t length = 0;
};

// GetData is expected to succeed, so the buffer needs a block first; an empty one answers
// E_POINTER and the check fails.
View DataOf(IBuffer* buffer) {
    View view;
    void* data = nullptr;
    EXPECT_EQ(buffer->GetData(&data, &view.length), S_OK);
    view.data = static_cast<char*>(data);
    return view;
}

struct BufferCase {
    const char* name;
    std::function<void(IBuffer*)> run;
};

// Write takes the source, an offset from the base, the number of bytes to copy and the wanted
// size. A null source with length 0 only provides the block.
TEST(NormalMemoryBuffer, WritesOffsetsAndBoundsTable) {
    const BufferCase cases[] = {
        {"empty buffer has no data",
         [](IBuffer* b) {
             void* data = reinterpret_cast<void*>(1);
             EXPECT_EQ(b->GetData(&data, nullptr), E_POINTER);
         }},
        {"a block of 100 bytes, nothing copied",
         [](IBuffer* b) {
             ASSERT_EQ(b->Write(nullptr, 0, 0, 100), S_OK);
             EXPECT_EQ(DataOf(b).length, 100u);
         }},
        {"base 10 shows 90 bytes 10 further",
         [](IBuffer* b) {
             ASSERT_EQ(b->Write(nullptr, 0, 0, 100), S_OK);
             const View whole = DataOf(b);
             ASSERT_EQ(b->SetOffset(10), S_OK);
             const View above = DataOf(b);
             EXPECT_EQ(above.length, 90u);
             EXPECT_EQ(above.data, whole.data + 10);
             uint32_t base = 0;
             EXPECT_EQ(b->GetOffset(&base), S_OK);
             EXPECT_EQ(base, 10u);
         }},
        {"a write inside the block copies at base + offset",
         [](IBuffer* b) {
             ASSERT_EQ(b->Write(nullptr, 0, 0, 16), S_OK);
             ASSERT_EQ(b->SetOffset(4), S_OK);
             // Base 4 plus offset 2 puts the three bytes at 6 to 8 of the block. They end at 9,
             // within the 16 bytes, so size 0 is enough and nothing grows. The base goes back to 0
             // afterwards to let DataOf show the whole block.
             ASSERT_EQ(b->Write("abc", 2, 3, 0), S_OK);
             b->SetOffset(0);
             EXPECT_EQ(std::string(DataOf(b).data + 6, 3), "abc");
         }},
        {"growth loses the old contents",
         [](IBuffer* b) {
             ASSERT_EQ(b->Write("xxxxxxxx", 0, 8, 8), S_OK);
             // 4096 does not fit in the 8-byte block, so a new one is needed. Only the two bytes
             // of this Write are checked, because a caller must not rely on anything else in the
             // block after growth.
             ASSERT_EQ(b->Write("yy", 0, 2, 4096), S_OK);
             const View v = DataOf(b);
             EXPECT_EQ(v.length, 4096u);
             EXPECT_EQ(std::string(v.data, 2), "yy");
         }},
        {"offset + length past size grows the block to hold them",
         [](IBuffer* b) {
             ASSERT_EQ(b->Write(nullptr, 0, 0, 10), S_OK);
             const std::string text(40, 'q');
             // The wanted size of 10 is too small for the copy, which ends at 20 + 40 = 60, so the
             // larger number wins and the length becomes 60.
             ASSERT_EQ(b->Write(text.data(), 20, 40, 10), S_OK);
             const View v = DataOf(b);
             EXPECT_EQ(v.length, 60u);
             EXPECT_EQ(std::string(v.data + 20, 40), text);
         }},
        {"size + base above 4 GiB is refused and nothing changes",
         [](IBuffer* b) {
             ASSERT_EQ(b->Write("abcd", 0, 4, 4), S_OK);
             const View before = DataOf(b);
             // 0xFFFFFF00 + 0x200 is 0x100000100, which would wrap to 0x100 in 32 bits and pass
             // for a small size. The sum must be checked before the block is touched, as the
             // unchanged pointer and text show.
             ASSERT_EQ(b->SetOffset(0xFFFFFF00u), S_OK);
             EXPECT_EQ(b->Write(nullptr, 0, 0, 0x200), E_INVALIDARG);
             EXPECT_EQ(b->Write("z", 0xFFFFFFFFu, 1, 0), E_INVALIDARG);
             b->SetOffset(0);
             const View after = DataOf(b);
             EXPECT_EQ(after.data, before.data);
             EXPECT_EQ(std::string(after.data, 4), "abcd");
         }},
        {"a base at or past the end gives length 0",
         [](IBuffer* b) {
             ASSERT_EQ(b->Write(nullptr, 0, 0, 10), S_OK);
             // 10 is exactly the end and the others lie past it. A plain 32-bit 10 - 11 would give
             // 0xFFFFFFFF as the length; instead GetData still succeeds and reports 0.
             for (uint32_t base : {10u, 11u, 0xFFFFFFFFu}) {
                 b->SetOffset(base);
                 EXPECT_EQ(DataOf(b).length, 0u) << base;
             }
         }},
        {"AddOffset refuses below 0 and above 4 GiB",
         [](IBuffer* b) {
             b->SetOffset(5);
             // 5 - 6 is below zero and is refused without moving the base, so -5 can then reach
             // exactly 0. At the top, 0xFFFFFFF0 + 0x10 is one too many while + 0xF lands on the
             // largest value, 0xFFFFFFFF.
             EXPECT_EQ(b->AddOffset(-6), E_INVALIDARG);
             EXPECT_EQ(b->AddOffset(-5), S_OK);
             b->SetOffset(0xFFFFFFF0u);
             EXPECT_EQ(b->AddOffset(0x10), E_INVALIDARG);
             EXPECT_EQ(b->AddOffset(0xF), S_OK);
             uint32_t base = 0;
             b->GetOffset(&base);
             EXPECT_EQ(base, 0xFFFFFFFFu);
         }},
        {"a base set before any block is kept",
         [](IBuffer* b) {
             ASSERT_EQ(b->SetOffset(8), S_OK);
             // The base is added to the wanted size: the block gets 8 + 24 = 32 bytes, which
             // leaves the full 24 above the base.
             ASSERT_EQ(b->Write(nullptr, 0, 0, 24), S_OK);
             EXPECT_EQ(DataOf(b).length, 24u);
         }},
        {"a missing key answers 1 and leaves the out pointer alone",
         [](IBuffer* b) {
             void* out = reinterpret_cast<void*>(0x1234);
             // Since the out pointer keeps its old value, a caller has to look at the result code
             // and not test the pointer for null.
             EXPECT_EQ(b->GetObject(7, &out), S_FALSE);
             EXPECT_EQ(out, reinterpret_cast<void*>(0x1234));
             EXPECT_EQ(b->ClearObjects(), S_FALSE);
         }},
        {"the plain handle is 0 with the tag as its size; Attach stores the tag",
         [](IBuffer* b) {
             void* handle = reinterpret_cast<void*>(1);
             uint64_t size = 0;
             EXPECT_EQ(b->GetHandle(&handle, &size), S_FALSE);
             EXPECT_EQ(handle, nullptr);
             // Until Attach sets another tag, the buffer's own address serves as one. The pool
             // test below relies on this default.
             EXPECT_EQ(size, reinterpret_cast<uintptr_t>(b));
             EXPECT_EQ(b->Attach(nullptr, 77), S_OK);
             EXPECT_EQ(b->GetHandle(&handle, &size), S_FALSE);
             EXPECT_EQ(size, 77u);
         }},
    };
    for (const BufferCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new buffer per case keeps base, tag and objects of one case from leaking into the
        // next.
        CInterfacePtr<IBuffer> buffer = NewBuffer();
        c.run(buffer.get());
    }
}

TEST(NormalMemoryBuffer, AttachedObjectsAreKeptReplacedAndReleased) {
    CInterfacePtr<IBuffer> holder = NewBuffer();
    CInterfacePtr<IBuffer> first = NewBuffer();
    CInterfacePtr<IBuffer> second = NewBuffer();
    ASSERT_EQ(holder->SetObject(3, first.get()), S_OK);
    ASSERT_EQ(holder->SetObject(3, second.get()), S_OK);  // replaces and lets first go
    // AddRef is used as a probe: 2 means the local pointer's reference plus this one, so the
    // holder has let go. The Release right after it undoes the probe.
    EXPECT_EQ(first->AddRef(), 2u);
    first->Release();
    IBuffer* got = nullptr;
    ASSERT_EQ(holder->GetObject(3, reinterpret_cast<void**>(&got)), S_OK);
    EXPECT_EQ(got, second.get());
    // GetObject hands out a reference of its own, which the caller has to release; otherwise the
    // count checked at the end would be too high.
    got->Release();
    // Setting null under a key removes the entry, so a later lookup answers S_FALSE like a key
    // that was never set.
    ASSERT_EQ(holder->SetObject(3, nullptr), S_OK);
    EXPECT_EQ(holder->GetObject(3, reinterpret_cast<void**>(&got)), S_FALSE);
    ASSERT_EQ(holder->SetObject(1, first.get()), S_OK);
    ASSERT_EQ(holder->SetObject(2, second.get()), S_OK);
    EXPECT_EQ(holder->ClearObjects(), S_OK);
    EXPECT_EQ(holder->ClearObjects(), S_FALSE);
    EXPECT_EQ(second->AddRef(), 2u);
    second->Release();
}

TEST(NormalMemoryBuffer, ZeroedBufferHoldsZeros) {
    CInterfacePtr<IBuffer> buffer;
    // The buffer comes with its block of 64 bytes already in place, so it can be read without a
    // Write first.
    ASSERT_EQ(mabrin::NewZeroedBuffer(nullptr, 64, buffer.put()), S_OK);
    const View v = DataOf(buffer.get());
    ASSERT_EQ(v.length, 64u);
    EXPECT_EQ(std::vector<char>(v.data, v.data + 64), std::vector<char>(64, 0));
}

// A pool that records what it is asked and answers as told.
class CFakePool final : public vesksdk::CComObject<CFakePool, vesksdk::CMultiThreadModelObject, IMemoryPool> {
public:
    // Refuse fails with an error, while ServeNull reports success but delivers no block. A buffer
    // must treat both as having got nothing.
    enum class Mode { Serve, Refuse, ServeNull };
    // For a request, first is the number of bytes asked for and block is null; for a return, first
    // is the tag and block the memory given back.
    struct Call {
        uint32_t message;
        uint64_t first;
        void* block;
    };

    Mode mode = Mode::Serve;
    bool takeBack = true;  // answer 0 to message 6
    std::vector<Call> calls;
    // Holds the blocks handed out and not yet returned. The destructor frees what is left, so a
    // block freed elsewhere must not stay in here.
    std::vector<void*> served;

    ~CFakePool() override {
        for (void* block : served) std::free(block);
    }

    // The parameters change meaning with the message. In a request they are the addresses of the
    // size and of the pointer to fill; in a return they are the tag and the block themselves.
    HRESULT OnMessage(uint32_t message, uint64_t lparam1, uint64_t lparam2, IUnknown**) noexcept override {
        if (message == MSG_REQUEST) {
            const uint32_t needed = *reinterpret_cast<uint32_t*>(lparam1);
            auto** block = reinterpret_cast<void**>(lparam2);
            calls.push_back({message, needed, nullptr});
            if (mode == Mode::Refuse) return E_OUTOFMEMORY;
            if (mode == Mode::ServeNull) {
                *block = nullptr;
                return S_OK;
            }
            *block = std::malloc(needed);
            served.push_back(*block);
            return S_OK;
        }
        if (message == MSG_STATE) {
            void* block = reinterpret_cast<void*>(lparam2);
            calls.push_back({message, lparam1, block});
            // Leaves before the block is freed or taken off the list, so the memory is still valid
            // and the buffer has to free it.
            if (!takeBack) return E_FAIL;
            std::erase(served, block);
            std::free(block);
            return S_OK;
        }
        return E_NOTIMPL;
    }
    HRESULT SetMaxMemSize(uint32_t, uint32_t, uint64_t) noexcept override { return E_NOTIMPL; }
    HRESULT CreateBuffer(IBuffer** ppBuffer) noexcept override {
        return mabrin::NewMemoryBuffer(this, ppBuffer);
    }
};

TEST(NormalMemoryBuffer, PoolSeesRequestsWithBaseAndReturnsWithTag) {
    CInterfacePtr<CFakePool> pool;
    ASSERT_EQ(vesksdk::CreateObject<CFakePool>(pool.put()), S_OK);
    {
        CInterfacePtr<IBuffer> buffer;
        ASSERT_EQ(pool->CreateBuffer(buffer.put()), S_OK);
        const uint64_t tag = reinterpret_cast<uintptr_t>(buffer.get());
        // The base counts in every request: 16 + 100 = 116 for the first block and 16 + 200 = 216
        // for the second.
        buffer->SetOffset(16);
        ASSERT_EQ(buffer->Write(nullptr, 0, 0, 100), S_OK);
        ASSERT_EQ(pool->calls.size(), 1u);
        EXPECT_EQ(pool->calls[0].message, MSG_REQUEST);
        EXPECT_EQ(pool->calls[0].first, 116u);
        // Remembered now because the growth below returns this block, and the log must then show
        // the same address.
        void* first = pool->served.at(0);
        ASSERT_EQ(buffer->Write(nullptr, 0, 0, 200), S_OK);  // growth: new block, then the old one back
        ASSERT_EQ(pool->calls.size(), 3u);
        EXPECT_EQ(pool->calls[1].first, 216u);
        EXPECT_EQ(pool->calls[2].message, MSG_STATE);
        EXPECT_EQ(pool->calls[2].first, tag);
        EXPECT_EQ(pool->calls[2].block, first);
        ASSERT_EQ(buffer->Attach(nullptr, 4242), S_OK);
    }
    ASSERT_EQ(pool->calls.size(), 4u);  // destruction gives the block back under the attached tag
    EXPECT_EQ(pool->calls[3].message, MSG_STATE);
    EXPECT_EQ(pool->calls[3].first, 4242u);
    // An empty list proves that the second block came back too, not just that a message was sent.
    EXPECT_TRUE(pool->served.empty());
}

TEST(NormalMemoryBuffer, RefusingOrEmptyPoolFallsBackToTheHeap) {
    for (CFakePool::Mode mode : {CFakePool::Mode::Refuse, CFakePool::Mode::ServeNull}) {
        CInterfacePtr<CFakePool> pool;
        ASSERT_EQ(vesksdk::CreateObject<CFakePool>(pool.put()), S_OK);
        pool->mode = mode;
        {
            CInterfacePtr<IBuffer> buffer;
            ASSERT_EQ(pool->CreateBuffer(buffer.put()), S_OK);
            ASSERT_EQ(buffer->Write("hello", 0, 5, 64), S_OK);
            const View v = DataOf(buffer.get());
            ASSERT_EQ(v.length, 64u);
            EXPECT_EQ(std::string(v.data, 5), "hello");
        }
        // A heap block goes back to the heap: the pool is never handed a block it did not serve.
        ASSERT_EQ(pool->calls.size(), 1u);
        EXPECT_EQ(pool->calls[0].message, MSG_REQUEST);
    }
}

TEST(NormalMemoryBuffer, BlockThePoolWillNotTakeBackIsFreed) {
    CInterfacePtr<CFakePool> pool;
    ASSERT_EQ(vesksdk::CreateObject<CFakePool>(pool.put()), S_OK);
    pool->takeBack = false;
    {
        CInterfacePtr<IBuffer> buffer;
        ASSERT_EQ(pool->CreateBuffer(buffer.put()), S_OK);
        ASSERT_EQ(buffer->Write(nullptr, 0, 0, 32), S_OK);
        // The pool refuses the return, so the block would stay listed and be freed a second time
        // by the pool's destructor.
        pool->served.clear();  // the buffer frees it to the C heap (LSan sees a leak otherwise)
    }
    ASSERT_EQ(pool->calls.size(), 2u);
    EXPECT_EQ(pool->calls[1].message, MSG_STATE);
}

}  // namespace
