/*
 * Checks QueryInterface on objects whose faces derive from other interfaces, so that a base along
 * a face's chain is answered as well as the face itself. One class has three faces, two of which
 * share a base; the other starts with a face that has no IID. The tests compare the returned
 * addresses with the casts the compiler makes, then check identity, refusal and counting. An
 * answer carries a reference, so the tests release what they were given, and the order of those
 * releases decides when an object dies.
 */
#include "tavrin/sdk/com_object_chain.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tavrin/sdk/interface_ptr.h"

namespace {

// Shared by the whole program run, so a test compares it with a value read beforehand and not with
// zero.
std::atomic<int> g_destroyed{0};

// Faces that derive derived interfaces: IStringsStack -> IStringSetter, IThreadPool -> IThread, and
// ITavrinThread -> IThread again, so IThread is a base two faces share.
class CChained final : public vesksdk::CComObjectChain<CChained, vesksdk::CMultiThreadModelObject,
                                                       IStringsStack, IThreadPool, ITavrinThread> {
public:
    ~CChained() override { g_destroyed.fetch_add(1); }

    // The bodies from here on only make the class concrete. The tests call nothing but the
    // IUnknown methods and the interface table.
    HRESULT Get(tagSTRING*) noexcept override { return E_NOTIMPL; }
    HRESULT Set(tagSTRING) noexcept override { return E_NOTIMPL; }
    HRESULT Pop(IStringSetter*) noexcept override { return E_NOTIMPL; }
    HRESULT Add(tagSTRING) noexcept override { return E_NOTIMPL; }
    HRESULT SetPriority(int32_t) noexcept override { return E_NOTIMPL; }
    HRESULT Post(IVeskIoOperation*, IVeskMessageEvents*, uint32_t, uint64_t, uint64_t,
                 IUnknown*) noexcept override {
        return E_NOTIMPL;
    }
    HRESULT IsCurrentThread(uint32_t) noexcept override { return E_NOTIMPL; }
    HRESULT Dispatch(IVeskIoOperation*, IVeskMessageEvents*, uint32_t, uint64_t, uint64_t,
                     IUnknown*) noexcept override {
        return E_NOTIMPL;
    }
    HRESULT SendVeskIoOperation(IVeskIoOperation*) noexcept override { return E_NOTIMPL; }
    HRESULT PostVeskIoOperation(IVeskIoOperation*) noexcept override { return E_NOTIMPL; }
    HRESULT BindVeskIoOperation(IVeskIoOperation*, IVeskIoOperation*, uint32_t, int32_t) noexcept override {
        return E_NOTIMPL;
    }
    HRESULT CreateTavrin(IVeskMessageEvents*, uint32_t, ITavrin**) noexcept override { return E_NOTIMPL; }
    HRESULT CreateVeskIoBridge(IVeskIoDevice*, IUnknown*, uint32_t, IVeskIoBridge**) noexcept override {
        return E_NOTIMPL;
    }
};

// A plug-in root first: it has no IID, so only its base (IUnknown) and the other face answer.
class CPluginRoot final : public vesksdk::CComObjectChain<CPluginRoot, vesksdk::CMultiThreadModelObject,
                                                          ITavrinPlugin, IMemoryPool> {
public:
    HRESULT Startup(InstancesManager*, IUnknown*, IKeyvalSetter*) noexcept override { return S_OK; }
    HRESULT Shutdown() noexcept override { return S_OK; }
    HRESULT OnMessage(uint32_t, uint64_t, uint64_t, IUnknown**) noexcept override { return E_NOTIMPL; }
    HRESULT SetMaxMemSize(uint32_t, uint32_t, uint64_t) noexcept override { return E_NOTIMPL; }
    HRESULT CreateBuffer(IBuffer**) noexcept override { return E_NOTIMPL; }
};

// CreateObject hands back the first face with one reference. The cast goes from that face down to
// the whole object, and false makes the pointer take over the reference without adding another.
CInterfacePtr<CChained> MakeChained() {
    IStringsStack* made = nullptr;
    EXPECT_EQ(vesksdk::CreateObject<CChained>(&made), S_OK);
    return CInterfacePtr<CChained>(static_cast<CChained*>(made), false);
}

// The returned pointer carries a reference that the caller must release. The check ties the two
// results together: S_OK with a null pointer fails, and so does an error with a pointer left set.
void* Ask(IUnknown* object, REFIID riid) {
    void* p = nullptr;
    const HRESULT hr = object->QueryInterface(riid, &p);
    EXPECT_EQ(hr == S_OK, p != nullptr);
    return p;
}

TEST(ComObjectChain, EveryFaceAndEveryBaseAlongItsChainIsAnswered) {
    auto object = MakeChained();
    CChained* c = object.get();
    struct Case {
        const char* name;
        const IID* iid;
        void* expected;  // the face that must answer
    } cases[] = {
        {"IStringsStack", &IID_IStringsStack, static_cast<IStringsStack*>(c)},
        {"IStringSetter", &IID_IStringSetter, static_cast<IStringSetter*>(static_cast<IStringsStack*>(c))},
        {"IThreadPool", &IID_IThreadPool, static_cast<IThreadPool*>(c)},
        // Shared by IThreadPool and ITavrinThread: the face listed first answers.
        {"IThread", &IID_IThread, static_cast<IThread*>(static_cast<IThreadPool*>(c))},
        {"ITavrinThread", &IID_ITavrinThread, static_cast<ITavrinThread*>(c)},
        {"IUnknown", &IID_IUnknown, static_cast<IUnknown*>(static_cast<IStringsStack*>(c))},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // The question is put to the last face, while most expected answers lie on the other two,
        // so one table must serve the whole object.
        void* p = Ask(static_cast<ITavrinThread*>(c), *k.iid);
        EXPECT_EQ(p, k.expected);
        // IUnknown is the root of each chain, so the untyped answer can be released through it
        // whichever face it is.
        if (p != nullptr) static_cast<IUnknown*>(p)->Release();
    }
    // IUnknown, IStringsStack, IStringSetter, IThreadPool, IThread, ITavrinThread: each once.
    EXPECT_EQ(CChained::InterfaceTable().size(), 6u);
}

TEST(ComObjectChain, IdentityIsStableAndOthersAreRefused) {
    auto object = MakeChained();
    // The casts name a face because IUnknown is a base of all three, and a direct cast would be
    // ambiguous. The three pointers hold different addresses inside one object.
    IUnknown* faces[] = {static_cast<IStringsStack*>(object.get()), static_cast<IThreadPool*>(object.get()),
                         static_cast<ITavrinThread*>(object.get())};
    // This reference is kept until the end of the test and serves as the value that each face must
    // give back.
    void* identity = Ask(faces[0], IID_IUnknown);
    for (IUnknown* face : faces) {
        void* again = Ask(face, IID_IUnknown);
        EXPECT_EQ(again, identity);
        static_cast<IUnknown*>(again)->Release();
        for (const IID* other :
             {&IID_ITavrin, &IID_IObjectHolder, &IID_IVeskMessageEvents, &IID_IKeyvalSetter}) {
            // A non-null start value shows that the refusal itself wrote the null.
            void* p = reinterpret_cast<void*>(uintptr_t{1});
            EXPECT_EQ(face->QueryInterface(*other, &p), E_NOINTERFACE);
            EXPECT_EQ(p, nullptr);
        }
        // The object does support IThread, so the error can come only from the missing out
        // pointer.
        EXPECT_EQ(face->QueryInterface(IID_IThread, nullptr), E_POINTER);
    }
    static_cast<IUnknown*>(identity)->Release();
}

TEST(ComObjectChain, AnswersCountOnTheOneObjectFromManyThreads) {
    const int before = g_destroyed.load();
    IStringsStack* raw = nullptr;
    ASSERT_EQ(vesksdk::CreateObject<CChained>(&raw), S_OK);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // The threads borrow raw without a reference of their own. The creator's reference
        // outlives them because they are joined before it is released.
        threads.emplace_back([raw] {
            for (int i = 0; i < 2000; ++i) {
                void* p = nullptr;
                // Even rounds are answered by the second face and odd rounds by the first, so the
                // releases come in through different faces and must still reach one counter.
                if (raw->QueryInterface(i % 2 == 0 ? IID_IThread : IID_IStringSetter, &p) == S_OK) {
                    static_cast<IUnknown*>(p)->Release();
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    void* p = Ask(raw, IID_ITavrinThread);
    // The 8000 balanced pairs must leave no trace: only the creator's reference and the answer
    // above exist here. One lost or extra count would change the result.
    EXPECT_EQ(raw->Release(), 1u);  // the answer holds the last reference
    EXPECT_EQ(g_destroyed.load(), before);
    // The last release comes through the third face and must still destroy the whole object,
    // exactly once.
    EXPECT_EQ(static_cast<IUnknown*>(p)->Release(), 0u);
    EXPECT_EQ(g_destroyed.load(), before + 1);
}

TEST(ComObjectChain, AFaceWithoutIidAnswersOnlyThroughItsBases) {
    ITavrinPlugin* made = nullptr;
    ASSERT_EQ(vesksdk::CreateObject<CPluginRoot>(&made), S_OK);
    // Takes over the reference from CreateObject, so the object is destroyed at the end of the
    // test.
    CInterfacePtr<ITavrinPlugin> root(made, false);
    void* unknown = Ask(root.get(), IID_IUnknown);
    EXPECT_EQ(unknown, static_cast<void*>(root.get()));  // still the first face
    static_cast<IUnknown*>(unknown)->Release();
    for (const IID* iid : {&IID_IMemoryPool, &IID_IVeskMessageEvents}) {
        void* p = Ask(root.get(), *iid);
        // Both IIDs are answered at one address, the IMemoryPool face, because the plug-in face
        // listed before it can't answer for an IID.
        EXPECT_EQ(p, static_cast<IMemoryPool*>(static_cast<CPluginRoot*>(root.get())));
        if (p != nullptr) static_cast<IUnknown*>(p)->Release();
    }
}

}  // namespace
