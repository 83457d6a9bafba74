/*
 * Checks how connect and accept events are recorded on a socket and signalled through an event
 * object. A typical test selects the events, causes one over loopback, waits on the event and then
 * reads the record, which also clears it and resets the event. The central rule is that an event
 * is reported once and then stays quiet until the matching call, connect or accept, is made again
 * or a new selection is set. Waits of 10 seconds are limits for things that must happen, while the
 * short ones give a wrong extra signal time to show.
 */
#include <cstring>

#include "socket_test_util.h"

namespace {

using namespace sockets;

// Fills the record with 0xEE first, so that a field the call leaves unwritten shows as garbage and
// not as a believable zero.
WSANETWORKEVENTS Enum(SOCKET s, WSAEVENT ev) {
    WSANETWORKEVENTS rec;
    std::memset(&rec, 0xEE, sizeof rec);
    EXPECT_EQ(WSAEnumNetworkEvents(s, ev, &rec), 0);
    return rec;
}

// Reads an error code by its byte offset, which checks the binary layout itself. The codes follow
// the 4-byte event mask, one per event bit: FD_CONNECT is bit 4, so 4 + 4 * 4 = 20, and FD_ACCEPT
// is bit 3, so 16.
int32_t At(const WSANETWORKEVENTS& rec, size_t byte) {
    int32_t v = 0;
    std::memcpy(&v, reinterpret_cast<const char*>(&rec) + byte, 4);
    return v;
}

TEST(SocketEvents, ConnectIsRecordedOncePerAttemptWithItsError) {
    WSAEVENT ev = WSACreateEvent();
    ASSERT_NE(ev, WSA_INVALID_EVENT);
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_EQ(WSAEventSelect(s, ev, FD_CONNECT), 0);
    // Closing the listener frees its port, so the connect below is refused.
    SOCKET gone = Listener();
    sockaddr_in refused = Loopback(PortOf(gone));
    closesocket(gone);
    ASSERT_EQ(connect(s, reinterpret_cast<sockaddr*>(&refused), sizeof refused), SOCKET_ERROR);
    ASSERT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);  // selection made it non-blocking
    ASSERT_EQ(WaitForSingleObject(ev, 10000), WAIT_OBJECT_0);
    WSANETWORKEVENTS rec = Enum(s, ev);
    EXPECT_EQ(rec.lNetworkEvents, FD_CONNECT);
    EXPECT_EQ(At(rec, 20), WSAECONNREFUSED);
    EXPECT_EQ(WaitForSingleObject(ev, 50), WAIT_TIMEOUT);  // once per attempt

    SOCKET l = Listener();
    sockaddr_in live = Loopback(PortOf(l));
    const int r = connect(s, reinterpret_cast<sockaddr*>(&live), sizeof live);
    ASSERT_TRUE(r == 0 || WSAGetLastError() == WSAEWOULDBLOCK);
    ASSERT_EQ(WaitForSingleObject(ev, 10000), WAIT_OBJECT_0);
    rec = Enum(s, ev);
    EXPECT_EQ(rec.lNetworkEvents, FD_CONNECT);
    EXPECT_EQ(At(rec, 20), 0);
    EXPECT_EQ(WaitForSingleObject(ev, 50), WAIT_TIMEOUT);  // writable, but no new attempt
    closesocket(s);
    closesocket(l);
    WSACloseEvent(ev);
}

