#include "tavrin/sdk/out_param.h"

#include <gtest/gtest.h>

#include <atomic>

#include "fake_manager.h"
#include "tavrin/sdk/com_object.h"

namespace {

std::atomic<int> g_live{0};

class CCounted final
    : public vesksdk::CComObject<CCounted, vesksdk::CMultiThreadModelObject, IStringSetter, IObjectHolder> {
public:
    CCounted() { g_live.fetch_add(1); }
    ~CCounted() override { g_live.fetch_sub(1); }
    HRESULT Get(tagSTRING*) noexcept override { return S_FALSE; }
    HRESULT Set(tagSTRING) noexcept override { return S_OK; }
    // IObjectHolder: index 1 hands out a fresh object through the IID asked for; the IID is recorded.
    HRESULT Get(uint32_t index, uint32_t, REFIID riid, void** ppv) noexcept override {
        lastIid = riid;
        *ppv = nullptr;
        if (index != 1) return E_NOTIMPL;
        CInterfacePtr<IStringSetter> other;
        vesksdk::CreateObject<CCounted>(other.put());
        return other->QueryInterface(riid, ppv);
    }
    HRESULT Set(uint32_t, uint32_t, IUnknown*) noexcept override { return E_NOTIMPL; }
    IID lastIid{};
    uint32_t Count() {
        AddRef();
        return Release();
    }
};

CInterfacePtr<CCounted> Make() {
    IStringSetter* made = nullptr;
    EXPECT_EQ(vesksdk::CreateObject<CCounted>(&made), S_OK);
    return CInterfacePtr<CCounted>(static_cast<CCounted*>(made), false);
}

TEST(OutParam, QueryIntoHoldsTheAnswerAndReleasesWhatWasHeld) {
    const int live = g_live.load();
    {
        auto object = Make();
        auto previous = Make();
        CInterfacePtr<IStringSetter> setter(static_cast<IStringSetter*>(previous.get()));
        previous = nullptr;
        EXPECT_EQ(g_live.load(), live + 2);

        EXPECT_EQ(vesksdk::QueryInto(static_cast<IObjectHolder*>(object.get()), &setter), S_OK);
        EXPECT_EQ(g_live.load(), live + 1);  // the old one went before the call
        EXPECT_EQ(setter.get(), static_cast<IStringSetter*>(object.get()));
        EXPECT_EQ(object->Count(), 2u);

        CInterfacePtr<ITavrin> none;
        EXPECT_EQ(vesksdk::QueryInto(static_cast<IStringSetter*>(object.get()), &none), E_NOINTERFACE);
        EXPECT_FALSE(none);
        EXPECT_EQ(vesksdk::QueryInto(nullptr, &setter), E_POINTER);
        EXPECT_FALSE(setter);
        EXPECT_EQ(object->Count(), 1u);
    }
    EXPECT_EQ(g_live.load(), live);
}

// The IID sent is the holder's own, and the holder adopts the callee's reference without adding one.
TEST(OutParam, PutVoidAndIidOfTravelTogether) {
    const int live = g_live.load();
    {
        auto holder = Make();
        CInterfacePtr<IObjectHolder> got;
        EXPECT_EQ(holder->Get(1, 0, vesksdk::IidOf(got), vesksdk::PutVoid(got)), S_OK);
        EXPECT_EQ(holder->lastIid, IID_IObjectHolder);
        ASSERT_TRUE(got);
        EXPECT_EQ(static_cast<CCounted*>(got.get())->Count(), 1u);
        EXPECT_EQ(g_live.load(), live + 2);

        CInterfacePtr<IStringSetter> text;
        EXPECT_EQ(vesksdk::HolderGetInto(static_cast<IObjectHolder*>(holder.get()), 1, 0, &text), S_OK);
        EXPECT_EQ(holder->lastIid, IID_IStringSetter);
        EXPECT_EQ(vesksdk::HolderGetInto(static_cast<IObjectHolder*>(holder.get()), 2, 0, &text), E_NOTIMPL);
        EXPECT_FALSE(text);
        EXPECT_EQ(g_live.load(), live + 2);
    }
    EXPECT_EQ(g_live.load(), live);
}

// Hosts chain their calls in one condition: the holder is filled when its call returns, not at the end.
TEST(OutParam, TheNextCallOfAConditionSeesTheHolderFilled) {
    const int live = g_live.load();
    {
        auto holder = Make();
        CInterfacePtr<IObjectHolder> got;
        bool seen = false;
        if (holder->Get(1, 0, vesksdk::IidOf(got), vesksdk::PutVoid(got)) != S_OK ||
            !(seen = got.get() != nullptr)) {
            ADD_FAILURE() << "the call failed";
        }
        EXPECT_TRUE(seen);
    }
    EXPECT_EQ(g_live.load(), live);
}

TEST(OutParam, GetInstanceIntoAsksForTheHoldersInterfaceByName) {
    const int live = g_live.load();
    fake::Manager manager;
    auto object = Make();
    manager.objects["widget"] = static_cast<IStringSetter*>(object.get());

    CInterfacePtr<IObjectHolder> holder;
    EXPECT_EQ(vesksdk::GetInstanceInto(&manager, "com.app.widget", &holder), S_OK);
    EXPECT_EQ(holder.get(), static_cast<IObjectHolder*>(object.get()));
    CInterfacePtr<IKeyvalSetter> wrong;
    EXPECT_EQ(vesksdk::GetInstanceInto(&manager, "widget", &wrong), E_NOINTERFACE);
    EXPECT_FALSE(wrong);
    EXPECT_EQ(vesksdk::GetInstanceInto(&manager, "", &holder), S_FALSE);  // no such name
    EXPECT_FALSE(holder);
    EXPECT_EQ(vesksdk::GetInstanceInto(nullptr, "widget", &holder), E_POINTER);
    EXPECT_EQ(object->Count(), 1u);
    object = nullptr;
    EXPECT_EQ(g_live.load(), live);
}

}  // namespace
