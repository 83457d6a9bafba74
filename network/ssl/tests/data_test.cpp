// The data phase of the TLS socket: records on the wire, ciphertext that comes with the handshake or several
// records at a time, the endings of a connection, Close, Detach, Clone and threads.

#include <time.h>

#include <atomic>
#include <thread>

#include "tavrin/wire_values.h"
#include "tls_host.h"
#include "tls_relay.h"

namespace tls_test {
namespace {

using TlsData = TlsHost;

double ProcessCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

TEST_P(TlsData, WritesBecomeRecordsOfTheMaximumSizeInOrderAndNothingForNoBytes) {
    Peer server;
    const uint16_t port = StartServer(&server, {"-tls1_3"});
    ASSERT_NE(port, 0) << server.Output();
    Relay relay;
    ASSERT_TRUE(relay.Start(port, false));
    auto ssl = NewTls();
    ASSERT_EQ(ConnectTo(ssl.get(), "localhost", relay.Port()), 0u);
    const std::string big = Pattern(40000, 1);
    auto first = WriteOp(big);
    // The frame thread waits: the first write cannot complete before the others are queued.
    host->Hold(frame.get());
    Send(ssl.get(), first.get());
    auto none = WriteOp("");
    auto second = WriteOp("first;");
    auto third = WriteOp("second");
    EXPECT_EQ(ssl->Write(none.get(), 0), 1);
    EXPECT_EQ(ssl->Write(second.get(), 0), 1);
    EXPECT_EQ(ssl->Write(third.get(), 0), 1);
    host->Unhold();
    for (auto* op : {first.get(), none.get(), second.get(), third.get()}) EXPECT_EQ(Done(op), 0u);
    uint32_t transferred = 0;
    ErrorOf(first.get(), &transferred);
    EXPECT_EQ(transferred, 40000u);
    EXPECT_TRUE(server.WaitOutput("first;second")) << server.Output().size();
    // TLS 1.3 application records: plaintext + content type + 16-byte tag.
    std::vector<uint32_t> plain;
    EXPECT_TRUE(tavrin_test::WaitUntil([&] {
        plain.clear();
        for (const auto& r : relay.ClientRecords()) {
            if (r.type == 23 && r.length > 17) plain.push_back(r.length - 17);
        }
        return plain.size() >= 6;
    }));
    // The first is the client's Finished; then the three records of 40000 bytes and one per 6-byte write.
    const std::vector<uint32_t> expected = {16384, 16384, 7232, 6, 6};
    ASSERT_GE(plain.size(), 6u);
    EXPECT_EQ(std::vector<uint32_t>(plain.end() - 5, plain.end()), expected);
    void* buffer = nullptr;
    ASSERT_EQ(first->GetIoBufferObject(0, nullptr, &buffer), 0);
    EXPECT_TRUE(std::string(static_cast<const char*>(buffer), big.size()) == big);
}

TEST_P(TlsData, TransmitTakesTextsOperationsAndBytes) {
    Peer server;
    const uint16_t port = StartServer(&server, {});
    ASSERT_NE(port, 0);
    auto ssl = NewTls();
    ASSERT_EQ(ConnectTo(ssl.get(), "localhost", port), 0u);
    CInterfaceQIPtr<IDataTransmit> transmit(ssl.get());
    ASSERT_TRUE(transmit);
    vesksdk::CStringSetter text(1);
    text.Set(Str("<text>"));
    EXPECT_TRUE(Started(transmit->Transmit(&text, nullptr, 0)));
    auto withData = NewOp();
    EXPECT_TRUE(Started(transmit->Transmit(withData.get(), "<copied>", 8)));
    auto own = WriteOp("<own>");
    EXPECT_TRUE(Started(transmit->Transmit(own.get(), nullptr, 0)));
    EXPECT_TRUE(Started(transmit->Transmit(nullptr, "<bytes>", 7)));
    EXPECT_EQ(transmit->Transmit(nullptr, nullptr, 0), 0);
    EXPECT_EQ(transmit->Transmit(NewOp().get(), "x", 0), E_INVALIDARG);
    EXPECT_EQ(transmit->Transmit(frame.get(), "x", 1), E_INVALIDARG);
    EXPECT_TRUE(server.WaitOutput("<text><copied><own><bytes>")) << server.Output();
    EXPECT_EQ(Done(withData.get()), 0u);
    EXPECT_EQ(Done(own.get()), 0u);
}

TEST_P(TlsData, ApplicationBytesThatCameWithTheLastFlightAreDelivered) {
    Peer server;
    // Non-blocking: the server sees its input and the client's hello in one wait and finishes the handshake
    // while writing the input; a blocking server then goes on to read the socket it saw readable before and
    // waits there for the client, never sending what comes on its input later.
    const uint16_t port = StartServer(&server, {"-tls1_2", "-nbio"});
    ASSERT_NE(port, 0);
    // Written before the handshake: it leaves right behind the server's last flight, in one segment.
    server.Send("early\n");
    Relay relay;
    ASSERT_TRUE(relay.Start(port, true));
    auto ssl = NewTls();
    ASSERT_EQ(ConnectTo(ssl.get(), "localhost", relay.Port()), 0u);
    EXPECT_EQ(ReadBytes(ssl.get(), 6), "early\n");
    // The connection goes on as a host would use it: later records in both directions.
    for (int i = 0; i < 3; ++i) {
        const std::string ask = "ask" + std::to_string(i) + "\n";
        server.Send(ask);
        ASSERT_EQ(ReadBytes(ssl.get(), ask.size()), ask) << "round " << i;
        const std::string answer = "answer" + std::to_string(i) + ";";
        auto write = WriteOp(answer);
        Send(ssl.get(), write.get());
        EXPECT_EQ(Done(write.get()), 0u);
        EXPECT_TRUE(server.WaitOutput(answer)) << server.Output();
    }
}

TEST_P(TlsData, RecordsThatComeTogetherAreDeliveredExactly) {
    Peer server;
    const uint16_t port = StartServer(&server, {"-tls1_2"});
    ASSERT_NE(port, 0);
    Relay relay;
    ASSERT_TRUE(relay.Start(port, true));
    auto ssl = NewTls();
    ASSERT_EQ(ConnectTo(ssl.get(), "localhost", relay.Port()), 0u);
    // Small records and a full one in one segment: the plaintext buffer holds one record's worth.
    server.Send("a");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    server.Send("b");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::string full = Pattern(16384, 2);
    server.Send(full);
    uint32_t error = 0;
    const std::string together = ReadBytes(ssl.get(), 2 + full.size(), &error);
    EXPECT_TRUE(together == "ab" + full) << together.size() << " bytes, error " << error;
    // Many one-byte records.
    std::string ones;
    for (int i = 0; i < 1000; ++i) {
        const std::string one(1, static_cast<char>('0' + i % 10));
        ones += one;
        server.Send(one);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    EXPECT_TRUE(ReadBytes(ssl.get(), ones.size()) == ones);
}

TEST_P(TlsData, EndingsCompleteEveryPendingRead) {
    // The peer's close notification: the plaintext first, then 1 for every read.
    {
        Peer server;
        ASSERT_TRUE(server.Start(
            {"socat", "-d", "-d",
             "OPENSSL-LISTEN:0,bind=127.0.0.1,verify=0,cert=" + TestCerts::Get().Path("leaf_plain.pem"),
             "STDIO"},
            true));
        const uint16_t port = server.WaitPort("listening on AF=2 ");
        ASSERT_NE(port, 0);
        auto ssl = NewTls();
        ASSERT_EQ(ConnectTo(ssl.get(), "localhost", port), 0u);
        server.Send("tail");
        EXPECT_EQ(ReadBytes(ssl.get(), 4), "tail");
        auto one = ReadOp();
        auto two = ReadOp();
        EXPECT_EQ(ssl->Read(one.get()), 1);
        EXPECT_EQ(ssl->Read(two.get()), 1);
        server.CloseInput();  // socat shuts the TLS connection down
        EXPECT_EQ(Done(one.get()), 1u);
        EXPECT_EQ(Done(two.get()), 1u);
        auto later = ReadOp();
        ssl->Read(later.get());
        EXPECT_EQ(Done(later.get()), 1u);
    }
    // The connection ends without it: 10101, and no read spins on the ended stream.
    {
        Peer server;
        const uint16_t port = StartServer(&server, {});
        ASSERT_NE(port, 0);
        auto ssl = NewTls();
        ASSERT_EQ(ConnectTo(ssl.get(), "localhost", port), 0u);
        auto one = ReadOp();
        auto two = ReadOp();
        EXPECT_EQ(ssl->Read(one.get()), 1);
        EXPECT_EQ(ssl->Read(two.get()), 1);
        server.Stop(SIGKILL);
        // A killed peer that had not read all we sent ends with a reset (10054) instead: the same end.
        const uint32_t end = Done(one.get());
        EXPECT_TRUE(end == kDisconnected || end == kConnectionReset) << end;
        EXPECT_EQ(Done(two.get()), end);
        const double cpu = ProcessCpuSeconds();
        std::this_thread::sleep_for(std::chrono::seconds(1));
        EXPECT_LT(ProcessCpuSeconds() - cpu, 0.5) << "something spins after the end";
        auto later = ReadOp();
        ssl->Read(later.get());
        const uint32_t after = Done(later.get());
        EXPECT_TRUE(after == kDisconnected || after == kConnectionReset) << after;
    }
}

TEST_P(TlsData, CloseDetachAndClone) {
    // Close sends the close notification: the peer sees a clean end.
    {
        Peer server;
        const uint16_t port = StartServer(&server, {});
        ASSERT_NE(port, 0);
        auto ssl = NewTls();
        ASSERT_EQ(ConnectTo(ssl.get(), "localhost", port), 0u);
        EXPECT_EQ(ssl->Close(0), 0);
        EXPECT_EQ(ssl->IsOpened(nullptr), 1);
        EXPECT_EQ(server.Wait(), 0) << server.Output();
        EXPECT_NE(server.Output().find("DONE"), std::string::npos) << server.Output();
        EXPECT_EQ(server.Output().find("unexpected eof"), std::string::npos) << server.Output();
    }
    // Close during a handshake sends no close notification and closes the lower socket at once.
    {
        Peer silent;
        ASSERT_TRUE(silent.Start({"socat", "-d", "-d", "-u", "TCP4-LISTEN:0,bind=127.0.0.1", "STDOUT"}));
        const uint16_t port = silent.WaitPort("listening on AF=2 ");
        ASSERT_NE(port, 0);
        auto ssl = NewTls();
        CInterfaceQIPtr<IVeskTcpSocket> tcp(ssl.get());
        auto op = NewOp();
        ASSERT_TRUE(Started(tcp->Connect(Str("localhost"), port, 0, op.get(), 0)));
        ASSERT_TRUE(silent.WaitOutput("accepting connection"));
        EXPECT_EQ(ssl->Close(0), 0);
        EXPECT_EQ(silent.Wait(), 0) << silent.Output();
        // The Connect ends with the close, never left waiting.
        EXPECT_EQ(Done(op.get()), static_cast<uint32_t>(ERROR_CANCELLED));
    }
    // Detach leaves the lower socket open; a clone keeps the target and the certificate.
    {
        Peer server;
        const uint16_t port = StartServer(&server, {"-accept", "127.0.0.2:0"});
        ASSERT_NE(port, 0);
        CInterfacePtr<IVeskTcpSocket> tcp;
        ASSERT_EQ(network->CreateVeskTcpSocket(tcp.put()), 0);
        auto original = NewTls(tcp.get(), "tls", false);
        const std::string blob = TestCerts::Get().Read("client.p12");
        ASSERT_EQ(original->SetCryptContext(Str("localhost"), nullptr, Str(blob), Str("")), 0);
        CInterfacePtr<ISsl> clone;
        ASSERT_EQ(original->Clone(nullptr, IID_ISsl, reinterpret_cast<void**>(clone.put())), 0);
        EXPECT_EQ(clone->SetCryptContext(Str("other"), nullptr, Str(blob), Str("")), 1);
        ASSERT_EQ(clone->Open(thread.get(), 2, SOCK_STREAM, 6), 0);
        sockets.push_back(clone);
        // Connected by address, verified by the kept name.
        EXPECT_EQ(ConnectTo(clone.get(), "127.0.0.2", port), 0u);
        uint64_t handle = 0;
        ASSERT_EQ(clone->GetHandle(0, &handle), 0);
        EXPECT_EQ(clone->Detach(0), 0);
        EXPECT_EQ(clone->IsOpened(nullptr), 1);
        // The connection stays with whoever takes the handle over.
        sockaddr_in name{};
        int length = sizeof name;
        EXPECT_EQ(getsockname(static_cast<SOCKET>(handle), reinterpret_cast<sockaddr*>(&name), &length), 0);
        closesocket(static_cast<SOCKET>(handle));
    }
}

TEST_P(TlsData, ThreeThreadsReadAndWriteOneSocket) {
    Peer echo;
    ASSERT_TRUE(echo.Start(
        {"socat", "-d", "-d",
         "OPENSSL-LISTEN:0,bind=127.0.0.1,verify=0,cert=" + TestCerts::Get().Path("leaf_plain.pem"),
         "PIPE"}));
    const uint16_t port = echo.WaitPort("listening on AF=2 ");
    ASSERT_NE(port, 0);
    auto ssl = NewTls();
    ASSERT_EQ(ConnectTo(ssl.get(), "localhost", port), 0u);
    constexpr int kWrites = 50;
    constexpr size_t kChunk = 3000;
    std::atomic<uint32_t> failures{0};
    const auto writer = [&](char fill) {
        for (int i = 0; i < kWrites; ++i) {
            auto op = WriteOp(std::string(kChunk, fill));
            const HRESULT hr = ssl->Write(op.get(), 0);
            const uint32_t error = Started(hr) ? Done(op.get()) : static_cast<uint32_t>(hr);
            if (error != 0) {
                ++failures;
                ADD_FAILURE() << "write " << i << ": " << error;
            }
        }
    };
    size_t counts[2] = {0, 0};
    std::thread reader([&] {
        uint32_t error = 0;
        const std::string got = ReadBytes(ssl.get(), 2 * kWrites * kChunk, &error);
        if (error != 0) {
            ++failures;
            ADD_FAILURE() << "read: " << error << " after " << got.size();
        }
        for (char c : got) ++counts[c == 'a' ? 0 : 1];
    });
    std::thread a(writer, 'a');
    std::thread b(writer, 'b');
    a.join();
    b.join();
    reader.join();
    EXPECT_EQ(failures.load(), 0u);
    EXPECT_EQ(counts[0], kWrites * kChunk);
    EXPECT_EQ(counts[1], kWrites * kChunk);
}

INSTANTIATE_TEST_SUITE_P(Engines, TlsData, ::testing::Values(ENGINE_COMPLETION_PORT, ENGINE_APC), EngineName);

}  // namespace
}  // namespace tls_test
