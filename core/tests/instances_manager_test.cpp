// The registry of the instances manager: names, sinks, creation by identifier and its lock scope.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "startup_test_support.h"

namespace {

using namespace startup_test;

// A counted object whose count a test can read.
class CProbe : public vesksdk::CComObject<CProbe, vesksdk::CMultiThreadModelObject, IVeskMessageEvents> {
public:
    // Records the call, then answers through onMessage if set and with answer otherwise; the
    // default E_NOTIMPL lets Notify go on to the next sink. A null address is stored as -1, so
    // that it differs from an address holding a null object. The slot is cleared before onMessage
    // runs, so a handler that serves an object has to write it itself.
    HRESULT OnMessage(uint32_t message, uint64_t lparam1, uint64_t lparam2,
                      IUnknown** object) noexcept override {
        ++calls;
        lastMessage = message;
        lastObject = object == nullptr ? reinterpret_cast<IUnknown*>(-1) : *object;
        if (object != nullptr) *object = nullptr;  // must not reach the next sink
        if (onMessage) return onMessage(lparam1, lparam2, object);
        return answer;
    }
    uint32_t Count() {
        AddRef();
        return Release();
    }
    std::atomic<int> calls{0};
    uint32_t lastMessage = 0;
    IUnknown* lastObject = nullptr;
    HRESULT answer = E_NOTIMPL;
    std::function<HRESULT(uint64_t, uint64_t, IUnknown**)> onMessage;
};

class RegistryTest : public CoreTest {
protected:
    void SetUp() override {
        CoreTest::SetUp();
        Start();
        ASSERT_NE(manager, nullptr);
    }
    HRESULT Get(const std::string& name, IUnknown** out) {
        return manager->GetInstance(Str(name), IID_IUnknown, reinterpret_cast<void**>(out));
    }
};

TEST_F(RegistryTest, NamesAreKeyedByTheirLastDottedPart) {
    CInterfacePtr<IUnknown> first;
    ASSERT_EQ(Get("com.app.loggerfactory", first.put()), 0);
    for (const char* name : {"loggerfactory", "x.y.loggerfactory"}) {
        CInterfacePtr<IUnknown> other;
        EXPECT_EQ(Get(name, other.put()), 0) << name;
        EXPECT_EQ(other.get(), first.get()) << name;
    }
    struct Case {
        const char* name;
        HRESULT result;
    };
    // A trailing dot leaves an empty last part, which matches no entry, and the lookup is
    // case-sensitive; a wholly empty name is a bad argument instead of a miss.
    for (const Case& c : {Case{"loggerfactory.", E_NOTIMPL}, Case{"LoggerFactory", E_NOTIMPL},
                          Case{"", E_INVALIDARG}, Case{"nothing.here", E_NOTIMPL}}) {
        // Starts as a non-null value to show that a failed lookup clears it. It is a raw pointer
        // because a smart one would try to release that value.
        IUnknown* out = reinterpret_cast<IUnknown*>(0x1);
        EXPECT_EQ(Get(c.name, &out), c.result) << c.name;
        EXPECT_EQ(out, nullptr) << c.name;
    }
    EXPECT_EQ(manager->GetInstance(Str("loggerfactory"), IID_IUnknown, nullptr), E_INVALIDARG);
    EXPECT_EQ(manager->GetInstance({3, nullptr}, IID_IUnknown, reinterpret_cast<void**>(first.put())),
              E_INVALIDARG);

    // An entry that exists but holds null gives 1, unlike the E_NOTIMPL of an unknown name.
    Core()->Publish("nullentry", nullptr);
    IUnknown* out = nullptr;
    EXPECT_EQ(Get("a.nullentry", &out), 1);
    EXPECT_EQ(out, nullptr);
}

TEST_F(RegistryTest, SetInstanceNeverReplaces) {
    auto a = Make<CProbe, IVeskMessageEvents>();
    auto b = Make<CProbe, IVeskMessageEvents>();
    const uint32_t aCount = a->Count();
    IUnknown* aFace = static_cast<IVeskMessageEvents*>(a.get());
    IUnknown* bFace = static_cast<IVeskMessageEvents*>(b.get());
    EXPECT_EQ(manager->SetInstance(Str("com.test.thing"), aFace), 0);
    EXPECT_EQ(a->Count(), aCount + 1);
    // The key is thing in both calls, so this meets the first entry: the answer is 1 and a stays.
    EXPECT_EQ(manager->SetInstance(Str("thing"), bFace), 1);  // replace refused
    CInterfacePtr<IUnknown> got;
    EXPECT_EQ(Get("thing", got.put()), 0);
    EXPECT_EQ(got.get(), aFace);
    // Gives up the looked-up reference, so that the erase below brings the count back to aCount.
    got = nullptr;
    EXPECT_EQ(manager->SetInstance(Str("missing"), nullptr), 1);
    EXPECT_EQ(manager->SetInstance(Str("other.thing"), nullptr), 0);  // erase
    EXPECT_EQ(a->Count(), aCount);
    EXPECT_EQ(manager->SetInstance(Str("thing"), nullptr), 1);  // second erase
    EXPECT_EQ(manager->SetInstance(Str(""), aFace), E_INVALIDARG);
    EXPECT_EQ(manager->SetInstance({4, nullptr}, aFace), E_INVALIDARG);
}

TEST_F(RegistryTest, TheObjectsLeakerIsBorrowed) {
    // The leaker entry is handed out as stored, whatever identifier is asked for.
    auto leaker = Make<CProbe, IVeskMessageEvents>();
    Core()->Publish("objectsleaker", static_cast<IVeskMessageEvents*>(leaker.get()));
    const uint32_t before = leaker->Count();
    // Raw because the lookup adds no reference; a smart pointer would release one that the caller
    // never got.
    IUnknown* out = nullptr;
    EXPECT_EQ(manager->GetInstance(Str("com.app.objectsleaker"), IID_IVeskLoggerFactory,
                                   reinterpret_cast<void**>(&out)),
              0);
    EXPECT_EQ(out, static_cast<IVeskMessageEvents*>(leaker.get()));
    EXPECT_EQ(leaker->Count(), before);
    Core()->Publish("objectsleaker", nullptr);
}

// Its QueryInterface needs another thread to get through the registry.
class CWaitingObject
    : public vesksdk::CComObject<CWaitingObject, vesksdk::CMultiThreadModelObject, IVeskMessageEvents> {
public:
    explicit CWaitingObject(InstancesManager* manager) : m_manager(manager) {}
    // Runs when the registry drops the last reference, so an erase made under the lock would block
    // here.
    ~CWaitingObject() override { Touch(); }
    HRESULT QueryInterface(REFIID riid, void** ppv) noexcept override {
        Touch();
        return CComObject::QueryInterface(riid, ppv);
    }
    HRESULT OnMessage(uint32_t, uint64_t, uint64_t, IUnknown**) noexcept override { return E_NOTIMPL; }
    // Reads and changes the registry from a second thread and waits for it. Another thread is
    // needed because a lock that its holder may take again would let the calling thread through.
    // If the manager held its lock around the caller, join would never return.
    void Touch() noexcept {
        std::thread other([this] {
            CInterfacePtr<IUnknown> factory;
            m_manager->GetInstance(Str("loggerfactory"), IID_IUnknown,
                                   reinterpret_cast<void**>(factory.put()));
            m_manager->SetInstance(Str("scratch"), nullptr);
        });
        other.join();
    }

private:
    // Not counted, so the manager has to outlive this object.
    InstancesManager* m_manager;
};

TEST_F(RegistryTest, ForeignCodeRunsOutsideTheLock) {
    WithWatchdog([&] {
        IVeskMessageEvents* made = nullptr;
        ASSERT_EQ(vesksdk::CreateObject<CWaitingObject>(&made, manager), 0);
        EXPECT_EQ(manager->SetInstance(Str("waiting"), made), 0);
        // Leaves the registry's reference as the only one, so that the erase at the end destroys
        // the object.
        made->Release();
        CInterfacePtr<IVeskMessageEvents> got;
        // The lookup calls the object's QueryInterface, which returns only if the registry is free
        // meanwhile.
        EXPECT_EQ(
            manager->GetInstance(Str("waiting"), IID_IVeskMessageEvents, reinterpret_cast<void**>(got.put())),
            0);
        got = nullptr;
        // Erasing releases the last reference: its destructor calls the manager from another thread.
        EXPECT_EQ(manager->SetInstance(Str("waiting"), nullptr), 0);
    });
}

TEST_F(RegistryTest, NotifyOffersInOrderUntilOneAnswers) {
    EXPECT_EQ(manager->Notify(Str(""), 7, 1, 2, nullptr), E_NOTIMPL);
    auto first = Make<CProbe, IVeskMessageEvents>();
    auto second = Make<CProbe, IVeskMessageEvents>();
    auto third = Make<CProbe, IVeskMessageEvents>();
    // First declines with E_NOTIMPL, second answers 0 and ends the round, so third is never
    // called.
    second->answer = 0;
    // Taken before Register: the equal counts further down show that a registration holds no
    // reference, so a sink must be unregistered before it goes away.
    const uint32_t counts[] = {first->Count(), second->Count()};
    // Only the byte in the record's length is read: "7", not "7x".
    auto raw = std::make_unique<char[]>(1);
    raw[0] = '7';
    EXPECT_EQ(manager->Register(static_cast<IVeskMessageEvents*>(first.get()), {1, raw.get()}), 0);
    EXPECT_EQ(manager->Register(static_cast<IVeskMessageEvents*>(second.get()), Str("7 junk")), 0);
    EXPECT_EQ(manager->Register(static_cast<IVeskMessageEvents*>(third.get()), Str("7")), 0);
    EXPECT_EQ(manager->Register(static_cast<IVeskMessageEvents*>(first.get()), Str("9")), 0);

    IUnknown* object = static_cast<IVeskMessageEvents*>(third.get());
    EXPECT_EQ(manager->Notify(Str("ignored"), 7, 1, 2, object), 0);
    EXPECT_EQ(first->calls.load(), 1);
    EXPECT_EQ(second->calls.load(), 1);
    EXPECT_EQ(third->calls.load(), 0);
    // Each sink sees the caller's object even after the one before it overwrote its copy.
    EXPECT_EQ(first->lastObject, object);
    EXPECT_EQ(second->lastObject, object);
    EXPECT_EQ(first->Count(), counts[0]);
    EXPECT_EQ(second->Count(), counts[1]);
    // A null object arrives as a null address.
    EXPECT_EQ(manager->Notify(Str(""), 9, 0, 0, nullptr), E_NOTIMPL);
    EXPECT_EQ(first->lastObject, reinterpret_cast<IUnknown*>(-1));

    EXPECT_EQ(manager->Register(nullptr, Str("7")), E_INVALIDARG);
    EXPECT_EQ(manager->Register(static_cast<IVeskMessageEvents*>(first.get()), {1, nullptr}), E_INVALIDARG);
    EXPECT_EQ(manager->Unregister(nullptr), E_INVALIDARG);
    // One call removes the sink from both of its numbers, which the Notify on 9 below confirms:
    // first stays at two calls, one for 7 and one for 9.
    EXPECT_EQ(manager->Unregister(static_cast<IVeskMessageEvents*>(first.get())), 0);
    EXPECT_EQ(manager->Unregister(static_cast<IVeskMessageEvents*>(second.get())), 0);
    EXPECT_EQ(manager->Unregister(static_cast<IVeskMessageEvents*>(third.get())), 0);
    EXPECT_EQ(manager->Notify(Str(""), 7, 0, 0, nullptr), E_NOTIMPL);
    EXPECT_EQ(manager->Notify(Str(""), 9, 0, 0, nullptr), E_NOTIMPL);
    EXPECT_EQ(first->calls.load(), 2);
}

TEST(RegisterNumber, ParsedLikeAtoiWithinTheRecord) {
    struct Case {
        const char* text;
        uint32_t length;
        int32_t number;
    };
    // The length bounds the reading, so 123 with length 2 gives 12. Leading blanks and a sign are
    // accepted, text without leading digits gives 0, and a number too large for 32 bits stops at
    // INT32_MAX.
    for (const Case& c : {Case{"7x", 2, 7}, Case{"  -12", 5, -12}, Case{"123", 2, 12}, Case{"x7", 2, 0},
                          Case{"", 0, 0}, Case{"99999999999", 11, INT32_MAX}, Case{"+5", 2, 5}}) {
        EXPECT_EQ(mabrin::ParseMessageNumber({c.length, c.text}), c.number) << c.text;
    }
}

TEST_F(RegistryTest, NewInstanceMakesLoggers) {
    CInterfacePtr<IVeskLogger> logger;
    // The second argument of NewInstance is a plain number whose use depends on the identifier;
    // for a logger it is the address of these two strings, and zero is refused.
    const tagSTRING names[2] = {Str("mabrin"), Str("Tester")};
    EXPECT_EQ(manager->NewInstance(nullptr, reinterpret_cast<uintptr_t>(names), IID_IVeskLogger,
                                   reinterpret_cast<void**>(logger.put())),
              0);
    ASSERT_TRUE(logger);
    EXPECT_EQ(logger->IsEnabled(6), 0);
    IUnknown* out = reinterpret_cast<IUnknown*>(0x1);
    EXPECT_EQ(manager->NewInstance(nullptr, 0, IID_IVeskLogger, reinterpret_cast<void**>(&out)),
              E_INVALIDARG);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(manager->NewInstance(nullptr, 0, IID_IVeskLogger, nullptr), E_INVALIDARG);
}

// Sixteen different bytes, so a swapped field or byte would show in the logged text.
constexpr IID kUnknownIid{0x01234567, 0x89AB, 0xCDEF, {0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10}};

TEST_F(RegistryTest, UnrecognisedIdentifierIsOfferedToSinks) {
    auto log = CaptureLog();
    IUnknown* out = reinterpret_cast<IUnknown*>(0x1);
    EXPECT_EQ(manager->NewInstance(nullptr, 5, kUnknownIid, reinterpret_cast<void**>(&out)), E_NOTIMPL);
    EXPECT_EQ(out, nullptr);
    EXPECT_TRUE(
        Contains(log->Texts(), "]not support to new instance of {01234567-89AB-CDEF-FEDC-BA9876543210}"));

    // A sink on 7 that serves the request hands its object to the caller.
    auto made = Make<CProbe, IVeskMessageEvents>();
    auto sink = Make<CProbe, IVeskMessageEvents>();
    const uint32_t madeCount = made->Count();
    // The request arrives as message 7 with the manager's address in lparam1 and the address of a
    // NewInstanceRequest in lparam2. That struct carries the identifier and the number 5 given to
    // NewInstance.
    sink->onMessage = [&](uint64_t lparam1, uint64_t lparam2, IUnknown** slot) -> HRESULT {
        const auto* request = reinterpret_cast<const mabrin::NewInstanceRequest*>(lparam2);
        if (lparam1 != reinterpret_cast<uintptr_t>(manager) || *request->riid != kUnknownIid ||
            request->param != 5) {
            return E_NOTIMPL;
        }
        // This reference passes to the caller of NewInstance, which is why the count is one higher
        // until out is released.
        made->AddRef();
        *slot = static_cast<IVeskMessageEvents*>(made.get());
        return 0;
    };
    ASSERT_EQ(manager->Register(static_cast<IVeskMessageEvents*>(sink.get()), Str("7")), 0);
    EXPECT_EQ(manager->NewInstance(nullptr, 5, kUnknownIid, reinterpret_cast<void**>(&out)), 0);
    EXPECT_EQ(out, static_cast<IVeskMessageEvents*>(made.get()));
    EXPECT_EQ(made->Count(), madeCount + 1);
    out->Release();
    EXPECT_EQ(made->Count(), madeCount);

    // Answering 0 without an object serves nothing.
    sink->onMessage = nullptr;
    sink->answer = 0;
    EXPECT_EQ(manager->NewInstance(nullptr, 5, kUnknownIid, reinterpret_cast<void**>(&out)), E_NOTIMPL);
    EXPECT_EQ(out, nullptr);
    // The sink pointer ends with the test and its registration holds no reference, so it has to be
    // taken out first.
    manager->Unregister(static_cast<IVeskMessageEvents*>(sink.get()));
}

TEST_F(RegistryTest, AnswersOnlyItsOwnInterfaces) {
    CInterfacePtr<IVeskMessageObject> asObject;
    EXPECT_EQ(manager->QueryInterface(IID_IVeskMessageObject, reinterpret_cast<void**>(asObject.put())), 0);
    EXPECT_EQ(static_cast<void*>(asObject.get()), static_cast<void*>(manager));
    CInterfacePtr<IUnknown> other;
    // A logger can be made through NewInstance, but the manager itself does not answer for it.
    EXPECT_EQ(manager->QueryInterface(IID_IVeskLogger, reinterpret_cast<void**>(other.put())), E_NOINTERFACE);
}

}  // namespace
