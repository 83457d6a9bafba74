// Pools made by the instances manager: the IThreadPool kinds and the names made on every request.
#include <gtest/gtest.h>

#include <string>

#include "manager/instances_manager.h"
#include "pool_test_support.h"
#include "tavrin/results.h"

namespace mabrin {
namespace {

using namespace pooltest;

// The length leaves out the terminating zero, and the result points at the caller's characters
// without copying them, so the text must outlive it. String literals, as used here, do.
tagSTRING Text(const char* text) {
    return tagSTRING{static_cast<uint32_t>(std::char_traits<char>::length(text)), text};
}

// Adds a new instances manager for each test, so a plugin registered in one test is not found by
// another.
class PoolInstancesTest : public PoolTest {
protected:
    void SetUp() override {
        PoolTest::SetUp();
        ASSERT_EQ(vesksdk::CreateObject<CInstancesManager>(m_manager.put()), S_OK);
    }
    // The kind of pool behind an object: its core's log name.
    static std::string KindOf(IUnknown* object) {
        CInterfacePtr<IThreadPool> pool;
        if (object == nullptr ||
            object->QueryInterface(IID_IThreadPool, reinterpret_cast<void**>(pool.put())) != S_OK)
            return "none";
        return Core(pool.get()).Logger().name();
    }
    // A failed call is expected to leave made null, which KindOf turns into "none"; the caller can
    // thus check the result and the absence of an object together.
    std::string New(uint64_t param, HRESULT* result) {
        CInterfacePtr<IUnknown> made;
        *result =
            m_manager->NewInstance(nullptr, param, IID_IThreadPool, reinterpret_cast<void**>(made.put()));
        return KindOf(made.get());
    }
    std::string Get(const char* name, HRESULT* result) {
        CInterfacePtr<IUnknown> made;
        *result = m_manager->GetInstance(Text(name), IID_IThread, reinterpret_cast<void**>(made.put()));
        return KindOf(made.get());
    }

    CInterfacePtr<InstancesManager> m_manager;
};

TEST_F(PoolInstancesTest, KindsAndNamesWithAndWithoutTheSocketPlugin) {
    // The upper 32 bits of param choose the kind and the lower 32 do not change it: (1 << 32) | 3
    // gives the same "works" kind as 1 << 32, and both 0 and 2 give "fixed". The columns without
    // and with hold the result before and after the plugin is registered.
    struct Case {
        uint64_t param;
        HRESULT without, with;
        const char* kind;
    };
    const Case cases[] = {
        {0, S_OK, S_OK, "CThreadPool(fixed)"},          {2, S_OK, S_OK, "CThreadPool(fixed)"},
        {1ull << 32, S_OK, S_OK, "CThreadPool(works)"}, {(1ull << 32) | 3, S_OK, S_OK, "CThreadPool(works)"},
        {2ull << 32, S_OK, S_OK, "CThreadPool(event)"}, {3ull << 32, E_NOTIMPL, S_OK, "CThreadPool(socks)"},
        {9ull << 32, E_NOTIMPL, E_NOTIMPL, "none"},  // not a pool kind: the unrecognised path
    };
    auto context = CInterfacePtr<FakeContext>();
    vesksdk::CreateObject<FakeContext>(reinterpret_cast<IDllOpContext**>(context.put()));
    // The pass without the plugin must come first, because SetInstance changes the one manager
    // that both passes use.
    for (bool plugin : {false, true}) {
        if (plugin) {
            ASSERT_EQ(
                m_manager->SetInstance(Text("com.app.telvor"), static_cast<IDllOpContext*>(context.get())),
                S_OK);
        }
        // Only kind 3, "socks", changes between the passes, from E_NOTIMPL to S_OK; kind 9 is
        // refused in both.
        for (const Case& c : cases) {
            HRESULT result = S_OK;
            const std::string kind = New(c.param, &result);
            const HRESULT expected = plugin ? c.with : c.without;
            EXPECT_EQ(result, expected) << std::hex << c.param;
            EXPECT_EQ(kind, expected == S_OK ? c.kind : "none") << std::hex << c.param;
        }
        struct Named {
            const char* name;
            HRESULT without, with;
            const char* kind;
        };
        const Named names[] = {
            {"uniqueopspool", S_OK, S_OK, "CThreadPool(works)"},
            {"com.app.uniqueevtpool", S_OK, S_OK, "CThreadPool(event)"},
            {"uniquenetpool", E_NOTIMPL, S_OK, "CThreadPool(socks)"},
        };
        for (const Named& n : names) {
            HRESULT first = S_OK, second = S_OK;
            CInterfacePtr<IUnknown> a, b;
            // The same name is asked for twice, with both results held at once, so that two live
            // objects can be compared.
            first = m_manager->GetInstance(Text(n.name), IID_IThreadPool, reinterpret_cast<void**>(a.put()));
            second = m_manager->GetInstance(Text(n.name), IID_IThreadPool, reinterpret_cast<void**>(b.put()));
            const HRESULT expected = plugin ? n.with : n.without;
            EXPECT_EQ(first, expected) << n.name;
            EXPECT_EQ(second, expected) << n.name;
            EXPECT_EQ(KindOf(a.get()), expected == S_OK ? n.kind : "none") << n.name;
            // After a refusal both pointers are null and would compare equal, so these checks
            // apply to successes only. A count of 1 shows that the manager keeps no reference of
            // its own to a pool it made by name.
            if (expected == S_OK) {
                EXPECT_NE(a.get(), b.get()) << n.name;       // a fresh pool each time
                EXPECT_EQ(RefCount(a.get()), 1u) << n.name;  // the caller's reference only
            }
        }
    }
    // Looked up after both passes; it asks that the line is present, not how often.
    EXPECT_TRUE(
        corefake::lines().Has(4, "not support to new instance of {91209092-33B1-4ED1-A40E-0D162FA0938D}"));
}

}  // namespace
}  // namespace mabrin
