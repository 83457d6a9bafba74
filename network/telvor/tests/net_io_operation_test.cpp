// Peer addresses, host and port of the network operation, over a stand-in core operation.
#include "net_io_operation.h"

#include <gtest/gtest.h>

#include <cstring>

#include "default_family.h"
#include "tavrin/sdk/string_setter.h"
#include "tavrin/wire_values.h"
#include "tavrin_test/fake_operation.h"
#include "telvor_host.h"

namespace {

using namespace telvor_test;
using tavrin_test::CFakeFrame;
using tavrin_test::CFakeOperation;
using vesksdk::SockAddressRecord;

// Puts the network operation over a CFakeOperation. Tests set hosts, ports and peers through the
// interface, then read the raw address records from the fake to see what was really stored.
class NetOperation : public ::testing::Test {
protected:
    CInterfacePtr<IVeskNetIoOperation> New(uint32_t family) {
        IVeskIoOperation* face = nullptr;
        EXPECT_EQ(vesksdk::CreateObject<CFakeOperation>(&face), 0);
        inner = static_cast<CFakeOperation*>(face);
        // Takes over the reference from creation and drops it when New returns; from then on the
        // network operation keeps the fake alive.
        CInterfacePtr<IVeskIoOperation> owned(face, false);
        CInterfacePtr<IVeskNetIoOperation> op;
        EXPECT_EQ(telvor::CVeskNetIoOperation::New(face, family, IID_IVeskNetIoOperation,
                                                   reinterpret_cast<void**>(op.put())),
                  0);
        return op;
    }
    SockAddressRecord* Record(uint32_t n) { return reinterpret_cast<SockAddressRecord*>(inner->Record(n)); }
    std::string Host(IVeskNetIoOperation* op) {
        tagSTRING host{};
        // The marker tells a refused host from an empty one, which would give an empty text.
        if (op->GetHost(&host) != 0) return "<none>";
        return std::string(host.text, host.length);
    }

