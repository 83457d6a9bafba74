// The stream path of the raw socket base: a kind-2 socket, as the TCP socket builds it, adopts an accepted
// socket with Attach; order, queueing, end of stream, resets, a refused queue and the speed limits.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "pal/handles.h"
#include "pal/synch.h"
#include "pal/winsock.h"
#include "raw_socket.h"
#include "socket_routines.h"
#include "stream_host.h"
#include "tavrin/codes.h"
#include "vesk_network.h"

namespace {

using namespace telvor_test;

void SendAll(SOCKET s, const std::string& data) {
    WSABUF buffer{static_cast<ULONG>(data.size()), const_cast<char*>(data.data())};
    DWORD sent = 0;
    ASSERT_EQ(WSASend(s, &buffer, 1, &sent, 0, nullptr, nullptr), 0);
    ASSERT_EQ(sent, data.size());
}

class RawStream : public StreamHost {
protected:
    // A connected socket base whose own limiter (companion 0 of the write twin) allows limit B/s.
    IVeskRawSocket* LimitedWriter(SOCKET* client, uint32_t limit) {
        IVeskRawSocket* raw = Connected(client);
        CInterfacePtr<ISpeedController> twin;
        CInterfacePtr<ISpeedController> own;
        EXPECT_EQ(raw->Get(1, 0, IID_ISpeedController, reinterpret_cast<void**>(twin.put())), 0);
        if (twin) {
            EXPECT_EQ(twin->Get(0, 0, IID_ISpeedController, reinterpret_cast<void**>(own.put())), 0);
        }
        EXPECT_TRUE(own);
        if (own) {
            EXPECT_EQ(own->SetLimit(limit), 0);
        }
        return raw;
    }
};

TEST_P(RawStream, BackToBackWritesReachSocatInOrder) {
    ASSERT_TRUE(SocatReader::Available()) << "socat is not installed";
    SocatReader socat;
    ASSERT_TRUE(socat.Start(port));
    IVeskRawSocket* raw = Adopt();
    constexpr uint32_t kSize = 1 << 20;
    std::vector<CInterfacePtr<IVeskNetIoOperation>> ops;
    std::string expected;
    for (int i = 0; i < 3; ++i) {
        const std::string data = Pattern(kSize, i);
        expected += data;
        ops.push_back(NewOp());
        Fill(ops.back().get(), data);
        const HRESULT hr = raw->Write(ops.back().get(), 0);
        if (hr == E_NOTIMPL) FAIL() << kNoSteps;
        EXPECT_TRUE(hr == 0 || hr == 1) << hr;
    }
    for (const auto& op : ops) {
        uint32_t transferred = 0;
        ExpectDone(op.get(), IO_WRITE, 0, &transferred);
        EXPECT_EQ(transferred, kSize);
    }
    EXPECT_EQ(raw->Close(0), 0);  // socat sees the end of the stream and leaves
    socat.ExpectWrote(expected);
    EXPECT_EQ(sink->Count(), 0u);  // each completed once
}

TEST_P(RawStream, ASecondReadWaitsForTheFirst) {
    SOCKET client = INVALID_SOCKET;
    IVeskRawSocket* raw = Connected(&client);
    auto first = NewOp();
    auto second = NewOp();
    Fill(first.get(), std::string(16, '\0'));
    ASSERT_EQ(first->SetIoBuffer(0, 16, 1), 0);
    Fill(second.get(), std::string(16, '\0'));
    ASSERT_EQ(second->SetIoBuffer(0, 16, 1), 0);
    const HRESULT hr = raw->Read(first.get());
    if (hr == E_NOTIMPL) FAIL() << kNoSteps;
    HRESULT queued = 0;
    std::thread other([&] { queued = raw->Read(second.get()); });
    other.join();
    EXPECT_EQ(queued, 1);
    ASSERT_NO_FATAL_FAILURE(SendAll(client, "first"));
    ExpectDone(first.get(), IO_READ, 0);
    EXPECT_EQ(Received(first.get()), "first");
    ASSERT_NO_FATAL_FAILURE(SendAll(client, "second"));
    ExpectDone(second.get(), IO_READ, 0);
    EXPECT_EQ(Received(second.get()), "second");
}

// The peer's end of stream completes a read with nothing and shuts only our receiving side.
TEST_P(RawStream, EndOfStreamShutsOnlyThatDirection) {
    SOCKET client = INVALID_SOCKET;
    IVeskRawSocket* raw = Connected(&client);
    ASSERT_EQ(shutdown(client, SD_SEND), 0);
    auto in = NewOp();
    Fill(in.get(), std::string(16, '\0'));
    ASSERT_EQ(in->SetIoBuffer(0, 16, 0), 0);
    if (raw->Read(in.get()) == E_NOTIMPL) FAIL() << kNoSteps;
    uint32_t transferred = 7;
    Completion done;
    ASSERT_TRUE(sink->Wait(&done));
    EXPECT_EQ(done.operation.get(), in.get());
    EXPECT_EQ(ErrorOf(in.get(), &transferred), 1u);
    EXPECT_EQ(transferred, 0u);
    auto out = NewOp();
    Fill(out.get(), "still sending");
    raw->Write(out.get(), 0);
    ExpectDone(out.get(), IO_WRITE, 0);
    EXPECT_EQ(ReadAll(client, 13), "still sending");
}

TEST_P(RawStream, WritesToAResetPeerFailAndTheProcessLives) {
    SOCKET client = INVALID_SOCKET;
    IVeskRawSocket* raw = Connected(&client);
    const linger abort{1, 0};
    ASSERT_EQ(setsockopt(client, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abort), sizeof abort),
              0);
    closesocket(client);
    peers.clear();
    const std::string data(4096, 'r');
    uint32_t error = 0;
    for (int i = 0; i < 50 && error == 0; ++i) {
        auto out = NewOp();
        Fill(out.get(), data);
        if (raw->Write(out.get(), 0) == E_NOTIMPL) FAIL() << kNoSteps;
        Completion done;
        ASSERT_TRUE(sink->Wait(&done));
        error = ErrorOf(done.operation.get());
    }
    EXPECT_TRUE(error == WSAECONNRESET || error == WSAESHUTDOWN || error == WSAECONNABORTED) << error;
}

