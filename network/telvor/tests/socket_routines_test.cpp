// Bind, connect with family conversion, the select wait and the adapter look-up, on loopback sockets.
#include "socket_routines.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "test_socket.h"

namespace {

using telvor_test::Socket;

using vesksdk::SockAddressRecord;

// Runs the socket routines against real loopback sockets, with families given as Winsock numbers:
// 2 for IPv4, 23 for IPv6. A bind to port 0 fills a record with the port the system chose, and
// tests that need a target read it from there. Connecting converts the caller's record in place to
// the socket's family, and a separate wait then tells how a non-blocking attempt ended. The
// adapter test compares its result with the index read from the kernel here, which stays 0 if it
// cannot be read.
uint32_t LoopbackIndex() {
    std::ifstream in("/sys/class/net/lo/ifindex");
    uint32_t index = 0;
    in >> index;
    return index;
}

// The setters' results are dropped, so callers must pass a numeric address that fits af.
SockAddressRecord Record(uint32_t af, const char* text, uint16_t port) {
    SockAddressRecord record{};
    vesksdk::SetAddressFamily(&record, af, true);
    vesksdk::SetAddressText(&record, text, false);
    vesksdk::SetAddressPort(&record, port);
    return record;
}

class SocketRoutines : public ::testing::Test {
protected:
    // Winsock counts start-ups, so this one is paired with the WSACleanup in TearDown. The sockets
    // are locals of the test bodies and are gone before TearDown runs.
    void SetUp() override {
        WSADATA data{};
        WSAStartup(0x0202, &data);
    }
    void TearDown() override { WSACleanup(); }

    // A loopback listener of family af; its port.
    uint16_t Listen(const Socket& s, uint32_t af) {
        // The socket stays the caller's: the port accepts connections only as long as s lives.
        SockAddressRecord bound{};
        EXPECT_EQ(telvor::BindSockAddress(s.get(), af, af == 2 ? "127.0.0.1" : "::1", 0, 0, &bound, this), 0);
        EXPECT_EQ(listen(s.get(), 4), 0);
        uint16_t port = 0;
        EXPECT_TRUE(vesksdk::GetAddressPort(&bound, &port));
        EXPECT_NE(port, 0);
        return port;
    }
};

TEST_F(SocketRoutines, ConversionBetweenFamilies) {
    struct Case {
        uint32_t from;
        const char* text;
        uint32_t to;
        HRESULT result;
        const char* converted;
    };
    const Case cases[] = {
        {2, "127.0.0.1", 23, 0, "[::1]:80"},
        {2, "10.0.0.1", 23, 0, "[10.0.0.1]:80"},  // shown dotted: ::ffff:10.0.0.1
        {23, "::1", 2, 0, "127.0.0.1:80"},
        {23, "::ffff:10.1.2.3", 2, 0, "10.1.2.3:80"},
        {23, "::10.1.2.4", 2, 0, "10.1.2.4:80"},
        {23, "2001:db8::5", 2, WSAEAFNOSUPPORT, "[2001:db8::5]:80"},
        {2, "10.0.0.1", 2, 0, "10.0.0.1:80"},
    };
    for (const Case& c : cases) {
        SockAddressRecord record = Record(c.from, c.text, 80);
        EXPECT_EQ(telvor::ConvertSockAddress(&record, c.to), c.result) << c.text;
        EXPECT_EQ(vesksdk::FormatSockAddress(&record, true), c.converted) << c.text;
    }
    SockAddressRecord mapped = Record(2, "10.0.0.1", 80);
    ASSERT_EQ(telvor::ConvertSockAddress(&mapped, 23), 0);
    static constexpr uint8_t kMapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 10, 0, 0, 1};
    // The printed form hides the mapping prefix, so the raw bytes are compared: ten zeros, FF FF,
    // then 10, 0, 0, 1.
    EXPECT_EQ(std::memcmp(mapped.address.v6.sin6_addr.u.Byte, kMapped, 16), 0);
    EXPECT_EQ(mapped.address.v6.sin6_flowinfo, 0u);
}

TEST_F(SocketRoutines, ConnectsAcrossFamiliesOnLoopback) {
    struct Case {
        uint32_t listenAf;
        uint32_t clientAf;
        const char* target;
    };
    for (const Case& c : {Case{23, 23, "127.0.0.1"}, Case{2, 2, "::1"}}) {
        Socket listener(static_cast<int>(c.listenAf), SOCK_STREAM);
        const uint16_t port = Listen(listener, c.listenAf);
        Socket client(static_cast<int>(c.clientAf), SOCK_STREAM);
        ULONG on = 1;
        ASSERT_EQ(ioctlsocket(client.get(), FIONBIO, &on), 0);
        SockAddressRecord record = Record(c.clientAf == 2 ? 23 : 2, c.target, port);
        const HRESULT hr = telvor::ConnectSockAddress(client.get(), c.clientAf, &record);
        // A non-blocking connect may finish at once or still be pending; the wait below covers
        // both.
        EXPECT_TRUE(hr == 0 || hr == WSAEWOULDBLOCK) << hr;
        int32_t error = 0;
        // The second socket is waited on for writing, and a result of 2 names it as the ready one.
        // A readable first socket gives 1.
        EXPECT_EQ(telvor::WaitSocketReady(INVALID_SOCKET, client.get(), 30000, &error), 2) << c.target;
        // The caller can see from its own record which family was really used.
        EXPECT_EQ(record.family, c.clientAf);
        SOCKET accepted = accept(listener.get(), nullptr, nullptr);
        EXPECT_NE(accepted, INVALID_SOCKET) << c.target;
        if (accepted != INVALID_SOCKET) closesocket(accepted);
    }
}

