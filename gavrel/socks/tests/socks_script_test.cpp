// The SOCKS server against a scripted python3 client: split messages, protocol errors, the methods, BIND,
// refusals and the end of a relay.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "socks_peers.h"
#include "tavrin/results.h"
#include "tavrin_test/private_net.h"

namespace {

using gavrel_test::HttpOrigin;
using gavrel_test::SocksHost;
using gavrel_test::WaitUntil;

constexpr size_t kBlobSize = 64u << 10;
constexpr uint32_t kHttpHead = 100;  // at least the status line and headers before the body

class SocksScript : public SocksHost {
protected:
    void SetUp() override {
        SocksHost::SetUp();
        std::filesystem::create_directories(root / "www");
        gavrel_test::WriteRandomFile(root / "www/blob", kBlobSize);
        origin = std::make_unique<HttpOrigin>(root / "www");
        ASSERT_NE(origin->port, 0);
    }
    void TearDown() override {
        SocksHost::TearDown();
        origin.reset();
    }

    host::AgentSettings Policy(bool anonymous = true) const {
        host::AgentSettings settings;
        settings.anonymous = anonymous;
        settings.timeout = 5000;
        settings.targets = {{"127.0.0.1", origin->port, origin->port},
                            {"localhost", origin->port, origin->port}};
        return settings;
    }

