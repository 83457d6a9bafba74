#pragma once

// A frame host with this program's own network object and a loopback listener, whose accepted connections
// are adopted by kind-2 socket bases as the TCP socket builds them.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "raw_socket.h"
#include "socket_host.h"
#include "socket_routines.h"
#include "tavrin/sdk/keyval_setter.h"
#include "vesk_network.h"

extern "C" char** environ;

namespace telvor_test {

inline std::string Pattern(size_t size, int seed) {
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 31 + i / 4093 + seed * 7) & 0xFF);
    return data;
}

// Reads from a plain socket until count bytes came or the stream ended.
inline std::string ReadAll(SOCKET s, size_t count) {
    std::string data;
    std::vector<char> chunk(65536);
    while (data.size() < count) {
        int32_t error = 0;
        if (telvor::WaitSocketReady(s, INVALID_SOCKET, 60000, &error) != 1) break;
        WSABUF buffer{static_cast<ULONG>(chunk.size()), chunk.data()};
        DWORD received = 0;
        DWORD flags = 0;
        if (WSARecv(s, &buffer, 1, &received, &flags, nullptr, nullptr) != 0 || received == 0) break;
        data.append(chunk.data(), received);
    }
    return data;
}

// socat connected to a loopback port, writing what it receives into a temporary file until the stream ends.
class SocatReader {
public:
    SocatReader() = default;
    SocatReader(const SocatReader&) = delete;
    SocatReader& operator=(const SocatReader&) = delete;
    ~SocatReader() {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
        }
        if (!m_path.empty()) unlink(m_path.c_str());
    }
    static bool Available() { return access("/usr/bin/socat", X_OK) == 0; }
    // False when socat could not be started.
    bool Start(uint16_t port) {
        char path[] = "/tmp/telvor-socat-XXXXXX";
        const int tmp = mkstemp(path);
        if (tmp < 0) return false;
        close(tmp);
        m_path = path;
        const std::string target = "TCP4:127.0.0.1:" + std::to_string(port);
        const std::string file = "OPEN:" + m_path + ",trunc";
        const char* argv[] = {"socat", "-u", target.c_str(), file.c_str(), nullptr};
        return posix_spawn(&m_pid, "/usr/bin/socat", nullptr, nullptr, const_cast<char**>(argv), environ) ==
               0;
    }
    // Waits for socat to leave (the sender closed) and checks that it wrote expected and exited 0.
    void ExpectWrote(const std::string& expected) {
        int status = -1;
        ASSERT_GT(m_pid, 0);
        ASSERT_EQ(waitpid(m_pid, &status, 0), m_pid);
        m_pid = 0;
        EXPECT_EQ(status, 0);
        std::ifstream in(m_path, std::ios::binary);
        const std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(got.size(), expected.size());
        EXPECT_TRUE(got == expected);  // not printed: megabytes
    }

private:
    pid_t m_pid = 0;
    std::string m_path;
};

class StreamHost : public FrameHost {
protected:
    void SetUp() override {
        FrameHost::SetUp();
        if (HasFatalFailure()) return;
        // This program's own network object, so that sockets of its own classes can link to it.
        void* made = nullptr;
        ASSERT_EQ(telvor::CVeskNetwork::New(&made), 0);
        m_plugin = CInterfacePtr<ITavrinPlugin>(static_cast<ITavrinPlugin*>(made), false);
        CInterfacePtr<IKeyvalSetter> settings(vesksdk::CKeyvalSetter::New(), false);
        ASSERT_EQ(m_plugin->Startup(manager, nullptr, settings.get()), 0);
        local = static_cast<telvor::CVeskNetwork*>(m_plugin.get());
        listener = socket(2, SOCK_STREAM, 6);
        vesksdk::SockAddressRecord record{};
        ASSERT_EQ(telvor::BindSockAddress(listener, 2, "127.0.0.1", 0, 0, &record, this), 0);
        vesksdk::GetAddressPort(&record, &port);
        ASSERT_EQ(listen(listener, 8), 0);
    }
    void CloseDevices() override {
        for (auto& raw : sockets) raw->Close(0);
        sockets.clear();
        for (SOCKET s : peers) closesocket(s);
        peers.clear();
        if (listener != INVALID_SOCKET) closesocket(listener);
        if (m_plugin) m_plugin->Shutdown();
        m_plugin = CInterfacePtr<ITavrinPlugin>();
    }

    // A kind-2 socket base over the next accepted connection.
    telvor::CVeskRawSocket* Adopt() {
        SOCKET accepted = accept(listener, nullptr, nullptr);
        EXPECT_NE(accepted, INVALID_SOCKET);
        CInterfacePtr<telvor::CVeskRawSocket> raw(
            telvor::CVeskRawSocket::New(local, telvor::kSocketStream, nullptr, nullptr), false);
        const auto handle = reinterpret_cast<HANDLE>(accepted);
        EXPECT_EQ(raw->Attach(thread.get(), 0, 0, handle, handle, nullptr), 0);
        sockets.push_back(raw);
        return raw.get();
    }
    // A plain client connected to the listener, and the socket base that adopted its connection.
    telvor::CVeskRawSocket* Connected(SOCKET* client) {
        *client = socket(2, SOCK_STREAM, 6);
        peers.push_back(*client);
        vesksdk::SockAddressRecord to{};
        vesksdk::SetAddressFamily(&to, 2, true);
        vesksdk::SetAddressText(&to, "127.0.0.1", false);
        vesksdk::SetAddressPort(&to, port);
        EXPECT_EQ(telvor::ConnectSockAddress(*client, 2, &to), 0);
        return Adopt();
    }

    telvor::CVeskNetwork* local = nullptr;
    SOCKET listener = INVALID_SOCKET;
    uint16_t port = 0;
    std::vector<CInterfacePtr<telvor::CVeskRawSocket>> sockets;
    std::vector<SOCKET> peers;

private:
    CInterfacePtr<ITavrinPlugin> m_plugin;
};

}  // namespace telvor_test
