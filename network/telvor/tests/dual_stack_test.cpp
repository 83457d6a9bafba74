// Which IPv6 sockets take IPv4 traffic: a bind to the empty host and a connect-side socket that reaches an
// IPv4 peer do; an explicit IPv6 bind (also "::") stays v6-only and leaves IPv4 ports to others.
#include <gtest/gtest.h>

#include <string>

#include "pal/winsock.h"
#include "socket_host.h"
#include "socket_routines.h"
#include "tavrin/sdk/sock_address.h"
#include "tavrin_test/local_port.h"
#include "test_socket.h"

namespace {

using namespace telvor_test;

// These are Winsock's numbers for IPPROTO_IPV6 and IPV6_V6ONLY, which the socket's GetSockOpt is
// asked with. Linux numbers the second one 26, so the system header's constant is no substitute
// here.
constexpr int32_t kLevelIpv6 = 41;
constexpr int32_t kV6Only = 27;

// A plain socket of af bound to host on port (0: chosen).
uint16_t BindPlain(const Socket& s, uint32_t af, const char* host, uint16_t port = 0) {
    // The port is read back from the socket, since with port 0 the number is known only after the
    // bind. A failed bind is reported but does not stop the caller, which checks the port for zero
    // where it matters.
    vesksdk::SockAddressRecord record{};
    EXPECT_EQ(telvor::BindSockAddress(s.get(), af, host, port, 0, &record, nullptr), 0) << host;
    return tavrin_test::LocalPort(s.get());
}

// Reads the address an operation carries once it has completed: the bound address after IO_BIND,
// the client's after IO_ACCEPT. It gives 0 when there is no address, so a caller must rule out 0
// before using the result as a port.
uint16_t PeerPort(IVeskIoOperation* op) {
    void* param = nullptr;
    if (op->GetIoParams(1, &param) != 0 || param == nullptr) return 0;
    uint16_t port = 0;
    vesksdk::GetAddressPort(static_cast<vesksdk::SockAddressRecord*>(param), &port);
    return port;
}

// Runs on both engines. Devices put in the list are closed by CloseDevices, so a test that stops
// at a failed ASSERT leaves none of them open.
class DualStack : public FrameHost {
protected:
    void CloseDevices() override {
        // Each device is closed before its reference is dropped; releasing the list alone would
        // leave the closing to whoever holds the last reference.
        for (auto& device : devices) device->Close(0);
        devices.clear();
    }
    // A device of the kind opened for IPv6 on the test's thread; kept to be closed.
    CInterfacePtr<IVeskRawSocket> OpenV6(bool listener) {
        // Family 23 is Winsock's AF_INET6; protocols 6 and 17 are TCP and UDP. Failures are only
        // EXPECTed because the method returns a value, so callers assert that the result is not
        // null.
        CInterfacePtr<IVeskRawSocket> device;
        if (listener) {
            CInterfacePtr<IVeskTcpSocketListener> made;
            EXPECT_EQ(network->CreateVeskTcpSocketListener(Str(""), made.put()), 0);
            if (made) {
                EXPECT_EQ(made->Open(thread.get(), 23, SOCK_STREAM, 6), 0);
            }
            device = made.get();
        } else {
            CInterfacePtr<IVeskUdpSocket> made;
            EXPECT_EQ(network->CreateVeskUdpSocket(made.put()), 0);
            if (made) {
                EXPECT_EQ(made->Open(thread.get(), 23, SOCK_DGRAM, 17), 0);
            }
            device = made.get();
        }
        if (device) devices.emplace_back(device.get());
        return device;
    }
    HRESULT Bind(IVeskRawSocket* device, const char* host, uint16_t port) {
        // The kind is found by asking the device for the listener interface, with UDP as the other
        // case. No operation is passed, so the outcome of the bind is the return value.
        if (CInterfaceQIPtr<IVeskTcpSocketListener> listener(device); listener)
            return listener->Bind(Str(host), port, 0, nullptr);
        CInterfaceQIPtr<IVeskUdpSocket> udp(device);
        return udp->Bind(Str(host), port, 0, nullptr);
    }
    int V6Only(IVeskRawSocket* device) {
        // The descriptor points at value itself, so GetSockOpt writes the option straight into it.
        // A call that writes nothing leaves -1, which matches neither expected state.
        int value = -1;
        tagSTRING text{sizeof(value), reinterpret_cast<const char*>(&value)};
        EXPECT_EQ(device->GetSockOpt(0, kLevelIpv6, kV6Only, &text), 0);
        return value;
    }

