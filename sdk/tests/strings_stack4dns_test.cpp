/*
 * Checks that the DNS variant of the string stack keeps the name apart from the addresses: Get and
 * Set work on the name, while Add and Pop work on a first-in, first-out list. The name is
 * therefore there before the first address and after the last.
 */
#include "tavrin/sdk/strings_stack4dns.h"

#include <gtest/gtest.h>

#include "tavrin/sdk/interface_ptr.h"
#include "tavrin/sdk/string_pair.h"
#include "tavrin/sdk/string_setter.h"

namespace {

using vesksdk::MakeStringPair;

TEST(StringsStack4DNS, NamesTheAnswerAndHandsOutItsAddresses) {
    CInterfacePtr<IStringsStack> stack(vesksdk::CStringsStack4DNS::New("host.example"), false);
    ASSERT_TRUE(stack);
    tagSTRING name{};
    EXPECT_EQ(stack->Get(&name), S_OK);  // a name even before any address
    EXPECT_EQ(vesksdk::ViewOf(name), "host.example");
    for (const char* a : {"10.0.0.1", "10.0.0.2"}) EXPECT_EQ(stack->Add(MakeStringPair(a)), S_OK);
    // This replaces the name; the first address stays, as the popped list shows.
    EXPECT_EQ(stack->Set(MakeStringPair("canonical.example")), S_OK);
    EXPECT_EQ(stack->Get(&name), S_OK);
    EXPECT_EQ(vesksdk::ViewOf(name), "canonical.example");

    vesksdk::CStringSetter out(1);
    std::vector<std::string> popped;
    while (stack->Pop(&out) == S_OK) popped.push_back(out.Text());
    EXPECT_EQ(popped, (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));
    EXPECT_EQ(stack->Get(&name), S_OK);  // the name outlives the addresses
    EXPECT_EQ(stack->Get(nullptr), E_INVALIDARG);
    CInterfacePtr<IStringSetter> setter;
    EXPECT_EQ(stack.As(&setter), S_OK);
}

}  // namespace
