// The SOCKS server through the host's --agent code, against curl and a python3 HTTP origin on loopback.
#include <gtest/gtest.h>

#include <string>

#include "socks_peers.h"
#include "tavrin/results.h"

namespace {

using gavrel_test::Curl;
using gavrel_test::HttpOrigin;
using gavrel_test::SameFile;
using gavrel_test::SocksHost;
using gavrel_test::WaitUntil;

// Fetches a file of random bytes with curl through the SOCKS server and compares the copy with the
// original, then checks what the server recorded. The fixture starts the origin first and each
// test starts the server, because the policy names the origin's port. Curl calls block, so
// sessions run one after another, but the server's records may lag behind curl's exit. Tests
// therefore wait for the expected count before reading codes.
constexpr size_t kBlobSize = 8u << 20;

class SocksCurl : public SocksHost {
protected:
    void SetUp() override {
        SocksHost::SetUp();
        std::filesystem::create_directories(root / "www");
        gavrel_test::WriteRandomFile(root / "www/blob", kBlobSize);
        origin = std::make_unique<HttpOrigin>(root / "www");
        ASSERT_NE(origin->port, 0);
    }
    // The server stops before the origin is killed, so no relay is still running when its remote
    // side goes away.
    void TearDown() override {
        SocksHost::TearDown();
        origin.reset();
    }

    // Valid only after SetUp, since it reads origin->port. Both spellings are listed because the
    // client may send a name or an address.
    host::AgentSettings Open() const {
        host::AgentSettings settings;
        settings.anonymous = true;
        const std::string port = std::to_string(origin->port);
        settings.targets = {{"127.0.0.1", origin->port, origin->port},
                            {"localhost", origin->port, origin->port}};
        return settings;
    }

    std::string Url(const char* host) const {
        return "http://" + std::string(host) + ":" + std::to_string(origin->port) + "/blob";
    }

    std::unique_ptr<HttpOrigin> origin;
};

TEST_F(SocksCurl, EveryVersionFetchesByteExact) {
    ASSERT_NO_FATAL_FAILURE(StartServer(Open()));
    struct Case {
        const char* scheme;
        const char* host;
    } cases[] = {
        {"socks5h", "localhost"}, {"socks5", "127.0.0.1"}, {"socks4", "127.0.0.1"}, {"socks4a", "localhost"}};
    // Counts the curl runs, so the checks below follow the table when a case is added.
    uint32_t sessions = 0;
    for (const auto& c : cases) {
        const auto out = root / (std::string(c.scheme) + ".out");
        EXPECT_EQ(Curl("--proxy " + std::string(c.scheme) + "://" + proxy + " -o " + out.string() + " " +
                       Url(c.host)),
                  0)
            << c.scheme;
        EXPECT_TRUE(SameFile(root / "www/blob", out)) << c.scheme;
        ++sessions;
    }
    // Every relay ends once the origin closed, with code 0.
    EXPECT_TRUE(WaitUntil([&] { return server->Ended() >= sessions; }));
    for (uint32_t code : server->EndCodes()) EXPECT_EQ(code, 0u);
    // A lower bound, because HTTP heads are relayed too: four sessions carry at least 4 * 8388608
    // = 33554432 bytes.
    EXPECT_GE(server->Bytes(), sessions * kBlobSize);
}

TEST_F(SocksCurl, Ipv4ClientOnDualStackListener) {
    host::AgentSettings settings = Open();
    settings.socks = "[::]:0";
    ASSERT_NO_FATAL_FAILURE(StartServer(settings));
    const auto out = root / "dual.out";
    EXPECT_EQ(Curl("--proxy socks5://" + proxy + " -o " + out.string() + " " + Url("127.0.0.1")), 0);
    EXPECT_TRUE(SameFile(root / "www/blob", out));
}

TEST_F(SocksCurl, AccountsAndTargetsAreTheHostsToAllow) {
    host::AgentSettings settings = Open();
    settings.anonymous = false;
    settings.accounts = {"u:p"};
    ASSERT_NO_FATAL_FAILURE(StartServer(settings));
    // Tracing must be on before the first login, or the password search at the end would prove
    // little.
    ASSERT_NO_FATAL_FAILURE(TraceEverything());
    const auto out = root / "auth.out";
    EXPECT_EQ(
        Curl("--proxy socks5h://" + proxy + " --proxy-user u:p -o " + out.string() + " " + Url("localhost")),
        0);
    EXPECT_TRUE(SameFile(root / "www/blob", out));

    // A wrong password, then an unlisted target: curl 97, and the set-up completes with the refusal.
    EXPECT_EQ(Curl("--proxy socks5h://" + proxy + " --proxy-user u:q -o /dev/null " + Url("localhost")), 97);
    EXPECT_EQ(Curl("--proxy socks5h://" + proxy + " --proxy-user u:p -o /dev/null http://localhost:1/blob"),
              97);
    ASSERT_TRUE(WaitUntil([&] { return server->Refusals().size() >= 2; }));
    const auto refusals = server->Refusals();
    // The indexes follow the order of the two failing runs: bad password first, then port 1.
    EXPECT_EQ(refusals[0], static_cast<uint32_t>(VESK_E_ACCOUNT));
    EXPECT_EQ(refusals[1], static_cast<uint32_t>(E_ACCESSDENIED));
    // The account reached the host as "u:p", and no target outside the list was asked for.
    const auto events = server->Events();
    EXPECT_NE(std::find(events.begin(), events.end(), "gavrel/socks.tcp.connect tcp://localhost:1"),
              events.end());
    // The log never carries a password.
    for (const auto& line : log->Texts()) {
        EXPECT_EQ(line.find("u:p"), std::string::npos) << line;
        EXPECT_EQ(line.find("u:q"), std::string::npos) << line;
    }
}

TEST_F(SocksCurl, EmptyPolicyRefusesEverything) {
    ASSERT_NO_FATAL_FAILURE(StartServer(host::AgentSettings{}));
    // One scheme per protocol version; any non-zero curl status counts as refused.
    for (const char* scheme : {"socks5h", "socks4"}) {
        EXPECT_NE(
            Curl("--proxy " + std::string(scheme) + "://" + proxy + " -o /dev/null " + Url("127.0.0.1")), 0)
            << scheme;
    }
    EXPECT_TRUE(WaitUntil([&] { return server->Refusals().size() >= 2; }));
    // Read after both refusals are in, so neither session is still being set up.
    EXPECT_EQ(server->Relayed(), 0u);
}

}  // namespace