    std::vector<CInterfacePtr<IVeskRawSocket>> devices;
};

TEST_P(DualStack, OnlyABindToTheEmptyHostTakesIpv4AndIpv4PortsStayFreeOtherwise) {
    // The empty host clears v6-only, so its wildcard bind also claims the IPv4 port and collides
    // with the holder. With "::" and "::1" the option stays 1 and the same port number is free on
    // the IPv6 side.
    const struct {
        const char* host;
        int v6only;      // after the bind
        HRESULT result;  // binding the port an IPv4 socket holds on every address
    } cases[] = {{"", 0, WSAEADDRINUSE}, {"::", 1, 0}, {"::1", 1, 0}};
    for (const bool listener : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(listener ? "listener " : "udp ") + "'" + c.host + "'");
            // The holder has the same socket type as the device, because TCP and UDP ports do not
            // collide with each other. It has to stay open until the device has tried to bind.
            const Socket holder(AF_INET, listener ? SOCK_STREAM : SOCK_DGRAM);
            const uint16_t port = BindPlain(holder, 2, "0.0.0.0");
            ASSERT_NE(port, 0);
            CInterfacePtr<IVeskRawSocket> device = OpenV6(listener);
            ASSERT_TRUE(device);
            // Read before the bind, so that a 0 seen later is known to come from Bind and not from
            // Open.
            EXPECT_EQ(V6Only(device.get()), 1) << "an IPv6 socket starts v6-only";
            EXPECT_EQ(Bind(device.get(), c.host, port), c.result);
            // The same bind on a port nobody holds succeeds, with the same reach.
            CInterfacePtr<IVeskRawSocket> free = OpenV6(listener);
            ASSERT_TRUE(free);
            EXPECT_EQ(Bind(free.get(), c.host, 0), 0);
            EXPECT_EQ(V6Only(free.get()), c.v6only);
        }
    }
}

TEST_P(DualStack, AnIpv6ListenerOnTheEmptyHostTakesIpv4AndIpv6Clients) {
    CInterfacePtr<IVeskTcpSocketListener> listener;
    ASSERT_EQ(network->CreateVeskTcpSocketListener(Str(""), listener.put()), 0);
    devices.emplace_back(listener.get());
    ASSERT_EQ(listener->Open(thread.get(), 23, SOCK_STREAM, 6), 0);
    // Port 0 lets the system choose; the completed bind operation then carries the address from
    // which the clients learn the port.
    auto bound = NewOp();
    ASSERT_EQ(listener->Bind(Str(""), 0, 0, bound.get()), 0);
    ExpectDone(bound.get(), IO_BIND, 0);
    const uint16_t port = PeerPort(bound.get());
    ASSERT_NE(port, 0);
    // The second IPv4 address shows that the listener takes IPv4 on more than 127.0.0.1.
    const struct {
        uint32_t af;
        const char* to;
    } clients[] = {{2, "127.0.0.1"}, {23, "::1"}, {2, "127.0.0.2"}};
    for (const auto& c : clients) {
        SCOPED_TRACE(c.to);
        // One accept is posted for each client before it connects, so each completion belongs to
        // the client of the same round.
        auto accept = NewOp();
        ASSERT_EQ(listener->Accept(accept.get()), 0);
        const Socket client(c.af == 2 ? AF_INET : AF_INET6, SOCK_STREAM);
        vesksdk::SockAddressRecord to{};
        vesksdk::SetAddressFamily(&to, c.af, true);
        ASSERT_TRUE(vesksdk::SetAddressText(&to, c.to, false));
        vesksdk::SetAddressPort(&to, port);
        ASSERT_EQ(telvor::ConnectSockAddress(client.get(), c.af, &to), 0);
        ExpectDone(accept.get(), IO_ACCEPT, 0);
        // Equal port numbers prove that the accepted connection is this client's and that the peer
        // address is reported correctly for both families.
        EXPECT_EQ(PeerPort(accept.get()), tavrin_test::LocalPort(client.get()));
        CInterfacePtr<IVeskIoDevice> device;
        // The accepted connection comes out of the operation as a device of its own. It is not in
        // the fixture's list, so it is closed here.
        ASSERT_EQ(accept->GetCompletedObject(0, IID_IVeskIoDevice, reinterpret_cast<void**>(device.put())),
                  0);
        device->Close(0);
    }
}

