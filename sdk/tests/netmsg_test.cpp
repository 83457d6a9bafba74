// The message object of the text protocols and percent-encoding.
#include "tavrin/sdk/netmsg.h"

#include <gtest/gtest.h>

#include <string>

#include "tavrin/sdk/interface_ptr.h"
#include "tavrin/sdk/keyval_setter.h"
#include "tavrin/sdk/url_escape.h"

namespace {

tagSTRING S(const char* text) { return vesksdk::MakeStringPair(text); }

std::string Field(const tagSTRING& s) { return std::string(vesksdk::ViewOf(s)); }

TEST(Netmsg, StartLineAndHeadersThroughEveryFace) {
    CInterfacePtr<vesksdk::CNetmsg> msg(vesksdk::NewNetmsg(), false);
    ASSERT_TRUE(msg);
    EXPECT_EQ(msg->GetStartLine(nullptr, nullptr, nullptr), 0);
    ASSERT_EQ(msg->SetStartLine(S("GET"), S("/x"), S("1.1")), 0);
    tagSTRING a{}, b{}, c{};
    ASSERT_EQ(msg->GetStartLine(&a, &b, &c), 0);
    EXPECT_EQ(Field(a) + " " + Field(b) + " " + Field(c), "GET /x 1.1");
    ASSERT_EQ(msg->SetStartLine(S(""), S(""), S("")), 0);
    ASSERT_EQ(msg->GetStartLine(&a, &b, &c), 0);
    EXPECT_EQ(a.length + b.length + c.length, 0u);

    // Reached as IKeyvalSetter, INetmsg and IUnknown; hidden keys stay out of the serialised form.
    CInterfaceQIPtr<IKeyvalSetter> set(static_cast<INetmsg*>(msg.get()));
    CInterfaceQIPtr<INetmsg> again(set.get());
    CInterfaceQIPtr<IUnknown> unknown(set.get());
    ASSERT_TRUE(set && again && unknown);
    CInterfaceQIPtr<IVeskIoDevice> none(set.get());
    EXPECT_FALSE(none);
    vesksdk::SetKeyvalString(set.get(), "Host", "a.b");
    vesksdk::SetKeyvalString(set.get(), ";dattype", "x");
    std::string text;
    ASSERT_EQ(vesksdk::SerializeToString(set.get(), ": ", "\r\n", &text), 0);
    EXPECT_EQ(text, "Host: a.b\r\n");
}

TEST(UrlEscape, Table) {
    struct Case {
        std::string in;
        const char* keep;
        const char* escape;
        const char* out;
    } cases[] = {
        {"a.b-c_~9", nullptr, nullptr, "a.b-c_~9"},          {"%41%4g%", nullptr, nullptr, "%41%254g%25"},
        {"a b\r\n", nullptr, nullptr, "a%20b%0D%0A"},        {"\x80\xff", nullptr, nullptr, "%80%FF"},
        {"a&b=c/d", nullptr, "&=", "a%26b%3Dc/d"},           {"a&b", "&", "&", "a&b"},
        {std::string("a\0b", 3), nullptr, nullptr, "a%00b"}, {"", nullptr, nullptr, ""},
    };
    for (const Case& c : cases) {
        std::string out = "old";
        EXPECT_EQ(vesksdk::UrlEscape(c.in.data(), c.in.size(), &out, c.keep, c.escape), c.out) << c.in;
    }
}

}  // namespace
