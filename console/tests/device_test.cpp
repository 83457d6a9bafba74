// The console with a device: a TCP socket of the socket plug-in connected to a socat echo on loopback.

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>

#include "console_host.h"
#include "tavrin/device_interfaces.h"

namespace console_test {
namespace {

// Keeps the completed operations of the test's own frame.
class CCompletions final
    : public vesksdk::CComObject<CCompletions, vesksdk::CMultiThreadModelObject, IVeskMessageEvents> {
public:
    HRESULT OnMessage(uint32_t message, uint64_t, uint64_t, IUnknown** object) noexcept override {
        // MSG_STATE is accepted but not recorded, so Wait hands out completions only; other
        // messages are refused.
        if (message != MSG_IOCOMPLETE) return message == MSG_STATE ? S_OK : E_NOTIMPL;
        CInterfaceQIPtr<IVeskIoOperation> op(object != nullptr ? *object : nullptr);
        // Stays nonzero when the message brings no operation, so the test's check for error 0
        // fails instead of passing by accident.
        uint32_t error = 0xFFFFFFFF;
        if (op) op->GetCompletedResult(&error, nullptr, nullptr);
        std::scoped_lock lock(m_mutex);
        m_errors.push_back(error);
        m_changed.notify_all();
        return S_OK;
    }
    bool Wait(uint32_t* error) {
        std::unique_lock lock(m_mutex);
        // Testing the queue lets a completion that arrived before this call count too. After 60
        // seconds without one the result is false and *error is left unchanged.
        if (!m_changed.wait_for(lock, std::chrono::seconds(60), [&] { return !m_errors.empty(); }))
            return false;
        *error = m_errors.front();
        m_errors.pop_front();
        return true;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<uint32_t> m_errors;
};

// A socat echo on a free loopback port; killed by Stop or at the end.
class CSocatEcho {
public:
    ~CSocatEcho() { Stop(); }
    // The port it listens on, or 0 when socat cannot start.
    uint16_t Start() {
        // A port found free can be taken by another process before socat binds it, so each try
        // picks a new one. Without socat installed every try ends early and the result is 0.
        for (int attempt = 0; attempt < 5 && m_pid <= 0; ++attempt) {
            const uint16_t port = FreePort();
            // Built before the fork: the process may have several threads, and a child that
            // allocates memory could wait forever on a heap lock one of them held.
            const std::string listen = "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr";
            m_pid = fork();
            if (m_pid == 0) {
                execlp("socat", "socat", listen.c_str(), "PIPE", static_cast<char*>(nullptr));
                // Leaves without running the test process's exit handlers in the child; the parent
                // learns of it through Ended.
                _exit(127);
            }
            if (m_pid < 0) return 0;
            // Ended is asked again after the wait, because the port may be listening for another
            // process that took it while this socat failed and quit.
            if (tavrin_test::WaitUntil([&] { return Listening(port) || Ended(); },
                                       std::chrono::seconds(20)) &&
                !Ended()) {
                return port;
            }
            Stop();
        }
        return 0;
    }
    void Stop() {
        if (m_pid <= 0) return;
        kill(m_pid, SIGTERM);
        // Reaps the child. Clearing the id afterwards makes a second Stop, such as the
        // destructor's, do nothing rather than signal an id that may be in use again.
        waitpid(m_pid, nullptr, 0);
        m_pid = 0;
    }

private:
    static uint16_t FreePort() {
        const int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // The port is still 0 here, which lets the kernel choose one; getsockname then tells
        // which. The socket is closed so that socat can bind that port.
        bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
        getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
        close(s);
        return ntohs(address.sin_port);
    }
    // Whether the port is in the kernel's listening table (a probe connection would be socat's one client).
    static bool Listening(uint16_t port) {
        char hex[8];
        // Port 8080 becomes :1F90, the form used in the table; five characters and the ending zero
        // fit in 8 bytes. The 0100007F searched for below is the loopback address as a
        // little-endian machine prints it.
        snprintf(hex, sizeof hex, ":%04X", port);
        FILE* table = fopen("/proc/net/tcp", "r");
        if (table == nullptr) return false;
        char line[512];
        bool found = false;
        while (fgets(line, sizeof line, table) != nullptr) {
            const std::string row = line;
            // local address, then state 0A (listen)
            if (row.find(std::string("0100007F") + hex) != std::string::npos &&
                row.find(" 0A ") != std::string::npos)
                found = true;
        }
        fclose(table);
        return found;
    }
    bool Ended() {
        int status = 0;
        // WNOHANG makes this a poll. Finding the child ended also reaps it, so the id is cleared
        // to keep Stop from signalling it.
        if (m_pid > 0 && waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_pid = 0;
            return true;
        }
        return m_pid <= 0;
    }

    pid_t m_pid = 0;
};

TEST_F(ConsoleHost, UnhandledLinesGoToTheDeviceAndItsEndClosesIt) {
    std::filesystem::create_directories(root / "sysroot/program/com.app.telvor");
    std::filesystem::copy_file(TELVOR_MODULE, root / "sysroot/program/com.app.telvor/telvor.so");
    ASSERT_EQ(manager->Verify(Str("com.app.telvor")), 0);
    CInterfacePtr<IVeskNetwork> network;
    ASSERT_EQ(manager->GetInstance(Str("telvor"), IID_IVeskNetwork, reinterpret_cast<void**>(network.put())),
              0);
    CInterfacePtr<ITavrinThreadFactory> threads;
    ASSERT_EQ(manager->GetInstance(Str("threadfactory"), IID_ITavrinThreadFactory,
                                   reinterpret_cast<void**>(threads.put())),
              0);
    auto sink = Make<CCompletions, IVeskMessageEvents>();
    CInterfacePtr<ITavrinThread> thread;
    ASSERT_EQ(threads->CreateTavrinThread(nullptr, nullptr, ENGINE_COMPLETION_PORT, sink.get(), thread.put()),
              0);
    CInterfacePtr<ITavrin> frame;
    ASSERT_EQ(thread->CreateTavrin(sink.get(), 2, frame.put()), 0);

    CSocatEcho echo;
    const uint16_t port = echo.Start();
    ASSERT_NE(port, 0) << "socat is missing or does not listen (run.sh installs it)";
    CInterfacePtr<IVeskTcpSocket> tcp;
    ASSERT_EQ(network->CreateVeskTcpSocket(tcp.put()), 0);
    ASSERT_EQ(tcp->Open(thread.get(), 2, 1, 0), 0);
    CInterfacePtr<IVeskIoOperation> connect;
    ASSERT_EQ(network->CreateVeskIoOperation(frame.get(), 0, 0, IID_IVeskIoOperation,
                                             reinterpret_cast<void**>(connect.put())),
              0);
    ASSERT_EQ(tcp->Connect(Str("127.0.0.1"), port, 0, connect.get(), 0), 0);
    uint32_t error = 0xFFFFFFFF;
    ASSERT_TRUE(sink->Wait(&error));
    ASSERT_EQ(error, 0u);

    ASSERT_EQ(console->AllocWindow(nullptr, Str(""), 3, tcp.get()), 0);
    ASSERT_TRUE(pty.ReadUntilContains("frame:\\>"));
    pty.Take();
    pty.Type("hello device\r");
    // The line goes out, the prompt comes back, and then the device's echo shows.
    ASSERT_TRUE(pty.ReadUntilContains("frame:\\>hello device"));
    // The device's text follows the prompt directly: it comes back without a line end, and no new
    // prompt is written after it.
    EXPECT_EQ(pty.Take(), "hello device\r\nframe:\\>hello device");

    // The echo's end is the device's end: closed once, the prompt shown again, nothing read after it.
    echo.Stop();
    ASSERT_TRUE(pty.ReadUntilContains("frame:\\>"));
    EXPECT_EQ(pty.Take(), "frame:\\>");
    EXPECT_TRUE(tavrin_test::WaitUntil([&] { return tcp->IsOpened(nullptr) != 0; }));
    // With the device gone, a line nobody handles gives only the prompt, as in a console opened
    // without one.
    EXPECT_EQ(Enter("nobody"), "nobody\r\nframe:\\>");
    frame->Shutdown();
}

}  // namespace
}  // namespace console_test