TEST_F(SocketRoutines, RefusedTargetsMakeNoSystemCall) {
    Socket v4(2, SOCK_STREAM);
    // This address cannot be converted for an IPv4 socket, so the conversion's error comes back
    // from the connect.
    SockAddressRecord other = Record(23, "2001:db8::5", 80);
    EXPECT_EQ(telvor::ConnectSockAddress(v4.get(), 2, &other), WSAEAFNOSUPPORT);
    SockAddressRecord any = Record(2, "0.0.0.0", 80);
    EXPECT_EQ(telvor::ConnectSockAddress(v4.get(), 2, &any), WSAEADDRNOTAVAIL);
    Socket v6(23, SOCK_STREAM);
    SockAddressRecord unspecified = Record(23, "::", 80);
    EXPECT_EQ(telvor::ConnectSockAddress(v6.get(), 23, &unspecified), WSAEADDRNOTAVAIL);
}

TEST_F(SocketRoutines, WaitReportsTimeOutAndReadiness) {
    Socket udp(2, SOCK_DGRAM);
    SockAddressRecord bound{};
    ASSERT_EQ(telvor::BindSockAddress(udp.get(), 2, "127.0.0.1", 0, 0, &bound, this), 0);
    int32_t error = 0;
    // With a limit of 0 the wait only polls. Nothing has been sent yet, so it gives 0 and puts the
    // time-out in error.
    EXPECT_EQ(telvor::WaitSocketReady(udp.get(), INVALID_SOCKET, 0, &error), 0);
    EXPECT_EQ(error, WSAETIMEDOUT);
    char byte = 'x';
    WSABUF buffer{1, &byte};
    DWORD sent = 0;
    // The socket sends one byte to its own bound address, which makes it readable without a second
    // socket.
    ASSERT_EQ(WSASendTo(udp.get(), &buffer, 1, &sent, 0, reinterpret_cast<const sockaddr*>(&bound.address),
                        bound.length, nullptr, nullptr),
              0);
    EXPECT_EQ(telvor::WaitSocketReady(udp.get(), INVALID_SOCKET, 30000, &error), 1);
}

TEST_F(SocketRoutines, WaitGivesTheErrorOfAFailedConnect) {
    uint16_t port = 0;
    {
        // The block closes the listener at its end, leaving a port number on which nothing
        // listens.
        Socket gone(2, SOCK_STREAM);
        port = Listen(gone, 2);
    }
    Socket client(2, SOCK_STREAM);
    ULONG on = 1;
    ASSERT_EQ(ioctlsocket(client.get(), FIONBIO, &on), 0);
    SockAddressRecord record = Record(2, "127.0.0.1", port);
    // The attempt must still be pending here, so that the refusal is reported by the wait and not
    // by the connect.
    ASSERT_EQ(telvor::ConnectSockAddress(client.get(), 2, &record), WSAEWOULDBLOCK);
    int32_t error = 0;
    // A failed connect gives -1, with the socket's own error in the last argument, instead of
    // counting as ready.
    EXPECT_EQ(telvor::WaitSocketReady(INVALID_SOCKET, client.get(), 30000, &error), -1);
    EXPECT_EQ(error, WSAECONNREFUSED);
}

TEST_F(SocketRoutines, BindRefusesNamesAndSharesOnlyOnReuse) {
    Socket first(2, SOCK_DGRAM);
    SockAddressRecord record{};
    // Host names are not looked up. The refusal leaves the socket unbound, which is why the next
    // bind can use it again.
    EXPECT_EQ(telvor::BindSockAddress(first.get(), 2, "localhost", 0, 0, &record, this), WSAEADDRNOTAVAIL);
    ASSERT_EQ(telvor::BindSockAddress(first.get(), 2, "127.0.0.1", 0, 0, &record, this), 0);
    uint16_t port = 0;
    ASSERT_TRUE(vesksdk::GetAddressPort(&record, &port));
    Socket second(2, SOCK_DGRAM);
    SockAddressRecord again{};
    // first still holds the port and neither side asked for reuse, so the same port is refused.
    EXPECT_EQ(telvor::BindSockAddress(second.get(), 2, "127.0.0.1", port, 0, &again, this), WSAEADDRINUSE);

    // With reuse on both sides, two sockets of one user share a port.
    uint16_t free = 0;
    {
        // The probe only finds a port number. It is bound without reuse, so it has to be closed
        // before the two sharing sockets bind.
        Socket probe(2, SOCK_DGRAM);
        SockAddressRecord any{};
        ASSERT_EQ(telvor::BindSockAddress(probe.get(), 2, "127.0.0.1", 0, 0, &any, this), 0);
        vesksdk::GetAddressPort(&any, &free);
    }
    Socket shared1(2, SOCK_DGRAM);
    Socket shared2(2, SOCK_DGRAM);
    EXPECT_EQ(telvor::BindSockAddress(shared1.get(), 2, "127.0.0.1", free, 1, &again, this), 0);
    EXPECT_EQ(telvor::BindSockAddress(shared2.get(), 2, "127.0.0.1", free, 1, &again, this), 0);
}

TEST_F(SocketRoutines, AdapterIndexAndTransmitEntry) {
    const uint8_t loopback[4] = {127, 0, 0, 1};
    EXPECT_EQ(telvor::FindAdapterIndex(2, loopback), LoopbackIndex());
    const uint8_t nowhere[4] = {192, 0, 2, 99};
    EXPECT_EQ(telvor::FindAdapterIndex(2, nowhere), 0u);
    Socket tcp(2, SOCK_STREAM);
    // The function is obtained from a socket that is neither bound nor connected.
    EXPECT_NE(telvor::GetTransmitFileFunction(tcp.get()), nullptr);
}

}  // namespace
