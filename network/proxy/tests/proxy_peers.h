#pragma once

// Peers of the proxy handlers' tests: the scripted proxies and origins (python3 beside the tests), tinyproxy
// with its own configuration, and a proxy handler over the real protocol socket, opened on the test's thread.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>

#include "proxy_host.h"

namespace proxy_test {

inline constexpr const char* kPython = "/usr/bin/python3";
inline constexpr const char* kTinyproxy = "/usr/bin/tinyproxy";
inline constexpr const char* kAccountPassword = "pw-7f3a9c";

// A call refused outright; 1 means accepted and queued behind others.
inline bool Failed(HRESULT hr) { return hr != S_OK && hr != S_FALSE; }

// A free loopback port at the time of the call (the peer that takes it binds it soon after).
inline uint16_t FreePort() {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t size = sizeof address;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &size);
    ::close(s);
    return ntohs(address.sin_port);
}

// True once something accepts on the loopback port, tried in a bounded loop.
inline bool Accepts(uint16_t port) {
    for (int i = 0; i < 400; ++i) {
        const int s = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(s);
        if (ok) return true;
        ::usleep(25000);
    }
    return false;
}

// What a scripted proxy printed for one request: its request line and headers.
struct SeenRequest {
    std::string line;
    std::vector<std::string> headers;  // "Name: value"
    std::string Header(const std::string& name) const {
        for (const auto& h : headers) {
            if (h.size() > name.size() && strncasecmp(h.c_str(), name.c_str(), name.size()) == 0 &&
                h[name.size()] == ':')
                return h.substr(name.size() + 2);
        }
        return "<missing>";
    }
};

class PeersHost : public ProxyHost {
protected:
    void TearDown() override {
        for (auto& peer : peers) peer->Stop();
        ProxyHost::TearDown();
        std::error_code ignored;
        if (!open.empty()) std::filesystem::remove_all(open, ignored);
    }

    // A peer started from a script beside the tests; its port from its "port N" line.
    uint16_t StartScript(const char* script, std::vector<std::string> args, msg_test::Peer** out = nullptr) {
        args.insert(args.begin(), {kPython, script});
        peers.push_back(std::make_unique<msg_test::Peer>());
        msg_test::Peer& peer = *peers.back();
        if (!peer.Start(args)) return 0;
        std::string line;
        if (!peer.LineWith("port ", &line)) return 0;
        if (out != nullptr) *out = &peer;
        return static_cast<uint16_t>(std::stoi(line.substr(5)));
    }
    // The next request a scripted proxy saw.
    static bool NextRequest(msg_test::Peer* peer, SeenRequest* out) {
        *out = SeenRequest();
        std::string line;
        if (!peer->LineWith("req ", &line)) return false;
        out->line = line.substr(4);
        while (peer->Line(&line)) {
            if (line == "end") return true;
            if (line.rfind("hdr ", 0) == 0) out->headers.push_back(line.substr(4));
        }
        return false;
    }
    // A folder other users can read (tinyproxy drops to its own user).
    const std::filesystem::path& OpenFolder() {
        if (open.empty()) {
            std::string pattern = (std::filesystem::temp_directory_path() / "tavrin-peer-XXXXXX").string();
            if (mkdtemp(pattern.data()) != nullptr) open = pattern;
            ::chmod(open.c_str(), 0755);
        }
        return open;
    }
    // tinyproxy on loopback with one account and CONNECT allowed to connectPort.
    uint16_t StartTinyproxy(uint16_t connectPort) {
        for (int attempt = 0; attempt < 5; ++attempt) {
            const uint16_t port = FreePort();
            const auto conf = OpenFolder() / ("tinyproxy-" + std::to_string(port) + ".conf");
            {
                std::ofstream out(conf);
                out << "User nobody\nGroup nogroup\nPort " << port << "\nListen 127.0.0.1\nTimeout 60\n"
                    << "MaxClients 32\nAllow 127.0.0.1\nBasicAuth user " << kAccountPassword
                    << "\nConnectPort " << connectPort << "\nLogLevel Critical\n";
            }
            ::chmod(conf.c_str(), 0644);
            peers.push_back(std::make_unique<msg_test::Peer>());
            if (!peers.back()->Start({kTinyproxy, "-d", "-c", conf.string()})) return 0;
            if (Accepts(port)) return port;
            peers.back()->Stop();
        }
        return 0;
    }

    std::filesystem::path open;
    std::vector<std::unique_ptr<msg_test::Peer>> peers;
};

}  // namespace proxy_test
