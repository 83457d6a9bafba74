/*
 * Checks two helpers: a first-in, first-out string queue and a table of loaded modules keyed by
 * path. In the queue, Get and Set work on the front entry and Pop removes it. The module table
 * owns what it accepts and frees it in Remove or in its destructor, which the test observes by
 * asking the system whether the module is still loaded.
 */
#include "tavrin/sdk/strings_stack.h"

#include <gtest/gtest.h>

#include "pal/modules.h"
#include "tavrin/sdk/dll_manager.h"
#include "tavrin/sdk/interface_ptr.h"
#include "tavrin/sdk/string_pair.h"
#include "tavrin/sdk/string_setter.h"

namespace {

using vesksdk::MakeStringPair;

std::string Text(tagSTRING s) { return std::string(vesksdk::ViewOf(s)); }

TEST(StringsStack, FirstInFirstOut) {
    CInterfacePtr<IStringsStack> stack(vesksdk::CStringsStack::New(), false);
    ASSERT_TRUE(stack);
    for (const char* t : {"one", "two", "three"}) EXPECT_EQ(stack->Add(MakeStringPair(t)), S_OK);
    EXPECT_EQ(stack->Add(MakeStringPair("")), E_INVALIDARG);
    // A null text is refused even though its length claims 3 characters.
    EXPECT_EQ(stack->Add({3, nullptr}), E_INVALIDARG);

    tagSTRING first{};
    EXPECT_EQ(stack->Get(&first), S_OK);
    EXPECT_EQ(Text(first), "one");
    // Set overwrites the front entry, so uno comes out first in place of one.
    EXPECT_EQ(stack->Set(MakeStringPair("uno")), S_OK);

    vesksdk::CStringSetter out(1);
    std::vector<std::string> popped;
    while (stack->Pop(&out) == S_OK) popped.push_back(out.Text());
    EXPECT_EQ(popped, (std::vector<std::string>{"uno", "two", "three"}));

    // Empty: Pop leaves the setter untouched, Get and Set answer 1.
    out.Set("untouched");
    EXPECT_EQ(stack->Pop(&out), S_FALSE);
    EXPECT_EQ(out.Text(), "untouched");
    EXPECT_EQ(stack->Get(&first), S_FALSE);
    EXPECT_EQ(stack->Set(MakeStringPair("x")), S_FALSE);
    EXPECT_EQ(stack->Pop(nullptr), E_INVALIDARG);
    EXPECT_EQ(stack->Get(nullptr), E_INVALIDARG);

    CInterfacePtr<IStringSetter> setter;
    EXPECT_EQ(stack.As(&setter), S_OK);
    CInterfacePtr<IUnknown> unknown;
    EXPECT_EQ(stack.As(&unknown), S_OK);
    EXPECT_EQ(static_cast<void*>(unknown.get()), static_cast<void*>(stack.get()));
}

TEST(DllManager, KeepsTheFirstModuleOfAPathAndFreesAtTheEnd) {
    HMODULE first = LoadLibraryA(SDK_FIXTURE_MODULE);
    HMODULE second = LoadLibraryA(HOOKS_TELVOR);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    {
        common::CDllManager table;
        EXPECT_TRUE(table.Add("proto/a.so", first));
        // The path is taken, so second is refused and stays loaded, still owned by the test; that
        // is why it can go in under the other path below.
        EXPECT_FALSE(table.Add("proto/a.so", second));
        EXPECT_EQ(table.Find("proto/a.so"), first);
        EXPECT_EQ(table.Find("proto/b.so"), nullptr);
        EXPECT_TRUE(table.Add("proto/b.so", second));
        table.Remove("proto/b.so", true);
        EXPECT_EQ(table.Find("proto/b.so"), nullptr);
        // GetModuleHandleA takes no reference, so null here means the last one was released.
        EXPECT_EQ(GetModuleHandleA(HOOKS_TELVOR), nullptr);
        EXPECT_NE(GetModuleHandleA(SDK_FIXTURE_MODULE), nullptr);
    }
    EXPECT_EQ(GetModuleHandleA(SDK_FIXTURE_MODULE), nullptr);

    HMODULE slot = nullptr;
    common::CDllManager::FreeModuleHandle(&slot);  // an empty slot is left alone
    EXPECT_EQ(slot, nullptr);
}

}  // namespace
