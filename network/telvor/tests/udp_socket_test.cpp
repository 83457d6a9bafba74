// The UDP socket's own rules: options, handles, binding and multicast set-up.
#include <gtest/gtest.h>

#include <cstring>

#include "pal/winsock.h"
#include "socket_host.h"
#include "socket_routines.h"
#include "tavrin/sdk/sock_address.h"
#include "test_socket.h"

namespace {

using namespace telvor_test;

class UdpSocket : public FrameHost {
protected:
    // A failed ASSERT in the base SetUp only leaves that function, so HasFatalFailure is asked
    // before network is used. Without the early return a broken host would be dereferenced here
    // instead of being reported.
    void SetUp() override {
        FrameHost::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_EQ(network->CreateVeskUdpSocket(udp.put()), 0);
    }
    void CloseDevices() override { udp = CInterfacePtr<IVeskUdpSocket>(); }
    // The value travels as counted bytes in a tagSTRING, so binary options with zero bytes work
    // and a test can pass a length that doesn't match the value.
    HRESULT SetOption(int32_t level, int32_t name, const void* value, uint32_t length) {
        tagSTRING text{length, static_cast<const char*>(value)};
        return udp->SetSockOpt(0, level, name, &text);
    }
    // The socket writes its answer through the text pointer although that is declared const, so
    // value must point to writable memory of at least length bytes.
    HRESULT GetOption(int32_t level, int32_t name, void* value, uint32_t length) {
        tagSTRING text{length, static_cast<const char*>(value)};
        return udp->GetSockOpt(0, level, name, &text);
    }