// The queue behind a refused request is completed, never dropped: the closed operation gets nothing, the
// one behind it 1223 once, and the socket goes on.
TEST_P(RawStream, AClosedOperationInTheQueueCancelsTheRestOnce) {
    SOCKET client = INVALID_SOCKET;
    IVeskRawSocket* raw = Connected(&client);
    std::vector<CInterfacePtr<IVeskNetIoOperation>> ops;
    for (int i = 0; i < 3; ++i) {
        ops.push_back(NewOp());
        Fill(ops.back().get(), std::string(16, '\0'));
        ASSERT_EQ(ops.back()->SetIoBuffer(0, 16, 1), 0);
    }
    if (raw->Read(ops[0].get()) == E_NOTIMPL) FAIL() << kNoSteps;
    EXPECT_EQ(raw->Read(ops[1].get()), 1);
    EXPECT_EQ(raw->Read(ops[2].get()), 1);
    EXPECT_EQ(frame->CancelVeskIoOperation(ops[1].get()), 0);
    ASSERT_NO_FATAL_FAILURE(SendAll(client, "one"));
    // Their order is not fixed: the cancelled one may reach the sink first.
    std::map<IVeskIoOperation*, uint32_t> errors;
    for (int i = 0; i < 2; ++i) {
        Completion done;
        ASSERT_TRUE(sink->Wait(&done));
        errors[done.operation.get()] = ErrorOf(done.operation.get());
    }
    EXPECT_EQ(errors,
              (std::map<IVeskIoOperation*, uint32_t>{{ops[0].get(), 0}, {ops[2].get(), ERROR_CANCELLED}}));
    EXPECT_EQ(Received(ops[0].get()), "one");
    auto again = NewOp();
    Fill(again.get(), std::string(16, '\0'));
    ASSERT_EQ(again->SetIoBuffer(0, 16, 1), 0);
    raw->Read(again.get());
    ASSERT_NO_FATAL_FAILURE(SendAll(client, "two"));
    ExpectDone(again.get(), IO_READ, 0);
    EXPECT_EQ(Received(again.get()), "two");
    EXPECT_EQ(sink->Count(), 0u);
}

// A limiter can only slow a transfer down: the lower bound is what a limit of 200 000 B/s allows for
// 1 000 000 bytes after the first second's burst.
constexpr auto kLimitedAtLeast = std::chrono::milliseconds(3500);

TEST_P(RawStream, OwnLimiterBoundsOneSocket) {
    SOCKET client = INVALID_SOCKET;
    IVeskRawSocket* raw = LimitedWriter(&client, 200000);
    const std::string data = Pattern(1000000, 3);
    auto out = NewOp();
    Fill(out.get(), data, 0);  // any part may go
    const auto start = std::chrono::steady_clock::now();
    if (raw->Write(out.get(), 0) == E_NOTIMPL) FAIL() << kNoSteps;
    std::string got;
    std::thread reader([&] { got = ReadAll(client, data.size()); });
    uint32_t transferred = 0;
    ExpectDone(out.get(), IO_WRITE, 0, &transferred);
    reader.join();
    EXPECT_GE(std::chrono::steady_clock::now() - start, kLimitedAtLeast);
    EXPECT_EQ(transferred, data.size());
    EXPECT_TRUE(got == data);
}

