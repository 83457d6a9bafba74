/*
 * Tests a pool that gets its blocks through a stub, first unbound and then bound to a recording
 * library. The fixture opens that library itself to read which calls arrived, while the stub binds
 * to it by folder; both use the same loaded copy, so Read sees what the stub passed on. The pool
 * follows the fixture's stub, even when it is bound after the pool was made.
 */
#include "memory/memory_pool4stub.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tavrin/codes.h"
#include "tavrin/sdk/interface_ptr.h"

namespace {

std::string g_lastTag;
uint32_t g_lastSize = 0;
// The tag is copied into a string, so the check does not depend on how long the pointer stays
// valid.
void Observe(const char* tag, uint32_t size) {
    g_lastTag = tag;
    g_lastSize = size;
}

// What the recording pool library has received: calls and the last arguments.
struct Received {
    int calls = 0;
    uint8_t flag = 0;
    uint32_t value = 0;
    uint64_t amount = 0;
};

class MemoryPool4stubTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_library = dlopen(PULVO_FIXTURE, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(m_library, nullptr) << dlerror();
        m_read =
            reinterpret_cast<int (*)(uint8_t*, uint32_t*, uint64_t*)>(dlsym(m_library, "PulvoFixtureCalls"));
        ASSERT_NE(m_read, nullptr);
    }
    void TearDown() override {
        // The stub lets go of the library before the fixture closes its own handle. TearDown also
        // runs after a failed SetUp, hence the null check.
        m_stub.Unbind();
        if (m_library != nullptr) dlclose(m_library);
    }

    Received Read() const {
        Received got;
        got.calls = m_read(&got.flag, &got.value, &got.amount);
        return got;
    }
    CInterfacePtr<IMemoryPool> NewPool() {
        CInterfacePtr<IMemoryPool> pool;
        EXPECT_EQ(vesksdk::CreateObject<mabrin::CMemoryPool4stub>(pool.put(), m_stub), S_OK);
        return pool;
    }

    vesksdk::CPulvo_stub m_stub;
    void* m_library = nullptr;
    int (*m_read)(uint8_t*, uint32_t*, uint64_t*) = nullptr;
};

TEST_F(MemoryPool4stubTest, BlocksComeFromTheStubWithTheCoreTag) {
    m_stub.SetObserver(&Observe);
    auto pool = NewPool();
    uint32_t size = 100;
    void* block = nullptr;
    ASSERT_EQ(pool->OnMessage(MSG_REQUEST, reinterpret_cast<uint64_t>(&size),
                              reinterpret_cast<uint64_t>(&block), nullptr),
              S_OK);
    ASSERT_NE(block, nullptr);
    // The size comes back unchanged; this pool does not report a rounded one.
    EXPECT_EQ(size, 100u);
    EXPECT_EQ(g_lastTag, "mabrin");
    EXPECT_EQ(g_lastSize, 100u);
    std::memset(block, 0, size);
    EXPECT_EQ(pool->OnMessage(MSG_STATE, 0, reinterpret_cast<uint64_t>(block), nullptr), S_OK);
    EXPECT_EQ(pool->OnMessage(MSG_STATE, 0, 0, nullptr), S_OK);

    EXPECT_EQ(pool->OnMessage(MSG_REQUEST, 0, reinterpret_cast<uint64_t>(&block), nullptr), E_INVALIDARG);
    EXPECT_EQ(pool->OnMessage(MSG_REQUEST, reinterpret_cast<uint64_t>(&size), 0, nullptr), E_INVALIDARG);
    EXPECT_EQ(pool->OnMessage(MSG_IOCOMPLETE, 0, 0, nullptr), E_NOTIMPL);
    EXPECT_EQ(pool->CreateBuffer(nullptr), E_INVALIDARG);
    IBuffer* buffer = nullptr;
    ASSERT_EQ(pool->CreateBuffer(&buffer), S_OK);
    ASSERT_NE(buffer, nullptr);
    buffer->Release();

    void* face = nullptr;
    EXPECT_EQ(pool->QueryInterface(IID_IVeskMessageEvents, &face), S_OK);
    static_cast<IUnknown*>(face)->Release();
}

TEST_F(MemoryPool4stubTest, TuningReachesTheLibraryWhenBound) {
    auto pool = NewPool();
    // Counting from a baseline keeps the test independent of calls the library has already
    // recorded.
    const int before = Read().calls;
    // Unbound: nothing reaches the library.
    EXPECT_EQ(pool->SetMaxMemSize(1, 4096, 65536), S_OK);
    EXPECT_EQ(Read().calls, before);

    std::string folder = PULVO_FIXTURE;
    // Cutting at the last slash leaves the folder, which is what Bind expects.
    folder.resize(folder.rfind('/'));
    m_stub.Bind(folder.c_str());
    ASSERT_TRUE(m_stub.IsLoaded());
    EXPECT_EQ(pool->SetMaxMemSize(7, 4096, 65536), S_OK);
    const Received got = Read();
    EXPECT_EQ(got.calls, before + 1);
    // The first argument 7 arrives as flag 1, while the other two pass through unchanged.
    EXPECT_EQ(got.flag, 1);
    EXPECT_EQ(got.value, 4096u);
    EXPECT_EQ(got.amount, 65536u);
}

}  // namespace
