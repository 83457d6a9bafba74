// File transmission of a stream socket base on both engines: through the provider's transmit-file entry
// (head, file and tail byte-exact, one completion with the total, the file plug-in's read controller
// charged, a reader that leaves), and through the copy loop the socket falls back to without the entry
// (read pieces, blocks behind the file bytes, errors, no file plug-in). The stand-in file plug-in counts its
// reads; the built one sends 10 MiB by either path too.
#include "file_transmit.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "pal/handles.h"
#include "pal/ioport.h"
#include "stream_host.h"
#include "tavrin/io_area.h"
#include "tavrin/sdk/file_transmit1.h"
#include "tavrin/sdk/string_setter.h"
#include "tavrin_test/descriptor_limit.h"

namespace {

using namespace telvor_test;

constexpr uint32_t kTenMiB = 10u << 20;

// The layer refuses the transmit-file look-up while this lives.
struct TransmitFileDenied {
    TransmitFileDenied() { pal::DenyTransmitFile(true); }
    ~TransmitFileDenied() { pal::DenyTransmitFile(false); }
};

tag_OSBUFFER_IOAREA* AreaOf(IVeskIoOperation* op) {
    void* area = nullptr;
    op->GetIoParams(2, &area);
    return static_cast<tag_OSBUFFER_IOAREA*>(area);
}

using tavrin_test::OpenDescriptors;

// Passes every call to the socket and notes the size of each write with the file reads pending then.
class CLoggingDevice final
    : public vesksdk::CComObject<CLoggingDevice, vesksdk::CMultiThreadModelObject, IVeskIoDevice> {
public:
    struct Logged {
        uint32_t size;
        int pendingReads;
    };
    static std::span<const vesksdk::QIEntry> InterfaceTable() noexcept {
        static constexpr vesksdk::QIEntry kTable[] = {
            vesksdk::QIFace<CLoggingDevice, IVeskIoDevice>(),
            vesksdk::QIFace<CLoggingDevice, IObjectHolder, IVeskIoDevice>(),
        };
        return kTable;
    }
    CLoggingDevice(IVeskIoDevice* inner, int (*pending)()) : m_inner(inner), m_pending(pending) {}

    HRESULT Get(uint32_t index, uint32_t reserved, REFIID riid, void** ppv) noexcept override {
        return m_inner->Get(index, reserved, riid, ppv);
    }
    HRESULT Set(uint32_t index, uint32_t reserved, IUnknown* object) noexcept override {
        return m_inner->Set(index, reserved, object);
    }
    HRESULT IsOpened(IStringSetter* kind) noexcept override { return m_inner->IsOpened(kind); }
    HRESULT GetBlockSize(uint32_t* size) noexcept override { return m_inner->GetBlockSize(size); }
    HRESULT GetHandle(uint32_t index, uint64_t* handle) noexcept override {
        return m_inner->GetHandle(index, handle);
    }
    HRESULT Read(IVeskIoOperation* op) noexcept override { return m_inner->Read(op); }
    HRESULT Write(IVeskIoOperation* op, uint64_t ttl) noexcept override {
        {
            std::scoped_lock lock(m_mutex);
            m_writes.push_back(Logged{AreaOf(op)->size, m_pending != nullptr ? m_pending() : -1});
        }
        return m_inner->Write(op, ttl);
    }
    HRESULT Close(uint32_t how) noexcept override { return m_inner->Close(how); }
    HRESULT Attach(ITavrinThread* thread, uint32_t type, uint32_t copy, HANDLE first, HANDLE second,
                   IVeskIoOperation* op) noexcept override {
        return m_inner->Attach(thread, type, copy, first, second, op);
    }
    HRESULT Detach(uint32_t level) noexcept override { return m_inner->Detach(level); }
    HRESULT Clone(IUnknown* existing, REFIID riid, void** ppv) noexcept override {
        return m_inner->Clone(existing, riid, ppv);
    }
    std::vector<Logged> Writes() {
        std::scoped_lock lock(m_mutex);
        return m_writes;
    }

private:
    CInterfacePtr<IVeskIoDevice> m_inner;
    int (*m_pending)();
    std::mutex m_mutex;
    std::vector<Logged> m_writes;
};

class FileTransmit : public StreamHost {
protected:
    void CloseDevices() override {
        m_transmitter = CInterfacePtr<IDataTransmit>();
        StreamHost::CloseDevices();
        if (file != nullptr && file != INVALID_HANDLE_VALUE) CloseHandle(file);
        file = nullptr;
    }
    // content as a file of the test's folder, opened for overlapped reads.
    HANDLE OpenFile(const std::string& content) {
        const auto path = (root / "payload.bin").string();
        {
            std::ofstream out(path, std::ios::binary);
            out.write(content.data(), static_cast<std::streamsize>(content.size()));
        }
        file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED, nullptr);
        EXPECT_NE(file, INVALID_HANDLE_VALUE);
        return file;
    }
    // An export of the stand-in file plug-in, once the core has loaded it.
    template <class F>
    F Export(const char* name) {
        void* module = dlopen(Program("com.app.lorvit/lorvit.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
        if (module == nullptr) return nullptr;
        auto function = reinterpret_cast<F>(dlsym(module, name));
        dlclose(module);
        return function;
    }
    std::vector<uint32_t> TakeReads() {
        auto take = Export<uint32_t (*)(uint32_t*, uint32_t)>("FakeLorvitTakeReads");
        std::vector<uint32_t> sizes(4096);
        sizes.resize(take != nullptr ? take(sizes.data(), static_cast<uint32_t>(sizes.size())) : 0);
        return sizes;
    }
    // What the file plug-in's read controller was charged with.
    uint64_t FileReadTotal() {
        CInterfacePtr<IObjectHolder> plugin;
        CInterfacePtr<ISpeedController> controller;
        uint64_t total = 0;
        if (manager->GetInstance(Str("lorvit"), IID_IObjectHolder, reinterpret_cast<void**>(plugin.put())) ==
                0 &&
            plugin->Get(0, 0, IID_ISpeedController, reinterpret_cast<void**>(controller.put())) == 0) {
            controller->GetSpeed(&total, nullptr);
        }
        return total;
    }
    // An operation whose entries are head bytes, count file bytes and tail bytes (the texts must outlive it).
    CInterfacePtr<IVeskNetIoOperation> Entries(const std::string& head, uint32_t count,
                                               const std::string& tail) {
        std::vector<IoBufferEntry> entries;
        if (!head.empty())
            entries.push_back({static_cast<uint32_t>(head.size()), const_cast<char*>(head.data())});
        entries.push_back({count, nullptr});
        if (!tail.empty())
            entries.push_back({static_cast<uint32_t>(tail.size()), const_cast<char*>(tail.data())});
        auto op = NewOp();
        const auto total = static_cast<uint32_t>(head.size() + count + tail.size());
        EXPECT_EQ(op->SetIoBuffers(entries.data(), static_cast<uint32_t>(entries.size()), total), 0);
        return op;
    }
    // socat reading from the listener, the socket base over its connection and the socket's transmitter,
    // with content as the open file.
    void ToSocat(const std::string& content, const char* module = nullptr) {
        if (module != nullptr) {
            const auto to = root / "sysroot/program/com.app.lorvit/lorvit.so";
            std::filesystem::create_directories(to.parent_path());
            std::filesystem::copy_file(module, to, std::filesystem::copy_options::overwrite_existing);
        } else {
            Stage("com.app.lorvit/lorvit.so");
        }
        OpenFile(content);
        ASSERT_TRUE(socat.Start(port));
        m_raw = Adopt();
        ASSERT_EQ(telvor::NewFileTransmit(m_raw, m_transmitter.put()), 0);
    }
    std::tuple<telvor::CVeskRawSocket*, IDataTransmit*, HANDLE> Sent() {
        return {m_raw, m_transmitter.get(), file};
    }
    // Closes the socket and checks that socat wrote expected and left, and that nothing else completed.
    void ExpectSocatGot(telvor::CVeskRawSocket* raw, const std::string& expected) {
        EXPECT_EQ(raw->Close(0), 0);  // socat sees the end of the stream and leaves
        socat.ExpectWrote(expected);
        EXPECT_EQ(sink->Count(), 0u);  // each completed once
    }
    void SetBlockSize(telvor::CVeskRawSocket* raw, uint32_t size) {
        tagSTRING value{sizeof size, reinterpret_cast<const char*>(&size)};
        ASSERT_EQ(raw->SetSockOpt(0, -1, 1, &value), 0);
    }

    HANDLE file = nullptr;
    SocatReader socat;

private:
    telvor::CVeskRawSocket* m_raw = nullptr;
    CInterfacePtr<IDataTransmit> m_transmitter;
};

TEST_P(FileTransmit, HeadFileAndTailReachSocatThroughTheTransmitFileEntry) {
    ASSERT_TRUE(SocatReader::Available()) << "socat is not installed";
    const std::string content = Pattern(kTenMiB, 1);
    ASSERT_NO_FATAL_FAILURE(ToSocat(content));
    auto [raw, transmitter, h] = Sent();
    EXPECT_TRUE(raw->HasFileReadController());

    // A head of its own (no caller operation), head, file and tail, then a range from an offset.
    const std::string head1 = "first head|", head2 = "second head|", tail = "|tail";
    CInterfacePtr<IStringSetter> setter;
    ASSERT_EQ(vesksdk::CreateObject<vesksdk::CStringSetter>(setter.put(), 0, head1.c_str()), 0);
    ASSERT_EQ(transmitter->Transmit(setter.get(), h, 0), 0);
    auto whole = Entries(head2, kTenMiB, tail);
    ASSERT_EQ(transmitter->Transmit(whole.get(), h, 0), 0);
    auto part = Entries("", 1000, "");
    ASSERT_EQ(transmitter->Transmit(part.get(), h, 12345), 0);
    uint32_t transferred = 0;
    ExpectDone(whole.get(), IO_WRITE, 0, &transferred);
    EXPECT_EQ(transferred, head2.size() + kTenMiB + tail.size());
    EXPECT_EQ(AreaOf(whole.get())->fileBytes, kTenMiB);
    ExpectDone(part.get(), IO_WRITE, 0, &transferred);
    EXPECT_EQ(transferred, 1000u);
    EXPECT_EQ(FileReadTotal(), kTenMiB + 1000);
    EXPECT_TRUE(TakeReads().empty());  // the file plug-in read nothing itself

    ExpectSocatGot(raw, head1 + head2 + content + tail + content.substr(12345, 1000));
}

// The TCP socket's IDataTransmit face with a file handle makes its transmitter and sends through it.
TEST_P(FileTransmit, ATcpSocketSendsAFileThroughItsTransmitFace) {
    Stage("com.app.lorvit/lorvit.so");
    const std::string content = Pattern(1u << 20, 6);
    HANDLE h = OpenFile(content);
    CInterfacePtr<IVeskTcpSocket> tcp;
    ASSERT_EQ(network->CreateVeskTcpSocket(tcp.put()), 0);
    ASSERT_EQ(tcp->Open(thread.get(), 2, SOCK_STREAM, 0), 0);
    ASSERT_EQ(tcp->Connect(Str("127.0.0.1"), port, 0, nullptr, 60000), 0);
    const SOCKET peer = accept(listener, nullptr, nullptr);
    ASSERT_NE(peer, INVALID_SOCKET);
    peers.push_back(peer);
    CInterfaceQIPtr<IDataTransmit> transmit(tcp.get());
    ASSERT_TRUE(transmit);
    const std::string head = "head|", tail = "|tail";
    auto op = Entries(head, 1u << 20, tail);
    ASSERT_EQ(transmit->Transmit(op.get(), h, 0), 0);
    const std::string expected = head + content + tail;
    const std::string got = ReadAll(peer, expected.size());
    uint32_t transferred = 0;
    ExpectDone(op.get(), IO_WRITE, 0, &transferred);
    EXPECT_EQ(transferred, expected.size());
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected);
    EXPECT_EQ(FileReadTotal(), 1u << 20);
    EXPECT_EQ(tcp->Close(0), 0);
}

// Without the file plug-in the transmit-file path still works, with no read controller; a reader that resets
// the connection mid-way ends the transmission with an error and the process goes on.
TEST_P(FileTransmit, AReaderThatLeavesMidWayEndsItWithAnError) {
    SOCKET client = INVALID_SOCKET;
    telvor::CVeskRawSocket* raw = Connected(&client);
    HANDLE h = OpenFile(Pattern(kTenMiB, 2));
    CInterfacePtr<IDataTransmit> transmitter;
    ASSERT_EQ(telvor::NewFileTransmit(raw, transmitter.put()), 0);
    EXPECT_FALSE(raw->HasFileReadController());
    auto op = Entries("", kTenMiB, "");
    ASSERT_EQ(transmitter->Transmit(op.get(), h, 0), 0);
    EXPECT_GE(ReadAll(client, 65536).size(), 65536u);
    const linger abort{1, 0};
    ASSERT_EQ(setsockopt(client, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abort), sizeof abort),
              0);
    closesocket(client);
    peers.clear();
    Completion done;
    ASSERT_TRUE(sink->Wait(&done));
    EXPECT_EQ(done.operation.get(), op.get());
    const uint32_t error = ErrorOf(op.get());
    EXPECT_TRUE(error == WSAECONNRESET || error == WSAECONNABORTED || error == WSAESHUTDOWN) << error;
}

