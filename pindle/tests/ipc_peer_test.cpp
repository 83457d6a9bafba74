// The IPC listener and device against an independent python3 peer (ipc_peer.py): hostile input, handle
// packets the kernel moves, claimed identities, endings and heartbeats, on both engines.

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <sstream>
#include <vector>

#include "pindle_host.h"
#include "tavrin/results.h"

namespace {

using namespace pindle_test;

// Runs listeners and clients against a python3 process that speaks the other side of the protocol.
// The peer is started with a mode on its command line and reports what it sees as lines of text,
// which the tests match against the completions from the sink. Await insists that the next
// completion is the one named, so where two operations may end in either order a test takes them
// from the sink itself. A listener has to be listening before its peer starts, and a python server
// has to report that it listens before a client connects.
constexpr HRESULT kBrokenPipe = 109;
constexpr uint32_t kPipeClosing = 232;

// Splits at white space, so "heartbeat 512" gives two words and an empty line none. Callers check
// the count before they index, as a peer that failed to start may print something else.
std::vector<std::string> Words(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

class IpcPeer : public PindleHost {
protected:
    // The member would otherwise hold its operation until the fixture's destructor, after the base
    // class has taken the host down.
    void TearDown() override {
        accept = nullptr;
        PindleHost::TearDown();
    }
    // A listener named name (in this process) with its accept under way.
    CInterfacePtr<IVeskIpcDeviceListener> Listen(const std::string& name, const std::string& argv) {
        CInterfacePtr<IVeskIpcDeviceListener> listener;
        EXPECT_EQ(channel->CreateVeskIpcDeviceListener(Str(argv), reinterpret_cast<void**>(listener.put())),
                  0);
        // The failure is already recorded; returning here keeps the calls below off a null
        // pointer.
        if (!listener) return listener;
        devices.push_back(CInterfacePtr<IVeskIoDevice>(listener.get()));
        EXPECT_EQ(listener->Open(thread.get(), Str(name)), 0);
        // Replaces the operation of an earlier Listen, so a test with a second listener must first
        // copy the one it still needs.
        accept = NewOp();
        const HRESULT hr = listener->Accept(accept.get());
        EXPECT_TRUE(hr == 0 || hr == 1) << hr;
        return listener;
    }
    // The socket name carries the listener's name and this process's pid: "killed" in process 4321
    // gives ipc.killed.4321.
    std::string SocketOf(const std::string& name) const {
        return PathOf("ipc." + name + "." + std::to_string(getpid()));
    }
    std::string PeerCommand(const std::string& args) const {
        // The time limit ends a peer that hangs. Its error output is joined to its normal output,
        // so a python error shows up in the lines a test reads.
        return "timeout 60 python3 " IPC_PEER " " + args + " 2>&1";
    }
    // The completion of op; others that come first are an error.
    uint32_t Await(IVeskIoOperation* op, uint64_t action, uint32_t* transferred = nullptr) {
        Completion done;
        EXPECT_TRUE(sink->Wait(&done, std::chrono::seconds(30))) << "no completion";
        EXPECT_EQ(done.operation.get(), op);
        EXPECT_EQ(done.action, action);
        // With no completion the result is 0xFFFFFFFF, which no caller expects, so the caller's
        // own check fails too.
        return done.operation ? ErrorOf(done.operation.get(), transferred) : 0xFFFFFFFF;
    }
    CInterfacePtr<IVeskIpcIoOperation> StartRead(IVeskIoDevice* device) {
        CInterfacePtr<IVeskIpcIoOperation> op = NewOp();
        const HRESULT hr = device->Read(op.get());
        EXPECT_TRUE(hr == 0 || hr == 1) << hr;
        return op;
    }
    CInterfacePtr<IVeskIpcIoOperation> StartWrite(IVeskIoDevice* device, const std::string& data) {
        CInterfacePtr<IVeskIpcIoOperation> op = NewOp();
        Fill(op.get(), data);
        const HRESULT hr = device->Write(op.get(), 0);
        EXPECT_TRUE(hr == 0 || hr == 1) << hr;
        return op;
    }

    CInterfacePtr<IVeskIpcIoOperation> accept;
};

TEST_P(IpcPeer, AHostilePeerEndsOnlyItsOwnConnection) {
    // A connection of this process that must not notice.
    CInterfacePtr<IVeskIpcDeviceListener> bystander = Listen("bystander", "keepalive=0");
    // Keeps the bystander's accept operation alive, because the Listen calls in the loop below
    // overwrite the member.
    CInterfacePtr<IVeskIpcIoOperation> bystanderAccept = accept;
    CInterfacePtr<IVeskIpcDevice> client;
    ASSERT_EQ(channel->CreateVeskIpcDevice(reinterpret_cast<void**>(client.put())), 0);
    devices.push_back(CInterfacePtr<IVeskIoDevice>(client.get()));
    CInterfacePtr<IVeskIpcIoOperation> connect = NewOp();
    // The return value is not looked at; the loop below requires both the connect and the accept
    // to complete with 0.
    client->Connect(thread.get(), Str("bystander"), static_cast<uint32_t>(getpid()), connect.get(), 0);
    for (int i = 0; i < 2; ++i) {
        Completion done;
        ASSERT_TRUE(sink->Wait(&done));
        EXPECT_EQ(ErrorOf(done.operation.get()), 0u);
    }

    struct Case {
        const char* kind;
        uint32_t error;  // of the listener's waiting read
    };
    const Case cases[] = {
        {"huge", VESK_E_PROTOCOL},
        {"connect63", VESK_E_PROTOCOL},
        {"handle19", VESK_E_PROTOCOL},
        {"flags80", VESK_E_PROTOCOL},
        {"cut7", 1},  // silence after a partial header: the heartbeat ends it
    };
    for (const Case& c : cases) {
        const std::string name = std::string("hostile-") + c.kind;
        // The interval is needed for the case that falls silent after 7 bytes, as there is no
        // malformed header to end that one. The other cases end on the protocol error.
        CInterfacePtr<IVeskIpcDeviceListener> listener = Listen(name, "keepalive=500");
        Peer peer(PeerCommand("client " + SocketOf(name) + " hostile " + c.kind));
        EXPECT_EQ(peer.Line(), "connected") << c.kind;
        EXPECT_EQ(Await(accept.get(), kActionAccept), 0u) << c.kind;
        CInterfacePtr<IVeskIpcIoOperation> read = StartRead(listener.get());
        CInterfacePtr<IVeskIpcIoOperation> write = StartWrite(listener.get(), "unacknowledged");
        // Both end, in either order; a write that came after the end completes with 1.
        for (int i = 0; i < 2; ++i) {
            Completion done;
            ASSERT_TRUE(sink->Wait(&done, std::chrono::seconds(30))) << c.kind;
            const uint32_t error = ErrorOf(done.operation.get());
            if (done.operation.get() == read.get()) {
                EXPECT_EQ(error, c.error) << c.kind;
            } else {
                EXPECT_EQ(done.operation.get(), write.get()) << c.kind;
                // The write may have been in flight at the end and share its error, or have been
                // started after it and get 1.
                EXPECT_TRUE(error == c.error || error == 1) << c.kind << ": " << error;
            }
        }
        // The case cut off at 7 bytes is left out here: it ends by heartbeat and not by a protocol
        // error, and what its peer reports is not checked.
        if (c.error == VESK_E_PROTOCOL) {
            const std::string end = peer.Line();
            EXPECT_TRUE(end == "end eof" || end == "end reset")
                << c.kind << ": the pipe stayed open (" << end << ")";
        }
        EXPECT_EQ(listener->Close(0), 0);

        // After each hostile peer a packet still has to cross the other connection. Await is
        // strict about order, which relies on the read completing before the write that it
        // acknowledges.
        CInterfacePtr<IVeskIpcIoOperation> fine = StartWrite(client.get(), std::string("still ") + c.kind);
        CInterfacePtr<IVeskIpcIoOperation> got = StartRead(bystander.get());
        EXPECT_EQ(Await(got.get(), kActionRead), 0u) << c.kind;
        EXPECT_EQ(Received(got.get()), std::string("still ") + c.kind);
        EXPECT_EQ(Await(fine.get(), kActionWrite), 0u) << c.kind;
    }
    // Comes from the case with the partial header, the one that ends by silence.
    EXPECT_GE(log->Count("heartbeat timeout", " E "), 1u);
}

TEST_P(IpcPeer, HandlePacketsThatCannotBeMappedAreRefusedAndLeaveNoDescriptor) {
    CInterfacePtr<IVeskIpcDeviceListener> listener = Listen("handles", "keepalive=0");
    Peer peer(PeerCommand("client " + SocketOf("handles") + " handles"));
    EXPECT_EQ(peer.Line(), "connected");
    EXPECT_EQ(Await(accept.get(), kActionAccept), 0u);
    // A line gives the packet's id and the error that its acknowledgement carries. No read is
    // started in this test, so the listener must answer these packets by itself, unlike data,
    // which waits for a read.
    EXPECT_EQ(peer.Line(), "ack 0 6") << "no descriptor";
    EXPECT_EQ(peer.Line(), "ack 1 87") << "bounds past the section";
    EXPECT_EQ(peer.Line(), "ack 2 87") << "a plain file";
    EXPECT_EQ(peer.Line(), "ack 3 87") << "a memfd that cannot be sealed";
    EXPECT_EQ(peer.Line(), "end handles");
    // Each acknowledgement goes out after its descriptor is closed: none of the peer's files is open.
    EXPECT_EQ(OpenFdsTo({"/memfd:ipc_peer", " (deleted)"}), "") << "a passed descriptor stayed open";
}

TEST_P(IpcPeer, IdentityIsTheKernelsNotTheClaim) {
    CInterfacePtr<IVeskIpcDeviceListener> listener = Listen("claim", "keepalive=0");
    Peer peer(PeerCommand("client " + SocketOf("claim") + " claim 1"));
    EXPECT_EQ(peer.Line(), "connected");
    // The peer's second line reports its real pid, while its connect packet claims process 1.
    const std::vector<std::string> pid = Words(peer.Line());
    ASSERT_EQ(pid.size(), 2u);
    EXPECT_EQ(Await(accept.get(), kActionAccept), 0u);
    auto name = Make<vesksdk::CStringSetter, IStringSetter>();
    uint32_t peerPid = 0;
    ASSERT_EQ(accept->GetPeerAddress(static_cast<IStringSetter*>(name.get()), &peerPid), 0);
    EXPECT_EQ(std::to_string(peerPid), pid[1]) << "the accept carries the claimed pid";
    EXPECT_EQ(TextOf(static_cast<IStringSetter*>(name.get())), "ipc_peer");
    // The false claim does not end the connection: the accept completes with 0 and the mismatch is
    // logged once.
    EXPECT_EQ(log->Count("client claims process 1,", " E "), 1u);
    listener->Close(0);

    // A server that is not the process the client names is refused.
    const std::string path = PathOf("ipc.impostor.1");
    Peer server(PeerCommand("server " + path));
    // Waits until the server listens; an earlier connect could find no socket.
    const std::vector<std::string> listening = Words(server.Line());
    ASSERT_EQ(listening.size(), 2u) << "the python server did not start";
    CInterfacePtr<IVeskIpcDevice> client;
    ASSERT_EQ(channel->CreateVeskIpcDevice(reinterpret_cast<void**>(client.put())), 0);
    devices.push_back(CInterfacePtr<IVeskIoDevice>(client.get()));
    CInterfacePtr<IVeskIpcIoOperation> connect = NewOp();
    // The refusal is returned and also delivered as a completion, which the next line consumes.
    EXPECT_EQ(client->Connect(thread.get(), Str("impostor"), 1, connect.get(), 0), 5);
    EXPECT_EQ(Await(connect.get(), 17), 5u);
    // The server saw the connection close before a connect packet came, so the check of its
    // identity precedes anything the client sends.
    EXPECT_EQ(server.Line(), "end eof-before-connect");
}

TEST_P(IpcPeer, AConnectThatIsNeverAnsweredTimesOutAndLetsThePipeGo) {
    // No listener of ours made the pipe folder yet.
    std::filesystem::create_directories(pipes);
    std::filesystem::permissions(pipes, std::filesystem::perms::owner_all);
    // The placeholder goes to the script as it stands. The socket must carry the server's own pid,
    // which is known only once it runs and is read back from its first line.
    Peer server(PeerCommand("server " + PathOf("ipc.mute.{pid}") + " mute"));
    const std::vector<std::string> listening = Words(server.Line());
    ASSERT_EQ(listening.size(), 2u) << "the python server did not start";
    CInterfacePtr<IVeskIpcDevice> client;
    ASSERT_EQ(channel->CreateVeskIpcDevice(reinterpret_cast<void**>(client.put())), 0);
    devices.push_back(CInterfacePtr<IVeskIoDevice>(client.get()));
    CInterfacePtr<IVeskIpcIoOperation> connect = NewOp();
    const auto started = std::chrono::steady_clock::now();
    // The last argument limits the wait for an answer to 300 ms. The check below accepts 250,
    // which leaves 50 ms for coarse timers.
    const HRESULT hr = client->Connect(thread.get(), Str("mute"),
                                       static_cast<uint32_t>(std::stoul(listening[1])), connect.get(), 300);
    EXPECT_TRUE(hr == 0 || hr == 1) << hr;
    EXPECT_EQ(Await(connect.get(), 17), 1460u);
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(250))
        << "timed out early";
    // The client device is still held here, so the close that the server sees comes from the
    // time-out and not from releasing the device.
    const std::string end = server.Line();
    EXPECT_TRUE(end == "end eof" || end == "end reset") << "the pipe stayed open: " << end;
}

TEST_P(IpcPeer, AKilledPeerEndsEveryWaitingReadWithThePipeError) {
    CInterfacePtr<IVeskIpcDeviceListener> listener = Listen("killed", "keepalive=0");
    Peer peer(PeerCommand("client " + SocketOf("killed") + " claim 77"));
    EXPECT_EQ(peer.Line(), "connected");
    const std::vector<std::string> pid = Words(peer.Line());
    ASSERT_EQ(pid.size(), 2u);
    EXPECT_EQ(Await(accept.get(), kActionAccept), 0u);
    CInterfacePtr<IVeskIpcIoOperation> reads[] = {StartRead(listener.get()), StartRead(listener.get())};
    // The pid comes from the script itself, so the signal hits the process that holds the socket
    // and not the timeout command around it. A killed process sends no close request, hence the
    // pipe error here where an orderly close gives 1.
    ASSERT_EQ(kill(static_cast<pid_t>(std::stol(pid[1])), SIGKILL), 0);
    // Await requires the reads to end in the order in which they were started.
    for (auto& read : reads) EXPECT_EQ(Await(read.get(), kActionRead), static_cast<uint32_t>(kBrokenPipe));
    CInterfacePtr<IVeskIpcIoOperation> late = StartWrite(listener.get(), "late");
    // The pipe error goes to the operations that were waiting; one started after the end gets 1.
    EXPECT_EQ(Await(late.get(), kActionWrite), 1u);
}

// Heartbeats with an interval of 500 ms, timed from the connect: never early, coarse late bounds.
TEST_P(IpcPeer, ASilentPeerGetsTwoHeartbeatsThenTheConnectionEnds) {
    CInterfacePtr<IVeskIpcDeviceListener> listener = Listen("silent", "keepalive=500");
    // The peer stays for 2.5 seconds, longer than the roughly 1.5 seconds after which the listener
    // gives up.
    Peer peer(PeerCommand("client " + SocketOf("silent") + " silent 2.5"));
    EXPECT_EQ(peer.Line(), "connected");
    EXPECT_EQ(Await(accept.get(), kActionAccept), 0u);
    const auto accepted = std::chrono::steady_clock::now();
    CInterfacePtr<IVeskIpcIoOperation> read = StartRead(listener.get());
    uint32_t transferred = 99;
    EXPECT_EQ(Await(read.get(), kActionRead, &transferred), 1u);
    EXPECT_EQ(transferred, 0u);
    const auto ended =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - accepted);
    // With an interval of 500 ms the heartbeats fall at about 500 and 1000 ms and the end at about
    // 1500. The lower bounds are 150 ms under these values, and the upper ones leave 400 ms for a
    // heartbeat and 900 for the end.
    EXPECT_GE(ended.count(), 1350) << "the time-out came early";
    EXPECT_LE(ended.count(), 2400);
    // These lines were printed while the read was waiting; they stay queued until they are read
    // here.
    const std::vector<std::string> first = Words(peer.Line());
    const std::vector<std::string> second = Words(peer.Line());
    ASSERT_EQ(first.size(), 2u);
    ASSERT_EQ(second.size(), 2u);
    EXPECT_EQ(first[0], "heartbeat");
    EXPECT_EQ(second[0], "heartbeat");
    EXPECT_GE(std::stoi(first[1]), 350);
    EXPECT_LE(std::stoi(first[1]), 900);
    EXPECT_GE(std::stoi(second[1]), 850);
    EXPECT_LE(std::stoi(second[1]), 1400);
    // The peer reached its own limit with the pipe still open: a heartbeat time-out ends the reads
    // but leaves the pipe until the listener is closed, whereas a protocol error closes it at
    // once.
    EXPECT_EQ(peer.Line(), "end limit") << "a heartbeat after the time-out, or the pipe was closed";
    EXPECT_EQ(log->Count("heartbeat timeout", " E "), 1u);
}