    // Not counted, and replaced by each New: use it only while the operation made last is alive.
    CFakeOperation* inner = nullptr;
};

// With check 1 the text is parsed: an address sets the record's family and returns 0, and a name
// is stored but returns 1. With check 0 the text is stored unparsed and the family stays. Blanks
// and brackets are stripped either way, so "  [::1] " with check 0 gives host "::1" and family 2.
// Text that is empty after stripping is refused.
TEST_F(NetOperation, SetHostTable) {
    struct Case {
        tagSTRING text;
        uint32_t check;
        HRESULT result;
        const char* host;
        uint32_t family;  // of record 0 afterwards
    };
    const Case cases[] = {
        {Str("[::1]"), 1, 0, "::1", 23},
        {Str("  [::1] "), 0, 0, "::1", 2},
        {Str("fe80::1%12"), 1, 0, "fe80::1", 23},
        {Str("10.1.2.3"), 1, 0, "10.1.2.3", 2},
        {Str("example.com"), 1, 1, "example.com", 2},
        {Str("example.com"), 0, 0, "example.com", 2},
        {Str("   "), 1, E_INVALIDARG, "<none>", 2},
        {Str("[ ]"), 0, E_INVALIDARG, "<none>", 2},
        {{0, "x"}, 0, E_INVALIDARG, "<none>", 2},
        {{4, nullptr}, 0, E_INVALIDARG, "<none>", 2},
    };
    for (const Case& c : cases) {
        auto op = New(OP_TYPE_INET);
        // Set first to show that SetHost keeps the port, also when it refuses the text or changes
        // the family.
        ASSERT_EQ(op->SetPort(80), 0);
        EXPECT_EQ(op->SetHost(c.text, c.check), c.result) << c.host;
        EXPECT_EQ(Host(op.get()), c.host);
        EXPECT_EQ(Record(0)->family, c.family) << c.host;
        uint16_t port = 0;
        EXPECT_EQ(op->GetPort(&port), 0);
        EXPECT_EQ(port, 80) << c.host;
    }
    auto op = New(OP_TYPE_INET);
    ASSERT_EQ(op->SetHost(Str("[::1]"), 1), 0);
    static constexpr uint8_t kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    EXPECT_EQ(std::memcmp(Record(0)->address.v6.sin6_addr.u.Byte, kLoopback, 16), 0);
    ASSERT_EQ(op->SetHost(Str("fe80::1%12"), 1), 0);
    uint32_t scope = 0;
    // The scope of an IPv6 record lies at byte 32. The host text loses the "%12", and the number
    // ends up here.
    std::memcpy(&scope, inner->Record(0) + 32, 4);
    EXPECT_EQ(scope, 12u);
}

// Index 0 writes record 0, while index 1 appends behind the records already there: the two calls
// fill records 1 and 2, and byte 60 of record 0 then counts 2 further records.
TEST_F(NetOperation, MultiWritesFurtherRecords) {
    auto op = New(OP_TYPE_INET);
    ASSERT_EQ(op->SetPeerAddress(0, Str("10.0.0.1"), nullptr, 1000, 0), 0);
    ASSERT_EQ(op->SetPeerAddress(1, Str("10.0.0.2"), nullptr, 1001, 0), 0);
    ASSERT_EQ(op->SetPeerAddress(1, Str("::1"), nullptr, 1002, 23), 0);
    EXPECT_EQ(inner->Record(0)[60], 2);
    EXPECT_EQ(vesksdk::FormatSockAddress(Record(0), true), "10.0.0.1:1000");
    EXPECT_EQ(vesksdk::FormatSockAddress(Record(1), true), "10.0.0.2:1001");
    EXPECT_EQ(vesksdk::FormatSockAddress(Record(2), true), "[::1]:1002");
    // Neither text nor bytes: this only resets the count of further records. The port of 0 does
    // not overwrite 1000.
    ASSERT_EQ(op->SetPeerAddress(0, {0, nullptr}, nullptr, 0, 0), 0);
    EXPECT_EQ(Record(0)->count, 0u);
    EXPECT_EQ(vesksdk::FormatSockAddress(Record(0), true), "10.0.0.1:1000");  // nothing else changed

    // Raw bytes and an explicit family.
    const uint8_t raw[4] = {192, 0, 2, 7};
    // The bytes have no text to tell their family, so the last argument does: 2 reads four of them
    // as IPv4.
    ASSERT_EQ(op->SetPeerAddress(0, {0, nullptr}, raw, 53, 2), 0);
    EXPECT_EQ(vesksdk::FormatSockAddress(Record(0), true), "192.0.2.7:53");
}

TEST_F(NetOperation, FamilyMinusOneAndThePeerText) {
    // The default applies to the whole process, so the end of the test sets it back to 2 for the
    // tests that follow.
    telvor::SetDefaultFamily(23);
    auto op = New(OP_TYPE_NO_FAMILY);
    uint16_t port = 7;
    // A record without a family has no port to give and answers 1. SetPort then gives it the
    // default family, after which the port can be read.
    EXPECT_EQ(op->GetPort(&port), 1);
    EXPECT_EQ(op->GetPort(nullptr), E_INVALIDARG);
    ASSERT_EQ(op->SetPort(443), 0);
    EXPECT_EQ(Record(0)->family, 23u);
    EXPECT_EQ(op->GetPort(&port), 0);
    EXPECT_EQ(port, 443);

    ASSERT_EQ(op->SetPeerAddress(0, Str("::ffff:0.0.0.1"), nullptr, 0, 0), 0);
    vesksdk::CStringSetter host(1);
    uint8_t raw[16] = {};
    uint32_t af = 0;
    ASSERT_EQ(op->GetPeerAddress(&host, raw, &port, &af), 0);
    EXPECT_EQ(host.Text(), "127.0.0.1");
    EXPECT_EQ(af, 23u);
    EXPECT_EQ(port, 443);
    EXPECT_EQ(raw[10], 0xFF);
    EXPECT_EQ(raw[15], 1);
    ASSERT_EQ(op->SetPeerAddress(0, Str("::1"), nullptr, 80, 0), 0);
    EXPECT_EQ(vesksdk::FormatSockAddress(Record(0), true), "[::1]:80");
    telvor::SetDefaultFamily(2);
}

TEST_F(NetOperation, AnswersTheOperationFaces) {
    auto op = New(OP_TYPE_INET);
    for (const IID* iid :
         {&IID_IVeskNetIoOperation, &IID_IVeskIoOperation, &IID_IObjectHolder, &IID_IUnknown}) {
        IUnknown* out = nullptr;
        EXPECT_EQ(op->QueryInterface(*iid, reinterpret_cast<void**>(&out)), 0);
        // The core operation's interfaces must lead back to the network operation too, not to the
        // fake beneath it, or a caller would lose the peer methods on the way.
        EXPECT_EQ(static_cast<void*>(out), static_cast<void*>(op.get()));
        out->Release();
    }
    IUnknown* out = nullptr;
    EXPECT_EQ(op->QueryInterface(IID_IVeskIoDevice, reinterpret_cast<void**>(&out)), E_NOINTERFACE);
    // The core operation has been told which object stands for it to the outside.
    EXPECT_EQ(inner->publicObject, static_cast<IUnknown*>(op.get()));
    EXPECT_EQ(op->IsPending(), 0);  // forwarded to the core operation
}

}  // namespace