TEST_P(FileTransmit, TheCopyLoopReadsPiecesAndWritesBlocksBehindThem) {
    ASSERT_TRUE(SocatReader::Available()) << "socat is not installed";
    TransmitFileDenied denied;
    Stage("com.app.lorvit/lorvit.so");
    const std::string content = Pattern(100000, 3);
    HANDLE h = OpenFile(content);
    ASSERT_TRUE(socat.Start(port));
    telvor::CVeskRawSocket* raw = Adopt();
    ASSERT_NO_FATAL_FAILURE(SetBlockSize(raw, 4096));
    ASSERT_EQ(raw->TransmitFileEntry(), nullptr);
    ASSERT_EQ(manager->Verify(Str("com.app.lorvit")), 0);
    CInterfacePtr<CLoggingDevice> device;
    ASSERT_EQ(vesksdk::CreateObject<CLoggingDevice>(device.put(), static_cast<IVeskIoDevice*>(raw),
                                                    Export<int (*)()>("FakeLorvitPendingReads")),
              0);
    CInterfacePtr<IDataTransmit> transmitter;
    ASSERT_EQ(vesksdk::CFileTransmit1::New(manager, static_cast<IVeskIoDevice*>(device.get()), 0,
                                           transmitter.put()),
              0);
    const std::string head(10, 'h'), tail(5, 't');
    auto op = Entries(head, 100000, tail);
    ASSERT_EQ(transmitter->Transmit(op.get(), h, 0), 0);
    uint32_t transferred = 0;
    ExpectDone(op.get(), IO_WRITE, 0, &transferred);
    EXPECT_EQ(transferred, 100015u);
    EXPECT_EQ(AreaOf(op.get())->fileBytes, 100000u);
    EXPECT_EQ(TakeReads(), (std::vector<uint32_t>{32768, 32768, 32768, 1696}));
    const auto writes = device->Writes();
    ASSERT_EQ(writes.size(), 6u);
    EXPECT_EQ(writes.front().size, 10u);
    EXPECT_EQ(writes.back().size, 5u);
    EXPECT_EQ(writes.back().pendingReads, 0);

    ExpectSocatGot(raw, head + content + tail);
}