TEST_P(RawStream, NetworkLimiterBoundsTwoSocketsTogether) {
    CInterfacePtr<ISpeedController> shared;
    ASSERT_EQ(local->Get(1, 0, IID_ISpeedController, reinterpret_cast<void**>(shared.put())), 0);
    ASSERT_EQ(shared->SetLimit(200000), 0);
    SOCKET clients[2] = {INVALID_SOCKET, INVALID_SOCKET};
    IVeskRawSocket* raws[2] = {Connected(&clients[0]), Connected(&clients[1])};
    const std::string data = Pattern(500000, 4);
    CInterfacePtr<IVeskNetIoOperation> ops[2] = {NewOp(), NewOp()};
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 2; ++i) {
        Fill(ops[i].get(), data, 0);
        if (raws[i]->Write(ops[i].get(), 0) == E_NOTIMPL) FAIL() << kNoSteps;
    }
    std::string got[2];
    std::thread readers[2];
    for (int i = 0; i < 2; ++i)
        readers[i] = std::thread([&, i] { got[i] = ReadAll(clients[i], data.size()); });
    for (int i = 0; i < 2; ++i) {
        Completion done;
        ASSERT_TRUE(sink->Wait(&done));
        EXPECT_EQ(ErrorOf(done.operation.get()), 0u);
    }
    for (auto& reader : readers) reader.join();
    EXPECT_GE(std::chrono::steady_clock::now() - start, kLimitedAtLeast);
    EXPECT_TRUE(got[0] == data && got[1] == data);
}

// A socket without a limit counts its bytes without locks; a limit set after its bytes flowed still holds
// from then on, the bytes of the last second counting against it.
TEST_P(RawStream, LimitSetAfterTrafficStartedBoundsTheRest) {
    SOCKET client = INVALID_SOCKET;
    IVeskRawSocket* raw = Connected(&client);
    CInterfacePtr<ISpeedController> twin;
    CInterfacePtr<ISpeedController> own;
    ASSERT_EQ(raw->Get(1, 0, IID_ISpeedController, reinterpret_cast<void**>(twin.put())), 0);
    ASSERT_EQ(twin->Get(0, 0, IID_ISpeedController, reinterpret_cast<void**>(own.put())), 0);
    constexpr size_t kChunk = 10000;
    constexpr size_t kFreeChunks = 20;
    constexpr size_t kLimited = 900000;
    // Above the 200 000 bytes just sent, so the limited write starts at once and then slows down.
    constexpr uint32_t kLimit = 300000;
    const std::string data = Pattern(kChunk * kFreeChunks + kLimited, 6);
    std::string got;
    std::thread reader([&] { got = ReadAll(client, data.size()); });
    for (size_t i = 0; i < kFreeChunks && !HasFailure(); ++i) {
        auto out = NewOp();
        Fill(out.get(), data.substr(i * kChunk, kChunk));
        if (raw->Write(out.get(), 0) == E_NOTIMPL) ADD_FAILURE() << kNoSteps;
        ExpectDone(out.get(), IO_WRITE, 0);
    }
    EXPECT_EQ(own->SetLimit(kLimit), 0);
    const auto limitedFrom = std::chrono::steady_clock::now();
    auto out = NewOp();
    Fill(out.get(), data.substr(kChunk * kFreeChunks), 0);  // any part may go
    if (!HasFailure() && raw->Write(out.get(), 0) == E_NOTIMPL) ADD_FAILURE() << kNoSteps;
    if (!HasFailure()) ExpectDone(out.get(), IO_WRITE, 0);
    const auto limitedFor = std::chrono::steady_clock::now() - limitedFrom;
    if (HasFailure()) shutdown(client, SD_BOTH);
    reader.join();
    // No second may carry more than 300 000 bytes: 900 000 take two seconds at the very least.
    EXPECT_GE(limitedFor, std::chrono::milliseconds(1500));
    EXPECT_TRUE(got == data);
    uint64_t total = 0;
    EXPECT_EQ(own->GetSpeed(&total, nullptr), 0);
    EXPECT_EQ(total, data.size());
}

// Create flag 1 asks no controller: a megabyte passes a limiter of 1024 B/s (which would take a quarter of
// an hour) within the reader's wait. The step runs on this thread, which waits alertably as a caller of such
// steps does for the APC engine's routine.
TEST_P(RawStream, CreateFlagOneBypassesTheControllers) {
    SOCKET client = INVALID_SOCKET;
    IVeskRawSocket* raw = LimitedWriter(&client, 1024);
    const std::string data = Pattern(1000000, 5);
    auto out = NewOp(1);
    Fill(out.get(), data, 0);
    std::string got;
    std::atomic<bool> read{false};
    std::thread reader([&] {
        got = ReadAll(client, data.size());
        read = true;
    });
    const HRESULT hr = raw->Write(out.get(), 0);
    if (hr == E_NOTIMPL) shutdown(client, SD_BOTH);
    HANDLE never = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    while (!read) WaitForSingleObjectEx(never, 50, TRUE);
    CloseHandle(never);
    reader.join();
    if (hr == E_NOTIMPL) FAIL() << kNoSteps;
    EXPECT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data);
}

INSTANTIATE_TEST_SUITE_P(Engines, RawStream, ::testing::Values(kEnginePort, kEngineApc), EngineName);

}  // namespace