    // The client's one line of output.
    std::string Run(const std::string& scenario, const std::string& arg = "", const std::string& extra = "") {
        const std::string command = "timeout 60 " + gavrel_test::Python() + " " +
                                    std::string(SOCKS_CLIENT_SCRIPT) + " " + scenario + " " +
                                    std::to_string(server->Port()) + " " + std::to_string(origin->port) +
                                    " '" + arg + "' " + extra + " 2>&1";
        FILE* pipe = popen(command.c_str(), "r");
        if (pipe == nullptr) return "no python3";
        std::string out;
        char line[512];
        while (fgets(line, sizeof line, pipe) != nullptr) out += line;
        pclose(pipe);
        while (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    }

    // Waits for the n-th refused set-up and returns its code.
    uint32_t Refusal(size_t n) {
        EXPECT_TRUE(WaitUntil([&] { return server->Refusals().size() >= n; })) << "refusal " << n;
        const auto refusals = server->Refusals();
        return refusals.size() >= n ? refusals[n - 1] : 0;
    }

    std::unique_ptr<HttpOrigin> origin;
};

TEST_F(SocksScript, SplitRequestsAreWaitedFor) {
    ASSERT_NO_FATAL_FAILURE(StartServer(Policy()));
    for (const char* scenario : {"socks4-split", "socks4a-split"}) {
        const std::string out = Run(scenario);
        unsigned version = 9, code = 0, body = 0;
        ASSERT_EQ(sscanf(out.c_str(), "reply %u %u body %u", &version, &code, &body), 3)
            << scenario << ": " << out;
        EXPECT_EQ(version, 0u) << scenario;
        EXPECT_EQ(code, 90u) << scenario;
        EXPECT_GT(body, kBlobSize) << scenario;
    }
    // The SOCKS 4 request with no user id was put to the host as the anonymous account; the 4a name reached
    // the connect event whole.
    const auto events = server->Events();
    EXPECT_NE(std::find(events.begin(), events.end(),
                        "gavrel/socks.tcp.connect tcp://localhost:" + std::to_string(origin->port)),
              events.end());
}

TEST_F(SocksScript, ProtocolErrorsEndWithoutReply) {
    ASSERT_NO_FATAL_FAILURE(StartServer(Policy()));
    struct Case {
        const char* scenario;
        const char* output;
    } cases[] = {
        {"socks4-noterm", "closed 0"},     {"nmethods0", "closed 0"},
        {"rsv", "greeting 5 0 closed 0"},  {"atyp2", "greeting 5 0 closed 0"},
        {"cmd4", "greeting 5 0 closed 0"},
    };
    size_t n = 0;
    for (const auto& c : cases) {
        EXPECT_EQ(Run(c.scenario), c.output) << c.scenario;
        EXPECT_EQ(Refusal(++n), static_cast<uint32_t>(VESK_E_PROTOCOL)) << c.scenario;
    }
}

TEST_F(SocksScript, MethodSelection) {
    ASSERT_NO_FATAL_FAILURE(StartServer(Policy(false)));
    EXPECT_EQ(Run("methods", "32"), "reply 5 3");
    EXPECT_EQ(Run("methods", "23"), "reply 5 2");
    // Only method 0, to a host that lets no one in anonymously: 5, 0xFF, then the protocol error.
    EXPECT_EQ(Run("methods", "0"), "reply 5 255");
    const auto refusals = server->Refusals();
    ASSERT_TRUE(WaitUntil([&] { return server->Refusals().size() >= 3; }));
    EXPECT_EQ(server->Refusals().back(), static_cast<uint32_t>(VESK_E_PROTOCOL));
}

TEST_F(SocksScript, ChallengeMethodMatchesStandardHmac) {
    const std::string long64(64, 'k'), long65(65, 'k');
    host::AgentSettings settings = Policy(false);
    settings.accounts = {"short:pw", "edge:" + long64, "over:" + long65};
    ASSERT_NO_FATAL_FAILURE(StartServer(settings));
    ASSERT_NO_FATAL_FAILURE(TraceEverything());
    for (const std::string& account : {std::string("short:pw"), "edge:" + long64, "over:" + long65}) {
        const std::string out = Run("method3", account);
        unsigned code = 9, body = 0;
        char head[16] = {}, status[16] = {};
        ASSERT_EQ(sscanf(out.c_str(), "head %15s status %15s reply %u body %u", head, status, &code, &body),
                  4)
            << account.size() << ": " << out;
        EXPECT_STREQ(head, "01010310");
        // The success status is one whole attribute: 5 bytes.
        EXPECT_STREQ(status, "0101000100");
        EXPECT_EQ(code, 0u);
        EXPECT_GT(body, kBlobSize);
    }
    // A wrong response ends the session without a reply.
    EXPECT_EQ(Run("method3", "short:pw", "wrong"), "head 01010310 status 0 closed 0");
    EXPECT_EQ(Refusal(1), static_cast<uint32_t>(VESK_E_ACCOUNT));
    // Neither a password nor a challenge reaches the log, though every level is written.
    EXPECT_GT(log->Count("Connect: lpVeskRawSocket=", " I "), 0u);
    for (const auto& line : log->Texts()) {
        EXPECT_EQ(line.find(":pw"), std::string::npos) << line;
        EXPECT_EQ(line.find(long64), std::string::npos) << line;
    }
}

TEST_F(SocksScript, SilentAccountHostIsNoAnswer) {
    ASSERT_NO_FATAL_FAILURE(StartServer(Policy(false)));
    // A host that allows the question without answering it: the set still holds the user name, "x:pw".
    server->Stop();
    server = nullptr;
    IVeskMessageEvents* made = nullptr;
    ASSERT_EQ(vesksdk::CreateObject<host::CAgentServer>(&made, Policy(false)), 0);
    server = CInterfacePtr<host::CAgentServer>(static_cast<host::CAgentServer*>(made), false);
    server->SetEventHook([](std::string_view type, std::string_view, HRESULT* result, std::string*) {
        if (type != "gavrel/socks.account.get") return false;
        *result = S_OK;
        return true;
    });
    ASSERT_TRUE(server->Start(manager, ENGINE_COMPLETION_PORT));
    const std::string out = Run("method3", "x:pw:pw");
    EXPECT_EQ(out.rfind("greeting 5 3 challenge closed 0", 0), 0u) << out;
    EXPECT_EQ(Refusal(1), static_cast<uint32_t>(VESK_E_ACCOUNT));
}

TEST_F(SocksScript, RefusedConnectCompletesWithTheHostsAnswer) {
    ASSERT_NO_FATAL_FAILURE(StartServer(Policy()));
    server->Stop();
    server = nullptr;
    const HRESULT answers[] = {1, -1, -8, E_ACCESSDENIED, E_NOTIMPL};
    for (size_t i = 0; i < std::size(answers); ++i) {
        IVeskMessageEvents* made = nullptr;
        ASSERT_EQ(vesksdk::CreateObject<host::CAgentServer>(&made, Policy()), 0);
        server = CInterfacePtr<host::CAgentServer>(static_cast<host::CAgentServer*>(made), false);
        const HRESULT answer = answers[i];
        server->SetEventHook(
            [answer](std::string_view type, std::string_view, HRESULT* result, std::string*) {
                if (type != "gavrel/socks.tcp.connect") return false;
                *result = answer;
                return true;
            });
        ASSERT_TRUE(server->Start(manager, ENGINE_COMPLETION_PORT));
        proxy = "127.0.0.1:" + std::to_string(server->Port());
        EXPECT_EQ(gavrel_test::Curl("--proxy socks5h://" + proxy + " -o /dev/null http://localhost:" +
                                    std::to_string(origin->port) + "/blob"),
                  97)
            << answer;
        // The failure reply went out, then the host's operation completed with the answer itself.
        EXPECT_EQ(Refusal(1), static_cast<uint32_t>(answer)) << answer;
        server->Stop();
        server = nullptr;
    }
}

TEST_F(SocksScript, BindRelaysBothWaysAndRefusesAnotherPeer) {
    ASSERT_NO_FATAL_FAILURE(StartServer(Policy()));
    const std::string out = Run("bind");
    EXPECT_EQ(out.rfind("first 0 at 127.0.0.1 second 0 from 127.0.0.1 from peer from client end 0", 0), 0u)
        << out;
    EXPECT_TRUE(WaitUntil([&] { return server->Ended() >= 1; }));
    // Named 127.0.0.1, reached from 127.0.0.2: refused, and the set-up ends as a refused connection.
    EXPECT_EQ(Run("bind-other"), "first 0 second 1 closed 0");
    EXPECT_EQ(Refusal(1), 10061u);
}

TEST_F(SocksScript, UdpAssociateRelaysAndDropsStrangers) {
    host::AgentSettings settings = Policy();
    settings.udp = true;
    ASSERT_NO_FATAL_FAILURE(StartServer(settings));
    // The header is 10 bytes over IPv4 and 22 over IPv6; the echo's answer comes back behind it.
    EXPECT_EQ(Run("udp"), "reply 0 header 10 PING PONG strays 0");
    EXPECT_EQ(Run("udp6"), "reply 0 header 22 PING PONG strays 0");
    EXPECT_EQ(Run("udp-port0"), "closed 0");
    EXPECT_EQ(Run("udp-name"), "closed 0");
    // The relays end with their control connections; the two bad requests are protocol errors.
    EXPECT_TRUE(WaitUntil([&] { return server->Ended() >= 2; }));
    EXPECT_EQ(Refusal(1), static_cast<uint32_t>(VESK_E_PROTOCOL));
    EXPECT_EQ(Refusal(2), static_cast<uint32_t>(VESK_E_PROTOCOL));
}

TEST_F(SocksScript, UdpSingleSocketOnTheAnyAddressInAPrivateNetwork) {
    // A host that answers with no host: one relay socket bound to the any address serves the client and the
    // remote side. That binds every address of the network, so the core, the server and the client all run in
    // a private one.
    std::vector<std::string> outs;
    const std::string why = privnet::RunInside(false, [&] {
        host::AgentSettings settings = Policy();
        settings.udp = true;
        ASSERT_NO_FATAL_FAILURE(StartServer(
            settings, [](std::string_view type, std::string_view, HRESULT* result, std::string* answer) {
                if (type != "gavrel/socks.udp.bind") return false;
                *result = S_OK;
                *answer = "udp://:0";
                return true;
            }));
        for (const char* scenario : {"udp-one", "udp6-one"}) outs.push_back(Run(scenario));
    });
    ASSERT_EQ(why, "");
    ASSERT_EQ(outs.size(), 2u);
    // The reply names the proxy's end of the control connection (never the client's address, never the any
    // address); the relay answers at another address too; a FRAG 1 datagram never reaches the peer.
    EXPECT_EQ(outs[0], "reply 0 at 127.0.0.1 header 10 PING PONG strays 0");
    EXPECT_EQ(outs[1], "reply 0 at ::1 header 22 PING PONG strays 0");
    // No second socket was asked for.
    for (const auto& event : server->Events())
        EXPECT_EQ(event.find("udp.bind: lan"), std::string::npos) << event;
    EXPECT_TRUE(WaitUntil([&] { return server->Ended() >= 2; }));
}

TEST_F(SocksScript, RelayEndsAndSilentClientsGo) {
    host::AgentSettings settings = Policy();
    settings.timeout = 2000;  // the whole set-up of the relayed session must fit in it on a loaded machine
    ASSERT_NO_FATAL_FAILURE(StartServer(settings));
    const std::string out = Run("half-close");
    unsigned code = 9, body = 0;
    ASSERT_EQ(sscanf(out.c_str(), "reply %u body %u", &code, &body), 2) << out;
    EXPECT_EQ(code, 0u);
    EXPECT_GT(body, kBlobSize + kHttpHead / 2);
    ASSERT_TRUE(WaitUntil([&] { return server->Ended() >= 1; }));
    EXPECT_EQ(server->EndCodes().at(0), 0u);
    // Both sides ended: nothing keeps reading or writing them (well under 5% of a processor over 2 s).
    const double before = gavrel_test::ProcessCpuSeconds();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_LT(gavrel_test::ProcessCpuSeconds() - before, 0.1);
    // A client that says nothing is dropped at the set-up time-out.
    EXPECT_EQ(Run("silent"), "closed 0");
    EXPECT_EQ(Refusal(1), static_cast<uint32_t>(ERROR_TIMEOUT));
}

}  // namespace