TEST_P(FileTransmit, WithoutTheEntryTheSocketSendsTenMiBByTheCopyLoop) {
    ASSERT_TRUE(SocatReader::Available()) << "socat is not installed";
    TransmitFileDenied denied;
    const std::string content = Pattern(kTenMiB, 4);
    ASSERT_NO_FATAL_FAILURE(ToSocat(content));
    auto [raw, transmitter, h] = Sent();
    const std::string head = "head|", tail = "|tail";
    auto op = Entries(head, kTenMiB, tail);
    ASSERT_EQ(transmitter->Transmit(op.get(), h, 0), 0);
    EXPECT_EQ(transmitter->Transmit(op.get(), h, 0), E_ACCESSDENIED);  // one at a time
    uint32_t transferred = 0;
    ExpectDone(op.get(), IO_WRITE, 0, &transferred);
    EXPECT_EQ(transferred, head.size() + kTenMiB + tail.size());
    uint64_t read = 0;
    for (uint32_t size : TakeReads()) {
        EXPECT_LE(size, 8 * 1500u);
        read += size;
    }
    EXPECT_EQ(read, kTenMiB);

    ExpectSocatGot(raw, head + content + tail);
}

TEST_P(FileTransmit, TheCopyLoopEndsWithTheErrorOfARead) {
    TransmitFileDenied denied;
    Stage("com.app.lorvit/lorvit.so");
    SOCKET client = INVALID_SOCKET;
    telvor::CVeskRawSocket* raw = Connected(&client);
    HANDLE h = OpenFile(Pattern(100000, 5));
    CInterfacePtr<IDataTransmit> transmitter;
    ASSERT_EQ(telvor::NewFileTransmit(raw, transmitter.put()), 0);
    auto op = Entries("", 200000, "");  // twice what the file holds
    ASSERT_EQ(transmitter->Transmit(op.get(), h, 0), 0);
    Completion done;
    ASSERT_TRUE(sink->Wait(&done));
    EXPECT_EQ(done.operation.get(), op.get());
    EXPECT_NE(ErrorOf(op.get()), 0u);
    // The transmit is idle again and serves the next one.
    auto next = Entries("", 1000, "");
    ASSERT_EQ(transmitter->Transmit(next.get(), h, 500), 0);
    ExpectDone(next.get(), IO_WRITE, 0);
}