TEST_P(DualStack, ConnectSideSocketsReachIpv4PeersThroughMappedAddresses) {
    // 127.0.0.2 has no IPv6 twin: an IPv6 socket reaches it only as ::ffff:127.0.0.2.
    const Socket far(AF_INET, SOCK_STREAM);
    const uint16_t farPort = BindPlain(far, 2, "127.0.0.2");
    // Nobody calls accept on this socket: the kernel finishes the handshake into the backlog,
    // which is enough for the connect to complete.
    ASSERT_EQ(listen(far.get(), 4), 0);
    CInterfacePtr<IVeskTcpSocket> tcp;
    ASSERT_EQ(network->CreateVeskTcpSocket(tcp.put()), 0);
    devices.emplace_back(tcp.get());
    ASSERT_EQ(tcp->Open(thread.get(), 23, SOCK_STREAM, 6), 0);
    auto connect = NewOp();
    ASSERT_EQ(tcp->Connect(Str("127.0.0.2"), farPort, 0, connect.get(), 0), 0);
    ExpectDone(connect.get(), IO_CONNECT, 0);

    const Socket sink(AF_INET, SOCK_DGRAM);
    const uint16_t sinkPort = BindPlain(sink, 2, "127.0.0.2");
    // This socket is never bound by the test, so sending to the IPv4 peer has to work from the
    // state Open leaves it in.
    CInterfacePtr<IVeskRawSocket> udp = OpenV6(false);
    ASSERT_TRUE(udp);
    auto write = NewOp(0, 2);
    Fill(write.get(), "mapped");
    ASSERT_EQ(write->SetPeerAddress(0, Str("127.0.0.2"), nullptr, sinkPort, 2), 0);
    const HRESULT hr = udp->Write(write.get(), 0);
    // Both 0 and 1 are success codes; in either case the result is still delivered through the
    // operation's completion, checked next.
    ASSERT_TRUE(hr == 0 || hr == 1) << hr;
    ExpectDone(write.get(), IO_WRITE, 0);
    int32_t error = 0;
    // Waits up to 60 seconds for the datagram, so the receive below does not run before it is
    // there.
    ASSERT_EQ(telvor::WaitSocketReady(sink.get(), INVALID_SOCKET, 60000, &error), 1) << error;
    char buffer[16] = {};
    WSABUF into{sizeof(buffer), buffer};
    DWORD received = 0;
    DWORD flags = 0;
    ASSERT_EQ(WSARecv(sink.get(), &into, 1, &received, &flags, nullptr, nullptr), 0);
    // The buffer is larger than the six bytes sent, so extra bytes in the datagram would show up
    // as a difference.
    EXPECT_EQ(std::string(buffer, received), "mapped");
}

INSTANTIATE_TEST_SUITE_P(Engines, DualStack, ::testing::Values(kEnginePort, kEngineApc), EngineName);

}  // namespace
