#pragma once

// The real peers of the FTP proxy tests: pyftpdlib and a scripted server as origins, python3 ftplib, curl and
// lftp as clients, and the host's --agent server started in this process on the test's core.

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "../../socks/tests/socks_peers.h"

namespace gavrel_test {

inline constexpr const char* kOriginUser = "u";
inline constexpr const char* kOriginPassword = "pw-origin-7";

// A python3 peer of ftpx_peers.py that prints "pid port" once it listens.
class FtpPeer {
public:
    explicit FtpPeer(const std::string& arguments) {
        const std::string command = "exec timeout 300 " + Python() + " " FTPX_PEERS_SCRIPT " " + arguments;
        m_pipe = popen(command.c_str(), "r");
        if (m_pipe == nullptr || fscanf(m_pipe, "%d %hu", &m_pid, &port) != 2) {
            ADD_FAILURE() << "ftp peer did not start: " << arguments;
            port = 0;
        }
    }
    ~FtpPeer() {
        if (m_pid > 0) kill(m_pid, SIGTERM);
        if (m_pipe != nullptr) pclose(m_pipe);
    }
    uint16_t port = 0;

private:
    FILE* m_pipe = nullptr;
    int m_pid = 0;
};

// The lines an ftplib dialogue with the proxy printed.
inline std::vector<std::string> Dialogue(const std::string& host, uint16_t port,
                                         const std::vector<std::string>& steps) {
    std::string command =
        "timeout 120 " + Python() + " " FTPX_PEERS_SCRIPT " dialogue " + std::to_string(port) + " " + host;
    for (const auto& step : steps) command += " '" + step + "'";
    std::vector<std::string> lines;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return lines;
    char buffer[8192];
    while (fgets(buffer, sizeof buffer, pipe) != nullptr) {
        std::string line(buffer);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        lines.push_back(line);
    }
    pclose(pipe);
    return lines;
}

inline bool Holds(const std::vector<std::string>& items, const std::string& part) {
    for (const auto& item : items) {
        if (item.find(part) != std::string::npos) return true;
    }
    return false;
}

// The core, the socket, agent and ftp plug-ins, a pyftpdlib origin serving a folder, and the host's agent
// server with its FTP listener.
class FtpxHost : public AgentHost {
protected:
    void SetUp() override {
        AgentHost::SetUp();
        std::filesystem::create_directories(root / "srv");
        std::filesystem::create_directories(root / "sysroot/program");
        std::filesystem::copy_file(FTP_MODULE, root / "sysroot/program/ftp.so");
        WriteRandomFile(root / "srv/small", 4096);
    }
    void TearDown() override {
        if (server) server->Stop();
        server = nullptr;
        AgentHost::TearDown();
        origins.clear();
    }

    uint16_t StartOrigin(const char* host = "127.0.0.1") {
        origins.push_back(std::make_unique<FtpPeer>("origin " + (root / "srv").string() + " " + host));
        return origins.back()->port;
    }

    // anonymous on, account alice:secret, the given targets.
    host::AgentSettings Policy(const std::vector<host::AgentTarget>& targets) const {
        host::AgentSettings settings;
        settings.anonymous = true;
        settings.accounts = {"alice:secret"};
        settings.targets = targets;
        return settings;
    }

    void StartProxy(host::AgentSettings settings, const host::CAgentServer::ChunkHook& chunks = {}) {
        ASSERT_NO_FATAL_FAILURE(StartCore());
        IVeskMessageEvents* made = nullptr;
        ASSERT_EQ(vesksdk::CreateObject<host::CAgentServer>(&made, std::move(settings)), 0);
        server = CInterfacePtr<host::CAgentServer>(static_cast<host::CAgentServer*>(made), false);
        if (chunks) server->SetChunkHook(chunks);
        ASSERT_TRUE(server->Start(manager, ENGINE_COMPLETION_PORT));
        proxyPort = server->FtpPort();
        ASSERT_NE(proxyPort, 0);
    }

    // USER u@host:port and the origin's password, through the proxy.
    std::vector<std::string> LoggedIn(uint16_t origin, const char* host = "127.0.0.1") const {
        return {"USER u@" + std::string(host) + ":" + std::to_string(origin),
                std::string("PASS ") + kOriginPassword};
    }

    std::string CurlUrl(uint16_t origin, const std::string& path) const {
        return "ftp://u%40127.0.0.1%3A" + std::to_string(origin) + ":" + kOriginPassword +
               "@127.0.0.1:" + std::to_string(proxyPort) + "/" + path;
    }

    CInterfacePtr<host::CAgentServer> server;
    uint16_t proxyPort = 0;
    std::vector<std::unique_ptr<FtpPeer>> origins;
};

}  // namespace gavrel_test