TEST_P(FileTransmit, WithoutTheFilePluginTheCopyLoopIsNotMade) {
    TransmitFileDenied denied;
    SOCKET client = INVALID_SOCKET;
    telvor::CVeskRawSocket* raw = Connected(&client);
    const size_t before = OpenDescriptors();
    IDataTransmit* transmitter = reinterpret_cast<IDataTransmit*>(1);
    EXPECT_EQ(telvor::NewFileTransmit(raw, &transmitter), E_NOTIMPL);
    EXPECT_EQ(transmitter, nullptr);
    EXPECT_EQ(OpenDescriptors(), before);
}

#ifdef TAVRIN_LORVIT_PLUGIN
// The built file plug-in in place of the stand-in: 10 MiB through the transmit-file entry and through the
// copy loop, whose reads go through the plug-in's files; either way its read controller is charged.
class RealFileTransmit : public FileTransmit {
protected:
    void SendTenMiB(uint8_t seed) {
        const std::string content = Pattern(kTenMiB, seed);
        ASSERT_NO_FATAL_FAILURE(ToSocat(content, TAVRIN_LORVIT_PLUGIN));
        auto [raw, transmitter, h] = Sent();
        const std::string head = "head|", tail = "|tail";
        auto op = Entries(head, kTenMiB, tail);
        ASSERT_EQ(transmitter->Transmit(op.get(), h, 0), 0);
        uint32_t transferred = 0;
        ExpectDone(op.get(), IO_WRITE, 0, &transferred);
        EXPECT_EQ(transferred, head.size() + kTenMiB + tail.size());
        EXPECT_EQ(FileReadTotal(), kTenMiB);
        ExpectSocatGot(raw, head + content + tail);
    }
};

TEST_P(RealFileTransmit, TenMiBThroughTheTransmitFileEntry) {
    ASSERT_TRUE(SocatReader::Available()) << "socat is not installed";
    SendTenMiB(7);
}

TEST_P(RealFileTransmit, TenMiBThroughTheCopyLoop) {
    ASSERT_TRUE(SocatReader::Available()) << "socat is not installed";
    TransmitFileDenied denied;
    SendTenMiB(8);
}

INSTANTIATE_TEST_SUITE_P(Engines, RealFileTransmit, ::testing::Values(kEnginePort, kEngineApc), EngineName);
#endif

INSTANTIATE_TEST_SUITE_P(Engines, FileTransmit, ::testing::Values(kEnginePort, kEngineApc), EngineName);

}  // namespace