TEST_P(IpcPeer, AnAnsweringOrBusyPeerIsKeptAndNoIntervalMeansNoHeartbeat) {
    struct Case {
        const char* argv;
        const char* mode;
        int least;  // heartbeats the peer sees
        int most;
        uint32_t
            end;  // the last read's error: 1 for the peer's close request, the pipe error when it just goes
    };
    // In the first case 2200 ms hold four intervals of 500, and the bounds of 3 and 5 allow one
    // either way.
    const Case cases[] = {
        {"keepalive=500", "answer 2.2", 3, 5, 1},          // every 500 ms, answered: no time-out
        {"keepalive=500", "chatter 8", 0, 0, 1},           // data both ways within each interval
        {"keepalive=0", "silent 1.2", 0, 0, kBrokenPipe},  // no interval, no timer
    };
    for (const Case& c : cases) {
        // The position in the array gives each case a socket name of its own: kept-0, kept-1 and
        // kept-2.
        const std::string name = std::string("kept-") + std::to_string(&c - cases);
        CInterfacePtr<IVeskIpcDeviceListener> listener = Listen(name, c.argv);
        Peer peer(PeerCommand("client " + SocketOf(name) + " " + c.mode));
        EXPECT_EQ(peer.Line(), "connected") << c.mode;
        EXPECT_EQ(Await(accept.get(), kActionAccept), 0u) << c.mode;
        // The host reads whatever comes; the last read takes the end of the connection.
        CInterfacePtr<IVeskIpcIoOperation> read = StartRead(listener.get());
        int heartbeats = 0;
        std::string last;
        // Follows the peer's output to its end before looking at the sink, so just one read is
        // outstanding during this time and completions wait in the sink.
        for (std::string line = peer.Line(); line != "<eof>"; line = peer.Line()) {
            last = line;
            if (line.rfind("heartbeat", 0) == 0) ++heartbeats;
            if (line.rfind("end", 0) == 0) break;
        }
        EXPECT_GE(heartbeats, c.least) << c.mode;
        EXPECT_LE(heartbeats, c.most) << c.mode;
        // This line would mean that the peer saw the pipe close, although the listener is closed
        // only further down.
        EXPECT_NE(last, "end eof") << c.mode << ": the listener ended the connection";
        for (;;) {
            Completion done;
            ASSERT_TRUE(sink->Wait(&done, std::chrono::seconds(30))) << c.mode;
            ASSERT_EQ(done.operation.get(), read.get()) << c.mode;
            const uint32_t error = ErrorOf(read.get());
            if (error != 0) {
                // A peer's close may first meet our acknowledgement or heartbeat on its way out (232).
                EXPECT_TRUE(error == c.end || (c.end == 1 && error == kPipeClosing))
                    << c.mode << ": " << error;
                break;
            }
            // A read that succeeded took a packet, so another is started; the loop ends with the
            // first one that reports an error.
            read = StartRead(listener.get());
        }
        listener->Close(0);
    }
    // Counted after all three cases, so a time-out in any of them is caught.
    EXPECT_EQ(log->Count("heartbeat timeout", " E "), 0u);
}

INSTANTIATE_TEST_SUITE_P(Engines, IpcPeer, ::testing::Values(kEnginePort, kEngineApc), EngineName);

}  // namespace