TEST(SocketEvents, AConnectDoneAtOnceStillRecordsOneConnect) {
    // A datagram connect is always done at once; a stream connect may be too, and then a waiter for
    // FD_CONNECT would otherwise wait for ever.
    WSAEVENT ev = WSACreateEvent();
    SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    ASSERT_EQ(WSAEventSelect(s, ev, FD_CONNECT), 0);
    // Nobody has to listen on this port: a datagram connect just fixes the peer address and sends
    // nothing.
    sockaddr_in to = Loopback(9);
    ASSERT_EQ(connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    ASSERT_EQ(WaitForSingleObject(ev, 10000), WAIT_OBJECT_0);
    const WSANETWORKEVENTS rec = Enum(s, ev);
    EXPECT_EQ(rec.lNetworkEvents, FD_CONNECT);
    EXPECT_EQ(At(rec, 20), 0);
    EXPECT_EQ(WaitForSingleObject(ev, 50), WAIT_TIMEOUT);
    closesocket(s);
    WSACloseEvent(ev);
}

TEST(SocketEvents, AMerelyWritableSocketRecordsNoConnect) {
    WSAEVENT ev = WSACreateEvent();
    // The pair was connected before the selection, so being writable must not be mistaken for a
    // finished connect.
    Pair p = Connected();
    ASSERT_EQ(WSAEventSelect(p.a, ev, FD_CONNECT), 0);
    EXPECT_EQ(WaitForSingleObject(ev, 50), WAIT_TIMEOUT);
    EXPECT_EQ(Enum(p.a, ev).lNetworkEvents, 0);
    EXPECT_EQ(WSAEventSelect(p.a, ev, 0x01), SOCKET_ERROR);  // FD_READ is not among the selectable events
    EXPECT_EQ(WSAGetLastError(), WSAEOPNOTSUPP);
    closesocket(p.a);
    closesocket(p.b);
    WSACloseEvent(ev);
}

TEST(SocketEvents, AcceptComesAgainAfterAnAcceptWhileConnectionsWait) {
    WSAEVENT ev = WSACreateEvent();
    SOCKET l = Listener();
    ASSERT_EQ(WSAEventSelect(l, ev, FD_ACCEPT), 0);
    sockaddr_in a = Loopback(PortOf(l));
    SOCKET c1 = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    SOCKET c2 = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    // Both connects return before any accept, because the kernel completes the handshake for the
    // listener's queue. Two connections are thus waiting when the event is first read.
    ASSERT_EQ(connect(c1, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(connect(c2, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(WaitForSingleObject(ev, 10000), WAIT_OBJECT_0);
    WSANETWORKEVENTS rec = Enum(l, ev);
    EXPECT_EQ(rec.lNetworkEvents, FD_ACCEPT);
    EXPECT_EQ(At(rec, 16), 0);
    EXPECT_EQ(WaitForSingleObject(ev, 50), WAIT_TIMEOUT);  // reported: quiet until the next accept
    SOCKET s1 = accept(l, nullptr, nullptr);
    ASSERT_NE(s1, INVALID_SOCKET);
    ASSERT_EQ(WaitForSingleObject(ev, 10000), WAIT_OBJECT_0);  // another one waits
    EXPECT_EQ(Enum(l, ev).lNetworkEvents, FD_ACCEPT);
    SOCKET s2 = accept(l, nullptr, nullptr);
    ASSERT_NE(s2, INVALID_SOCKET);
    EXPECT_EQ(WaitForSingleObject(ev, 50), WAIT_TIMEOUT);  // none left
    for (SOCKET s : {s1, s2, c1, c2, l}) closesocket(s);
    WSACloseEvent(ev);
}

TEST(SocketEvents, AConnectionBetweenEnumAndResetStillWakesTheNextWait) {
    WSAEVENT ev = WSACreateEvent();
    SOCKET l = Listener();
    ASSERT_EQ(WSAEventSelect(l, ev, FD_ACCEPT), 0);
    EXPECT_EQ(Enum(l, ev).lNetworkEvents, 0);
    SOCKET c = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a = Loopback(PortOf(l));
    ASSERT_EQ(connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // The connection came after the record was read, and this reset wipes its signal, as can
    // happen in a loop of read, reset and wait. The record has to survive, so that the next wait
    // still returns.
    ASSERT_TRUE(WSAResetEvent(ev));
    EXPECT_EQ(WaitForSingleObject(ev, 10000), WAIT_OBJECT_0);
    EXPECT_EQ(Enum(l, ev).lNetworkEvents, FD_ACCEPT);
    // The event's own set state: set, waited on, reset.
    ASSERT_TRUE(WSASetEvent(ev));
    EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_OBJECT_0);
    // The event is manual-reset, so the wait above left it set. The connection is still unaccepted
    // but already reported, so it does not signal again.
    ASSERT_TRUE(WSAResetEvent(ev));
    EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_TIMEOUT);
    closesocket(c);
    closesocket(l);
    EXPECT_TRUE(WSACloseEvent(ev));
    // A closed event has to be refused.
    EXPECT_FALSE(WSASetEvent(ev));
}

TEST(SocketEvents, ANewSelectionRecordsAWaitingConnectionAndOutlivesTheOldEventsDeselect) {
    WSAEVENT first = WSACreateEvent();
    WSAEVENT second = WSACreateEvent();
    SOCKET l = Listener();
    ASSERT_EQ(WSAEventSelect(l, first, FD_ACCEPT), 0);
    SOCKET c = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a = Loopback(PortOf(l));
    ASSERT_EQ(connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(WaitForSingleObject(first, 10000), WAIT_OBJECT_0);
    EXPECT_EQ(Enum(l, first).lNetworkEvents, FD_ACCEPT);  // reported, not accepted
    // Selecting again records the connection that still waits, and a late deselect with the old event
    // leaves the new selection alone.
    ASSERT_EQ(WSAEventSelect(l, second, FD_ACCEPT), 0);
    // The call succeeds but changes nothing, since the socket is now tied to the other event.
    ASSERT_EQ(WSAEventSelect(l, first, 0), 0);
    ASSERT_EQ(WaitForSingleObject(second, 10000), WAIT_OBJECT_0);
    EXPECT_EQ(Enum(l, second).lNetworkEvents, FD_ACCEPT);
    ASSERT_EQ(WSAEventSelect(l, second, 0), 0);  // its own event deselects
    // An accept would arm FD_ACCEPT again if a selection were still in force. With none left, the
    // second connection must not signal the event.
    SOCKET s = accept(l, nullptr, nullptr);
    ASSERT_NE(s, INVALID_SOCKET);
    SOCKET c2 = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_EQ(connect(c2, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(WaitForSingleObject(second, 200), WAIT_TIMEOUT);
    for (SOCKET x : {s, c, c2, l}) closesocket(x);
    WSACloseEvent(first);
    WSACloseEvent(second);
}

}  // namespace