    CInterfacePtr<IVeskUdpSocket> udp;
};

// A closed socket answers in two ways: what needs a socket gives ERROR_INVALID_HANDLE, even for
// its own options at level -1, while Close and the plain queries return 1. GetHandle still fills
// in INVALID_SOCKET, so a caller never reads a stale value.
TEST_P(UdpSocket, ClosedSocketRules) {
    uint64_t handle = 0;
    EXPECT_EQ(udp->GetHandle(1, &handle), 1);
    EXPECT_EQ(handle, static_cast<uint64_t>(INVALID_SOCKET));
    EXPECT_EQ(udp->IsOpened(nullptr), 1);
    const uint8_t one = 1;
    EXPECT_EQ(SetOption(-1, 0, &one, 1), ERROR_INVALID_HANDLE);
    uint32_t size = 0;
    EXPECT_EQ(GetOption(-1, 1, &size, 4), ERROR_INVALID_HANDLE);
    EXPECT_EQ(udp->GetSockAddress(nullptr, nullptr, nullptr, nullptr), ERROR_INVALID_HANDLE);
    EXPECT_EQ(udp->Bind(Str(""), 0, 0, nullptr), ERROR_INVALID_HANDLE);
    EXPECT_EQ(udp->Close(0), 1);
    EXPECT_EQ(udp->GetBlockSize(&size), 1);
    EXPECT_EQ(size, 1472u);
    EXPECT_EQ(udp->Open(nullptr, 2, SOCK_DGRAM, 17), E_INVALIDARG);  // no thread at all
}

// A refused Open must leave the object closed and write exactly one error line; 10047 in that line
// is WSAEAFNOSUPPORT.
TEST_P(UdpSocket, IpxHasNoSocketHere) {
    EXPECT_EQ(udp->Open(thread.get(), 6, SOCK_DGRAM, 0), WSAEAFNOSUPPORT);
    EXPECT_EQ(log->Count("call CreateSocket return -1, af=6, lErrorCode: 10047", " E "), 1u);
    EXPECT_EQ(udp->IsOpened(nullptr), 1);
}

TEST_P(UdpSocket, OwnOptionsAndSocketOptions) {
    ASSERT_EQ(udp->Open(thread.get(), 2, SOCK_DGRAM, 17), 0);
    EXPECT_EQ(udp->Open(thread.get(), 2, SOCK_DGRAM, 17), 1);
    EXPECT_EQ(udp->IsOpened(nullptr), 0);
    const uint8_t one = 1;
    EXPECT_EQ(SetOption(-1, 0, &one, 1), 0);
    // The value is the one just accepted; only the length of zero makes it invalid.
    EXPECT_EQ(SetOption(-1, 0, &one, 0), E_INVALIDARG);
    uint8_t two[2] = {};
    EXPECT_EQ(GetOption(-1, 1, two, 2), E_INVALIDARG);
    const uint32_t zero = 0;
    EXPECT_EQ(SetOption(-1, 1, &zero, 4), E_INVALIDARG);
    const uint32_t block = 9000;
    EXPECT_EQ(SetOption(-1, 1, &block, 4), 0);
    uint32_t read = 0;
    EXPECT_EQ(GetOption(-1, 1, &read, 4), 0);
    EXPECT_EQ(read, 9000u);
    uint32_t size = 0;
    EXPECT_EQ(udp->GetBlockSize(&size), 1);
    // The block size follows option 1 less 28 bytes, here 8972; the 1472 of a fresh socket fits
    // the same rule with 1500.
    EXPECT_EQ(size, 9000u - 28);
    // Unknown names fail differently by level: at -1 the object itself answers E_NOTIMPL, while
    // any other level reaches the system's socket and brings back its error.
    EXPECT_EQ(SetOption(-1, 5, &block, 4), E_NOTIMPL);
    EXPECT_EQ(SetOption(0xFFFF, 0x7777, &block, 4), WSAENOPROTOOPT);
    int broadcast = 0;
    EXPECT_EQ(GetOption(0xFFFF, 0x0020, &broadcast, 4), 0);
    EXPECT_EQ(broadcast, 1);
    EXPECT_EQ(udp->Close(0), 0);
    EXPECT_EQ(udp->Close(0), 1);
    EXPECT_EQ(SetOption(-1, 0, &one, 1), ERROR_INVALID_HANDLE);
}

TEST_P(UdpSocket, BindPicksAPortAndGroupsNeedTexts) {
    // Both pointers lead to one object, so opening through the group interface also opens the
    // socket that udp binds and queries below.
    CInterfaceQIPtr<IVeskGrpSocket> group(udp.get());
    ASSERT_TRUE(group);
    ASSERT_EQ(group->Open(thread.get(), 2, SOCK_DGRAM, 17, 4, 1), 0);
    int ttl = 0;
    EXPECT_EQ(GetOption(0, 10, &ttl, 4), 0);
    EXPECT_EQ(ttl, 4);
    ASSERT_EQ(udp->Bind(Str("127.0.0.1"), 0, 0, nullptr), 0);
    uint16_t port = 0;
    vesksdk::CStringSetter host(1);
    ASSERT_EQ(udp->GetSockAddress(&host, nullptr, &port, nullptr), 0);
    EXPECT_NE(port, 0);
    EXPECT_EQ(host.Text(), "127.0.0.1");
    EXPECT_EQ(group->Add(Str("127.0.0.1"), Str("239.1.2.3")), 0);
    EXPECT_EQ(group->Pop(Str("127.0.0.1"), Str("239.1.2.3")), 0);
    EXPECT_EQ(group->Add(Str(""), Str("not-a-group")), E_INVALIDARG);
}

// The holder keeps its port for the whole test, so the first case must collide. The second then
// binds the same udp object to port 0, which also shows that a failed bind leaves the socket
// usable.
TEST_P(UdpSocket, BindWithAnOperationReportsItsOutcomeThroughTheOperation) {
    const Socket holder(AF_INET, SOCK_DGRAM);
    vesksdk::SockAddressRecord held{};
    ASSERT_EQ(telvor::BindSockAddress(holder.get(), 2, "127.0.0.1", 0, 0, &held, nullptr), 0);
    uint16_t heldPort = 0;
    vesksdk::GetAddressPort(&held, &heldPort);
    ASSERT_EQ(udp->Open(thread.get(), 2, SOCK_DGRAM, 17), 0);
    const struct {
        uint16_t port;
        uint32_t error;  // the operation's; the call itself reports the delivery
    } cases[] = {{heldPort, WSAEADDRINUSE}, {0, 0}};
    for (const auto& c : cases) {
        auto op = NewOp();
        EXPECT_EQ(udp->Bind(Str("127.0.0.1"), c.port, 0, op.get()), 0) << c.port;
        ExpectDone(op.get(), IO_BIND, c.error);
    }
}

INSTANTIATE_TEST_SUITE_P(Engines, UdpSocket, ::testing::Values(kEnginePort, kEngineApc), EngineName);

}  // namespace
