/*
 * Checks who owns a reference at each step when objects are held by smart pointers or wrapped in
 * stubs. The tests create an object, move its references about, and watch the shared g_destroyed
 * counter to see when it dies. The stub tests go further: a stub has no count of its own and lives
 * on that of the object it wraps, and a file stub also keeps that object's module loaded.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "tavrin/sdk/interface_ptr.h"
#include "tavrin/sdk/unknown_stub.h"
#include "test_objects.h"

namespace {

using testobj::CTwoFaces;

// The returned holder owns the object's single reference. EXPECT is used because ASSERT needs a
// function returning void.
CInterfacePtr<IStringSetter> MakeHeld() {
    CInterfacePtr<IStringSetter> p;
    EXPECT_EQ(vesksdk::CreateObject<CTwoFaces>(p.put()), S_OK);
    return p;
}

TEST(Holders, SelfAssignmentKeepsTheObject) {
    // The counter runs on across tests in the process, so each test compares against its own
    // starting value.
    const int before = testobj::g_destroyed.load();
    CInterfacePtr<IStringSetter> p = MakeHeld();
    // Here the holder has the only reference. Releasing the old pointer before taking the new one
    // would drop the count to zero and destroy the object.
    p = p.get();
    EXPECT_EQ(testobj::g_destroyed.load(), before);
    EXPECT_EQ(p->Set({0, ""}), S_OK);  // ASan reports a use after free if it died

    // Construction queries for the other face, which adds a second reference to the same object.
    CInterfaceQIPtr<IVeskMessageEvents> q(p.get());
    ASSERT_TRUE(q);
    p = nullptr;  // q now holds the only reference
    q = q.get();
    EXPECT_EQ(testobj::g_destroyed.load(), before);
    EXPECT_EQ(q->OnMessage(5, 0, 0, nullptr), E_NOTIMPL);
    q = nullptr;
    EXPECT_EQ(testobj::g_destroyed.load(), before + 1);
}

TEST(Holders, MoveDetachAndQuery) {
    const int before = testobj::g_destroyed.load();
    CInterfacePtr<IStringSetter> a = MakeHeld();
    CInterfacePtr<IStringSetter> b(std::move(a));
    EXPECT_FALSE(a);  // NOLINT(bugprone-use-after-move): the moved-from state is what we check
    ASSERT_TRUE(b);

    // As reports the query result and fills the target with a counted pointer; on E_NOINTERFACE
    // the target stays null.
    CInterfacePtr<IVeskMessageEvents> events;
    EXPECT_EQ(b.As(&events), S_OK);
    ASSERT_TRUE(events);
    CInterfacePtr<IBuffer> none;
    EXPECT_EQ(b.As(&none), E_NOINTERFACE);
    EXPECT_FALSE(none);

    IStringSetter* raw = b.Detach();
    EXPECT_FALSE(b);
    // Drops the queried reference, leaving only the detached one, which the test must release by
    // hand.
    events = nullptr;
    EXPECT_EQ(testobj::g_destroyed.load(), before);  // Detach kept the reference
    EXPECT_EQ(raw->Release(), 0u);
    EXPECT_EQ(testobj::g_destroyed.load(), before + 1);
}

TEST(Holders, QIPtrIsNullForObjectsWithoutTheFace) {
    CInterfacePtr<IStringSetter> p = MakeHeld();
    CInterfaceQIPtr<IBuffer> q(p.get());
    EXPECT_FALSE(q);
    // Assigning null to an empty holder must also work, with nothing to release.
    q = nullptr;
    EXPECT_FALSE(q);
}

// A stub that forwards the string-setter operations to the object it stands in for.
class CStringSetterStub final : public vesksdk::CUnknown_stub<IStringSetter> {
public:
    using CUnknown_stub::CUnknown_stub;
    // Counts stub deletions apart from g_destroyed, so the test can tell the wrapper's end from
    // the inner object's.
    static inline int destroyed = 0;
    ~CStringSetterStub() override { ++destroyed; }
    HRESULT Get(tagSTRING* value) noexcept override { return object()->Get(value); }
    HRESULT Set(tagSTRING value) noexcept override { return object()->Set(value); }
};

TEST(Holders, StubSharesTheInnerCount) {
    const int before = testobj::g_destroyed.load();
    CStringSetterStub::destroyed = 0;
    CInterfacePtr<IStringSetter> inner = MakeHeld();
    // Detach hands the only reference to the stub, so the inner count is still 1 here. The two
    // queries below raise it to 3, and the releases return 2, 1 and finally 0.
    IStringSetter* stub = new CStringSetterStub(inner.Detach());

    IStringSetter* self = nullptr;
    ASSERT_EQ(stub->QueryInterface(IID_IStringSetter, reinterpret_cast<void**>(&self)), S_OK);
    EXPECT_EQ(self, stub);
    IUnknown* unknown = nullptr;
    ASSERT_EQ(stub->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknown)), S_OK);
    EXPECT_NE(static_cast<void*>(unknown), static_cast<void*>(stub));  // the inner object's own answer
    EXPECT_EQ(unknown->Release(), 2u);  // the stub's references count on the inner object
    EXPECT_EQ(self->Release(), 1u);

    tagSTRING value{};
    EXPECT_EQ(stub->Get(&value), 1);
    // The last release ends both the inner object and the stub.
    EXPECT_EQ(stub->Release(), 0u);
    EXPECT_EQ(testobj::g_destroyed.load(), before + 1);
    EXPECT_EQ(CStringSetterStub::destroyed, 1);
}

// Forwards the event face of an object made by a module loaded for it.
class CEventsFileStub final : public vesksdk::CUnknown_file<IVeskMessageEvents> {
public:
    using CUnknown_file::CUnknown_file;
    HRESULT OnMessage(uint32_t message, uint64_t lparam1, uint64_t lparam2,
                      IUnknown** out) noexcept override {
        return object()->OnMessage(message, lparam1, lparam2, out);
    }
};

TEST(Holders, FileStubUnloadsItsModuleAfterTheLastRelease) {
    HMODULE module = LoadLibraryA(FIXTURE_A);
    ASSERT_NE(module, nullptr) << pal::LastLoadErrorText();
    using Create = HRESULT (*)(ITavrinPlugin**);
    auto create = reinterpret_cast<Create>(GetProcAddress(module, "CreateTavrinPlugin"));
    ASSERT_NE(create, nullptr);
    ITavrinPlugin* plugin = nullptr;
    ASSERT_EQ(create(&plugin), S_OK);
    IVeskMessageEvents* events = nullptr;
    ASSERT_EQ(plugin->QueryInterface(IID_IVeskMessageEvents, reinterpret_cast<void**>(&events)), S_OK);
    // The query added a reference, so this leaves events as the only one, ready for the stub to
    // take over.
    plugin->Release();

    CInterfacePtr<IVeskMessageEvents> held;
    held.Attach(new CEventsFileStub(events, module));
    CInterfacePtr<IVeskMessageEvents> second = held;
    held = nullptr;
    // RTLD_NOLOAD finds the module only if it is already loaded, but a hit still adds a reference.
    // Without the dlclose below, the final check would find the module still loaded.
    void* probe = dlopen(FIXTURE_A, RTLD_NOW | RTLD_NOLOAD | RTLD_LOCAL);
    EXPECT_NE(probe, nullptr);  // still in use
    if (probe != nullptr) dlclose(probe);
    second = nullptr;
    EXPECT_EQ(dlopen(FIXTURE_A, RTLD_NOW | RTLD_NOLOAD | RTLD_LOCAL), nullptr);
}

}  // namespace
