/*
 * Pins down the DNS wire format code byte by byte: writing a query, reading a name, reading a
 * whole reply and drawing an answer from it. Queries are compared with bytes written out in hex.
 * Replies are put together by ReplyBuilder or from hex, read with ReadReply and, for the
 * extraction tests, passed to ExtractAnswer together with a FakeRequest that supplies the question
 * and notes the canonical names it is given. Several limits are tested on both sides, with the
 * last value that works and the first that does not.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dns_codec.h"
#include "dns_test_support.h"
#include "reply_builder.h"
#include "tavrin/results.h"
#include "tavrin/wire_values.h"

namespace {

using dns::DnsOutcome;
using dnstest::Bytes;
using dnstest::Labels;
using dnstest::Pointer;
using dnstest::ReplyBuilder;
using Strings = std::vector<std::string>;
constexpr uint16_t Q = dnstest::kQuestionAt;

// The request as the extract step sees it; SetCanonical answers as a look-up whose alias step was or was not
// taken before.
class FakeRequest final : public dns::IDnsRequestView {
public:
    FakeRequest(std::string name, uint32_t family, uint16_t id, HRESULT setAnswer = 0)
        : m_name(std::move(name)), m_family(family), m_id(id), m_setAnswer(setAnswer) {}
    void Question(std::string* name, uint32_t* family, uint16_t* id) override {
        *name = m_name;
        *family = m_family;
        *id = m_id;
    }
    HRESULT SetCanonical(std::string_view name) override {
        canonical.emplace_back(name);
        return m_setAnswer;
    }
    Strings canonical;

private:
    std::string m_name;
    uint32_t m_family;
    uint16_t m_id;
    HRESULT m_setAnswer;
};

dns::DnsExtract Extract(const Bytes& bytes, FakeRequest& request) {
    dns::DnsReply reply;
    // A failed read is reported with EXPECT_TRUE because gtest's ASSERT macros can only be used in
    // functions that return void.
    EXPECT_TRUE(dns::ReadReply(bytes.data(), bytes.size(), &reply));
    return dns::ExtractAnswer(reply, request);
}

TEST(DnsQuery, ExactBytesForBothTypes) {
    // The 24 bytes are a 12-byte header (id 0x1234, recursion desired, one question), 8 bytes of
    // name (1 'a' 4 'test' 0) and 2 bytes each of type and class. Only the type differs: 1 for A,
    // 0x1c for AAAA.
    const Bytes a = dnstest::Hex("12 34 01 00 00 01 00 00 00 00 00 00 01 61 04 74 65 73 74 00 00 01 00 01");
    const Bytes aaaa =
        dnstest::Hex("12 34 01 00 00 01 00 00 00 00 00 00 01 61 04 74 65 73 74 00 00 1c 00 01");
    for (const char* name : {"a.test", "a.test."}) {
        Bytes out(64, 0xEE);
        ASSERT_EQ(dns::WriteQuery(0x1234, out.data(), out.size(), name, dns::kTypeA), a.size()) << name;
        EXPECT_EQ(Bytes(out.begin(), out.begin() + 24), a) << name;
        ASSERT_EQ(dns::WriteQuery(0x1234, out.data(), out.size(), name, dns::kTypeAaaa), aaaa.size()) << name;
        EXPECT_EQ(Bytes(out.begin(), out.begin() + 24), aaaa) << name;
    }
    EXPECT_EQ(dns::QuestionTypeOf(VESK_AF_INET), dns::kTypeA);
    EXPECT_EQ(dns::QuestionTypeOf(VESK_AF_INET6), dns::kTypeAaaa);
}

TEST(DnsQuery, SizesAndNamesThatCannotBeWritten) {
    Bytes out(600);
    const std::string ten = "abcde.fghi";
    // The query takes 18 bytes more than the text: 12 of header, one length byte more than there
    // are dots, the closing zero, and 4 of type and class. Ten text bytes make 28; a buffer of 27
    // gives 0.
    EXPECT_EQ(dns::WriteQuery(1, out.data(), out.size(), ten, dns::kTypeA), 28u);
    EXPECT_EQ(dns::WriteQuery(1, out.data(), ten.size() + 17, ten, dns::kTypeA), 0u);
    EXPECT_EQ(dns::WriteQuery(1, out.data(), ten.size() + 18, ten, dns::kTypeA), 28u);
    EXPECT_EQ(dns::WriteQuery(1, nullptr, 100, ten, dns::kTypeA), 0u);

    const std::string label63(63, 'a');
    const std::string label64(64, 'a');
    // Four labels of 63 and one of 61: 253 text bytes, 255 on the wire.
    const std::string longest = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
    ASSERT_EQ(longest.size(), 253u);
    EXPECT_EQ(dns::WriteQuery(1, out.data(), out.size(), label63, dns::kTypeA), 12 + 65 + 4u);
    EXPECT_EQ(dns::WriteQuery(1, out.data(), out.size(), longest, dns::kTypeA), 12 + 255 + 4u);
    // The limit is on the wire form, so this text of 254 bytes still passes, while tooLong, also
    // 254, needs 256 and fails.
    EXPECT_EQ(dns::WriteQuery(1, out.data(), out.size(), longest + ".", dns::kTypeA), 12 + 255 + 4u);
    const std::string tooLong = longest + "b";
    const std::string name256 = longest + ".bb";
    for (const std::string& bad : {std::string(), std::string("."), std::string("a..b"), std::string(".a"),
                                   std::string("a.."), label64, label64 + ".test", tooLong, name256}) {
        EXPECT_EQ(dns::WriteQuery(1, out.data(), out.size(), bad, dns::kTypeA), 0u)
            << bad.size() << " " << bad;
    }
}

TEST(DnsName, PointersLeadInsideTheMessageAndNeverLoop) {
    // Offsets 12.. hold the name under test; "a.test" sits at 20.
    struct Case {
        const char* what;
        Bytes at12;
        // Bytes taken up at offset 12, not the length of the name a pointer leads to; 0 means the
        // name cannot be read, and then name is not checked.
        size_t used;
        const char* name;
    };
    const Bytes atest = Labels("a.test");
    // A pointer is two bytes with the top bits 11, so the plain pointer uses 2 and 'x' plus a
    // pointer 4. The cycle goes 12, 14, 12; offset 200 lies beyond the 28 bytes of message; 0x40
    // has the top bits 01, which are neither a label nor a pointer.
    const Case cases[] = {
        {"labels", Labels("b.c"), 5, "b.c"},
        {"pointer", Pointer(20), 2, "a.test"},
        {"label then pointer", Bytes{1, 'x', 0xC0, 20}, 4, "x.a.test"},
        {"self pointer", Pointer(12), 0, ""},
        {"two-pointer cycle", Bytes{0xC0, 14, 0xC0, 12}, 0, ""},
        {"pointer past the end", Pointer(200), 0, ""},
        {"reserved label type", Bytes{0x40, 1}, 0, ""},
        {"label past the end", Bytes{60, 'a'}, 0, ""},
        {"pointer cut short", Bytes{0xC0}, 0, ""},
    };
    for (const Case& c : cases) {
        Bytes message(12, 0);
        message.insert(message.end(), c.at12.begin(), c.at12.end());
        message.resize(20, 0);
        message.insert(message.end(), atest.begin(), atest.end());
        // These two cases end with their own bytes. Otherwise the zero padding would complete the
        // lone 0xC0 into a pointer to offset 0.
        const size_t end =
            c.what == std::string("pointer cut short") || c.what == std::string("label past the end")
                ? 12 + c.at12.size()
                : message.size();
        std::string name;
        bool valid = false;
        EXPECT_EQ(dns::ReadName(message.data(), message.size(), 12, end, &name, &valid), c.used) << c.what;
        if (c.used != 0) {
            EXPECT_EQ(name, c.name) << c.what;
            EXPECT_TRUE(valid) << c.what;
        }
    }
}

TEST(DnsName, LimitsOfLengthAndPointerCount) {
    // A chain of 127 pointers reads; 128 does not.
    for (const int pointers : {127, 128}) {
        Bytes message(12, 0);
        // Pointer i sits at 12 + 2i and leads to the next one; the last leads to the label a
        // behind them, which is at 266 for 127 pointers. The name still takes only the 2 bytes of
        // the first pointer.
        for (int i = 0; i < pointers; ++i) {
            const Bytes p = Pointer(static_cast<uint16_t>(12 + 2 * (i + 1)));
            message.insert(message.end(), p.begin(), p.end());
        }
        const Bytes a = Labels("a");
        message.insert(message.end(), a.begin(), a.end());
        std::string name;
        bool valid = false;
        EXPECT_EQ(dns::ReadName(message.data(), message.size(), 12, message.size(), &name, &valid),
                  pointers == 127 ? 2u : 0u)
            << pointers;
    }
    // 255 wire bytes read, 256 do not; upper case reads lower; a label with "." or a blank is invalid.
    const std::string label63(63, 'A');
    const std::string longest = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
    for (const auto& [text, ok] : {std::pair{longest, true}, std::pair{longest + "b", false}}) {
        Bytes message(12, 0);
        const Bytes l = Labels(text);
        message.insert(message.end(), l.begin(), l.end());
        std::string name;
        bool valid = false;
        const size_t used = dns::ReadName(message.data(), message.size(), 12, message.size(), &name, &valid);
        EXPECT_EQ(used, ok ? 255u : 0u);
        if (ok) {
            EXPECT_EQ(name.substr(0, 3), "aaa");
        }
    }
    // A label that is well formed but holds a dot, a blank or 0x7F is still measured, 5, 5 and 3
    // bytes here, so a reader can step over it; only valid turns false. It starts as true to show
    // that ReadName clears it.
    for (const Bytes& label : {Bytes{3, 'a', '.', 'b', 0}, Bytes{3, 'a', ' ', 'b', 0}, Bytes{1, 0x7F, 0}}) {
        Bytes message(12, 0);
        message.insert(message.end(), label.begin(), label.end());
        std::string name;
        bool valid = true;
        EXPECT_EQ(dns::ReadName(message.data(), message.size(), 12, message.size(), &name, &valid),
                  label.size());
        EXPECT_FALSE(valid);
    }
}

TEST(DnsReply, MessagesThatAreRejected) {
    // The untouched reply must read first, so that the rejections of its altered copies come from
    // the alteration alone.
    const Bytes good = ReplyBuilder(1, "a.test", dns::kTypeA).A(Pointer(Q), 1, 1).bytes();
    dns::DnsReply reply;
    ASSERT_TRUE(dns::ReadReply(good.data(), good.size(), &reply));
    struct Case {
        const char* what;
        Bytes bytes;
    };
    Bytes query = good;
    query[2] &= 0x7F;
    Bytes twoQuestions = good;
    twoQuestions[5] = 2;
    Bytes noQuestion = good;
    noQuestion[5] = 0;
    Bytes huge = good;
    huge.resize(65536, 0);
    Bytes selfQuestion = dnstest::Hex("00 01 81 80 00 01 00 00 00 00 00 00 c0 0c 00 01 00 01");
    Bytes shortQuestion = ReplyBuilder(1, "a.test", dns::kTypeA).bytes();
    shortQuestion.resize(shortQuestion.size() - 1);
    // A single label of three bytes, a.b, whose text would look like two labels.
    Bytes badQuestion = dnstest::Hex("00 01 81 80 00 01 00 00 00 00 00 00 03 61 2e 62 00 00 01 00 01");
    Bytes rootQuestion = dnstest::Hex("00 01 81 80 00 01 00 00 00 00 00 00 00 00 01 00 01");
    const Case cases[] = {
        {"query bit clear", query},
        {"two questions", twoQuestions},
        {"no question", noQuestion},
        {"over 65535 bytes", huge},
        {"12 bytes", Bytes(good.begin(), good.begin() + 12)},
        {"question loops", selfQuestion},
        {"question type cut", shortQuestion},
        {"question label with a dot", badQuestion},
        {"empty question", rootQuestion},
    };
    for (const Case& c : cases)
        EXPECT_FALSE(dns::ReadReply(c.bytes.data(), c.bytes.size(), &reply)) << c.what;
    EXPECT_FALSE(dns::ReadReply(nullptr, 100, &reply));
}

TEST(DnsReply, RecordsAreReadUntilTheFirstThatCannotBe) {
    ReplyBuilder reply(7, "A.Test", dns::kTypeA);
    reply
        .A(Pointer(Q), 10, 1)                                         // compressed
        .A(Labels("a.test"), 10, 2)                                   // written out
        .A(Labels("A.TEST"), 10, 3)                                   // another case
        .Record(Pointer(Q), dns::kTypeA, 10, Bytes{1, 2, 3, 4, 5})    // five data bytes: skipped
        .Record(Pointer(Q), dns::kTypeA, 10, Bytes{127, 0, 0, 9}, 3)  // another class: skipped
        .Aaaa(Pointer(Q), 10, 1)
        .A(Pointer(300), 10, 4);  // owner at offset 300
    // The last owner is a forward pointer, so the gap up to offset 300 is filled and the name put
    // there, behind the records.
    const size_t pointerRecordEnd = reply.size();
    reply.Append(Bytes(300 - pointerRecordEnd, 0)).Append(Labels("a.test"));
    dns::DnsReply parsed;
    ASSERT_TRUE(dns::ReadReply(reply.bytes().data(), reply.size(), &parsed));
    EXPECT_EQ(parsed.id, 7);
    EXPECT_EQ(parsed.question, "a.test");
    EXPECT_EQ(parsed.questionType, dns::kTypeA);
    // Compressed, written-out, other-case and forward-pointer owners all come together under one
    // lower-case key.
    ASSERT_EQ(parsed.owners.size(), 1u);
    Strings texts;
    for (const dns::DnsRecord& r : parsed.owners.at("a.test")) texts.push_back(r.text);
    // The order is that of the reply, without the two skipped records. The AAAA record stays
    // although the question was for A: choosing by type is left to ExtractAnswer.
    EXPECT_EQ(texts, (Strings{"127.0.0.1", "127.0.0.2", "127.0.0.3", "::1", "127.0.0.4"}));

    // A record cut short ends the reading; the records before it count.
    ReplyBuilder cut(7, "a.test", dns::kTypeA);
    cut.A(Pointer(Q), 10, 1).A(Pointer(Q), 10, 2);
    cut.bytes().resize(cut.size() - 2);
    ASSERT_TRUE(dns::ReadReply(cut.bytes().data(), cut.size(), &parsed));
    ASSERT_EQ(parsed.owners.at("a.test").size(), 1u);
    // So does an owner that cannot be read, and an answer count larger than the records.
    ReplyBuilder bad(7, "a.test", dns::kTypeA);
    // 0x3FFF is the largest offset a pointer can hold and lies beyond this message. The third
    // record is sound but comes after the bad one, so it is not read.
    bad.A(Pointer(Q), 10, 1).A(Pointer(0x3FFF), 10, 2).A(Pointer(Q), 10, 3).Answers(9);
    ASSERT_TRUE(dns::ReadReply(bad.bytes().data(), bad.size(), &parsed));
    EXPECT_EQ(parsed.owners.at("a.test").size(), 1u);
}

TEST(DnsReply, TimeToLiveIsCappedAndNeverZero) {
    // Kept in eight bits without a cap, 256 would become 0 and 300 would become 44; both must give
    // 255. A time of 0 is raised to 1.
    const std::pair<uint32_t, uint8_t> cases[] = {{0, 1},     {1, 1},      {255, 255},        {256, 255},
                                                  {300, 255}, {3600, 255}, {0xFFFFFFFF, 255}, {44, 44}};
    for (const auto& [ttl, expected] : cases) {
        ReplyBuilder reply(1, "a.test", dns::kTypeA);
        reply.A(Pointer(Q), ttl, 1);
        FakeRequest request("a.test", VESK_AF_INET, 1);
        const dns::DnsExtract e = Extract(reply.bytes(), request);
        ASSERT_EQ(e.outcome, DnsOutcome::Answer) << ttl;
        EXPECT_EQ(e.ttl, expected) << ttl;
    }
}

struct ExtractCase {
    const char* what;
    Bytes reply;
    uint32_t family;
    HRESULT setAnswer;
    DnsOutcome outcome;
    uint32_t error;
    Strings addresses;
    Strings canonical;  // the names given to SetCanonical
    std::string alias;
};

std::vector<ExtractCase> ExtractCases() {
    std::vector<ExtractCase> cases;
    const auto at = [](const ReplyBuilder& r) { return static_cast<uint16_t>(r.size()); };
    {
        // q -> a -> b with b's addresses, and an unrelated owner's.
        ReplyBuilder r(1, "q.test", dns::kTypeA);
        // The chain is followed to b.test, whose two records count in spite of the capital B, and
        // only this last name goes to SetCanonical. The address of x.test is left out.
        r.Cname(Pointer(Q), 60, Labels("a.test"));
        r.Cname(Labels("a.test"), 60, Labels("b.test"));
        r.A(Labels("x.test"), 60, 9).A(Labels("b.test"), 60, 1).A(Labels("B.test"), 30, 2);
        cases.push_back({"alias chain",
                         r.bytes(),
                         VESK_AF_INET,
                         0,
                         DnsOutcome::Answer,
                         0,
                         {"127.0.0.1", "127.0.0.2"},
                         {"b.test"},
                         ""});
    }
    {
        ReplyBuilder r(1, "q.test", dns::kTypeA);
        r.A(Labels("x.test"), 60, 9);
        cases.push_back(
            {"unrelated owner alone", r.bytes(), VESK_AF_INET, 0, DnsOutcome::NoName, 0, {}, {}, ""});
    }
    // The same reply is tried twice. SetCanonical gets b.test both times; its result 0 lets the
    // alias be asked, its result 1 means that was done before, and the reply is dropped instead of
    // asking again.
    for (const HRESULT before : {0, 1}) {
        ReplyBuilder r(1, "q.test", dns::kTypeA);
        r.Cname(Pointer(Q), 60, Labels("a.test"));
        // a.test takes 8 bytes on the wire and ends the first record, so it starts 8 before the
        // current end.
        const uint16_t target = static_cast<uint16_t>(at(r) - 8);  // a.test inside the record's data
        r.Cname(Pointer(target), 60, Labels("b.test"));
        cases.push_back({before == 0 ? "alias only, first step" : "alias only, step taken before",
                         r.bytes(),
                         VESK_AF_INET,
                         before,
                         before == 0 ? DnsOutcome::AskAlias : DnsOutcome::Drop,
                         0,
                         {},
                         {"b.test"},
                         before == 0 ? "b.test" : ""});
    }
    {
        ReplyBuilder r(1, "q.test", dns::kTypeA);
        // q leads to a and a back to q: the walk must end, and no canonical name is set.
        r.Cname(Pointer(Q), 60, Labels("a.test")).Cname(Labels("a.test"), 60, Labels("q.test"));
        cases.push_back({"alias loop", r.bytes(), VESK_AF_INET, 0, DnsOutcome::NoName, 0, {}, {}, ""});
    }
    {
        ReplyBuilder r(1, "q.test", dns::kTypeAaaa);
        r.A(Pointer(Q), 60, 1).A(Pointer(Q), 60, 2);
        cases.push_back(
            {"A records in an AAAA reply", r.bytes(), VESK_AF_INET6, 0, DnsOutcome::NoName, 0, {}, {}, ""});
    }
    {
        ReplyBuilder r(1, "q.test", dns::kTypeAaaa);
        r.A(Pointer(Q), 60, 1).Aaaa(Pointer(Q), 60, 2);
        cases.push_back(
            {"AAAA among A", r.bytes(), VESK_AF_INET6, 0, DnsOutcome::Answer, 0, {"::2"}, {"q.test"}, ""});
    }
    cases.push_back({"rcode 3",
                     ReplyBuilder(1, "q.test", dns::kTypeA, 3).bytes(),
                     VESK_AF_INET,
                     0,
                     DnsOutcome::Answer,
                     3,
                     {},
                     {},
                     ""});
    {
        ReplyBuilder r(1, "q.test", dns::kTypeA, 0, true);
        r.A(Pointer(Q), 60, 1);
        cases.push_back({"truncated with answers",
                         r.bytes(),
                         VESK_AF_INET,
                         0,
                         DnsOutcome::Answer,
                         0,
                         {"127.0.0.1"},
                         {"q.test"},
                         ""});
    }
    {
        // A truncated reply with no address is dropped rather than taken as NoName or AskAlias,
        // since what is absent may have been cut off. The first case copies the bytes before the
        // alias is added.
        ReplyBuilder r(1, "q.test", dns::kTypeA, 0, true);
        cases.push_back({"truncated without", r.bytes(), VESK_AF_INET, 0, DnsOutcome::Drop, 0, {}, {}, ""});
        r.Cname(Pointer(Q), 60, Labels("a.test"));
        cases.push_back(
            {"truncated with an alias only", r.bytes(), VESK_AF_INET, 0, DnsOutcome::Drop, 0, {}, {}, ""});
    }
    {
        // An owner or a target that could read as another name is no owner and no alias.
        ReplyBuilder r(1, "q.test", dns::kTypeA);
        r.A(Bytes{6, 'q', '.', 't', 'e', 's', 't', 0}, 60, 1);
        r.Cname(Pointer(Q), 60, Bytes{3, 'a', ' ', 'b', 0});
        cases.push_back(
            {"invalid owner and target", r.bytes(), VESK_AF_INET, 0, DnsOutcome::NoName, 0, {}, {}, ""});
    }
    {
        // The alias target must end inside the record's data.
        ReplyBuilder r(1, "q.test", dns::kTypeA);
        Bytes target = Labels("a.test");
        // The data is one byte short and the missing closing zero follows the record, so the name
        // could be read in the message but ends outside its data.
        r.Record(Pointer(Q), dns::kTypeCname, 60, Bytes(target.begin(), target.end() - 1));
        r.Append(Bytes{0});
        cases.push_back(
            {"target past its data", r.bytes(), VESK_AF_INET, 0, DnsOutcome::NoName, 0, {}, {}, ""});
    }
    for (const auto& [what, id, name, type] :
         {std::tuple{"another id", uint16_t{2}, "q.test", dns::kTypeA},
          std::tuple{"another name", uint16_t{1}, "r.test", dns::kTypeA},
          std::tuple{"another type", uint16_t{1}, "q.test", dns::kTypeAaaa}}) {
        ReplyBuilder r(id, name, type);
        // Both types are present and the outcome is Drop, not NoName: a reply to another question
        // says nothing about this one.
        r.A(Pointer(Q), 60, 1).Aaaa(Pointer(Q), 60, 1);
        cases.push_back({what, r.bytes(), VESK_AF_INET, 0, DnsOutcome::Drop, 0, {}, {}, ""});
    }
    return cases;
}

TEST(DnsExtract, TableOfReplies) {
    for (const ExtractCase& c : ExtractCases()) {
        // The request's name ends in a dot and the names in the replies do not; they must match
        // all the same. The id is 1, as in every case but the one named "another id".
        FakeRequest request("q.test.", c.family, 1, c.setAnswer);
        const dns::DnsExtract e = Extract(c.reply, request);
        EXPECT_EQ(e.outcome, c.outcome) << c.what;
        EXPECT_EQ(e.error, c.error) << c.what;
        EXPECT_EQ(e.addresses, c.addresses) << c.what;
        EXPECT_EQ(request.canonical, c.canonical) << c.what;
        EXPECT_EQ(e.alias, c.alias) << c.what;
    }
}

TEST(DnsExtract, AtMost255AddressesInOneAnswer) {
    ReplyBuilder reply(1, "a.test", dns::kTypeA);
    for (int i = 0; i < 300; ++i)
        reply.Record(Pointer(Q), dns::kTypeA, 60,
                     Bytes{10, 0, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)});
    FakeRequest request("a.test", VESK_AF_INET, 1);
    const dns::DnsExtract e = Extract(reply.bytes(), request);
    ASSERT_EQ(e.addresses.size(), 255u);
    EXPECT_EQ(e.addresses.front(), "10.0.0.0");
    EXPECT_EQ(e.addresses.back(), "10.0.0.254");
}

}  // namespace
