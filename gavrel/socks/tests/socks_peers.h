#pragma once

// The real peers of the SOCKS tests: a python3 HTTP origin serving a folder, curl as the client, and the
// host's --agent server started in this process on the test's core.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "agent_host.h"
#include "agent_server.h"
#include "tavrin/wire_values.h"

namespace gavrel_test {

// The system's python3 when it is there: a version manager's shim in front of it costs seconds a start.
inline std::string Python() {
    return std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
}

// python3's http.server on 127.0.0.1 and a port of its own, serving folder.
class HttpOrigin {
public:
    explicit HttpOrigin(const std::filesystem::path& folder) {
        const auto script = folder.parent_path() / "origin.py";
        std::ofstream(script) << "import http.server, os, sys\n"
                                 "os.chdir(sys.argv[1])\n"
                                 "class H(http.server.SimpleHTTPRequestHandler):\n"
                                 "    def log_message(self, *a): pass\n"
                                 "s = http.server.ThreadingHTTPServer(('127.0.0.1', 0), H)\n"
                                 "print(os.getpid(), s.server_address[1], flush=True)\n"
                                 "s.serve_forever()\n";
        const std::string command =
            "exec timeout 300 " + Python() + " " + script.string() + " " + folder.string();
        m_pipe = popen(command.c_str(), "r");
        if (m_pipe == nullptr || fscanf(m_pipe, "%d %hu", &m_pid, &port) != 2) {
            ADD_FAILURE() << "python3 http.server did not start";
            port = 0;
        }
    }
    ~HttpOrigin() {
        if (m_pid > 0) kill(m_pid, SIGTERM);
        if (m_pipe != nullptr) pclose(m_pipe);
    }
    uint16_t port = 0;

private:
    FILE* m_pipe = nullptr;
    int m_pid = 0;
};

// curl's exit status for a command line (arguments after "curl"), bounded in time.
inline int Curl(const std::string& arguments) {
    const std::string command = "curl -sS --max-time 60 " + arguments + " 2>/dev/null";
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline void WriteRandomFile(const std::filesystem::path& path, size_t size) {
    std::mt19937_64 random(42);
    std::vector<uint64_t> words(size / 8);
    for (auto& word : words) word = random();
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(words.data()), words.size() * 8);
}

// CPU seconds this process used so far (user and system, all threads).
inline double ProcessCpuSeconds() {
    std::ifstream stat("/proc/self/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    // Fields after the command's closing parenthesis: state is field 3, utime 14, stime 15.
    std::istringstream rest(text.substr(text.rfind(')') + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

inline bool SameFile(const std::filesystem::path& a, const std::filesystem::path& b) {
    std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
    std::string left((std::istreambuf_iterator<char>(x)), {}), right((std::istreambuf_iterator<char>(y)), {});
    return !left.empty() && left == right;
}

// The core, the plug-ins and the host's agent server with the given policy.
class SocksHost : public AgentHost {
protected:
    void StartServer(host::AgentSettings settings, host::CAgentServer::EventHook hook = {}) {
        ASSERT_NO_FATAL_FAILURE(StartCore());
        IVeskMessageEvents* made = nullptr;
        ASSERT_EQ(vesksdk::CreateObject<host::CAgentServer>(&made, std::move(settings)), 0);
        server = CInterfacePtr<host::CAgentServer>(static_cast<host::CAgentServer*>(made), false);
        if (hook) server->SetEventHook(std::move(hook));
        ASSERT_TRUE(server->Start(manager, ENGINE_COMPLETION_PORT));
        proxy = "127.0.0.1:" + std::to_string(server->Port());
    }

    void TearDown() override {
        if (server) server->Stop();
        server = nullptr;
        AgentHost::TearDown();
    }

    CInterfacePtr<host::CAgentServer> server;
    std::string proxy;
};

}  // namespace gavrel_test
