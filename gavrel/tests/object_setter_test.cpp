// The setter through which a handler takes back the object a host stored under ";resultp".
#include "tavrin/sdk/object_setter.h"

#include <gtest/gtest.h>

#include <atomic>

#include "tavrin/sdk/keyval_setter.h"
#include "tavrin/sdk/string_pair.h"

namespace {

class CLive final : public vesksdk::CComObject<CLive, vesksdk::CMultiThreadModelObject, IVeskMessageEvents> {
public:
    explicit CLive(std::atomic<int>* live) noexcept : m_live(live) { m_live->fetch_add(1); }
    ~CLive() override { m_live->fetch_sub(1); }
    HRESULT OnMessage(uint32_t, uint64_t, uint64_t, IUnknown**) noexcept override { return 0; }

private:
    std::atomic<int>* m_live;
};

IUnknown* NewLive(std::atomic<int>* live) {
    IVeskMessageEvents* made = nullptr;
    EXPECT_EQ(vesksdk::CreateObject<CLive>(&made, live), 0);
    return made;
}

TEST(ObjectSetter, TextOrObjectAndTheirReferences) {
    std::atomic<int> live{0};
    {
        vesksdk::CObjectSetter setter(1);
        tagSTRING out{};
        EXPECT_EQ(setter.Get(&out), 0);
        EXPECT_EQ(out.length, 0u);
        EXPECT_NE(static_cast<const char*>(out.text), nullptr);
        ASSERT_EQ(setter.Set(vesksdk::MakeStringPair("tcp://a:1")), 0);
        EXPECT_EQ(setter.Get(&out), 0);
        EXPECT_EQ(std::string(out.text, out.length), "tcp://a:1");

        IUnknown* first = NewLive(&live);
        IUnknown* second = NewLive(&live);
        ASSERT_EQ(setter.Set(vesksdk::MakeObjectPair(first)), 0);
        first->Release();  // the setter's reference keeps it
        EXPECT_EQ(live.load(), 2);
        EXPECT_EQ(setter.Get(&out), 1);
        EXPECT_EQ(static_cast<const void*>(out.text), first);
        // A second object replaces the first, whose reference goes.
        ASSERT_EQ(setter.Set(vesksdk::MakeObjectPair(second)), 0);
        second->Release();
        EXPECT_EQ(live.load(), 1);
        EXPECT_EQ(setter.Object(), second);
    }
    // The destructor lets the last one go.
    EXPECT_EQ(live.load(), 0);

    // Taken over from the constructor without a reference of its own; Reset lets it go.
    vesksdk::CObjectSetter owner(1, NewLive(&live));
    EXPECT_EQ(live.load(), 1);
    owner.Reset();
    EXPECT_EQ(live.load(), 0);
}

TEST(ObjectSetter, TakesTheObjectAHostStoredInAKeyValueSet) {
    std::atomic<int> live{0};
    CInterfacePtr<IKeyvalSetter> set(vesksdk::CKeyvalSetter::New(), false);
    IUnknown* object = NewLive(&live);
    ASSERT_EQ(set->Set(vesksdk::MakeStringPair(";resultp"), 0, vesksdk::MakeObjectPair(object)), 0);
    object->Release();
    vesksdk::CObjectSetter setter(1);
    set->Get(vesksdk::MakeStringPair(";resultp"), 0, 0, &setter);
    EXPECT_EQ(setter.Object(), object);
    set = nullptr;
    EXPECT_EQ(live.load(), 1);
    setter.Reset();
    EXPECT_EQ(live.load(), 0);
}

}  // namespace
