// The negotiation readers: every message complete, split at every byte, and broken.
#include "socks_messages.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace gavrel::socks;

using Bytes = std::vector<uint8_t>;

// Feeds hand-built byte messages to the negotiation readers and checks the status, the length and
// the parsed fields. CheckPrefixes takes a reader as a callable, runs it on each shorter prefix,
// then returns the outcome for the whole message, which the test examines. Broken messages go
// straight to the reader, since they must fail rather than wait for more. Text holding zero bytes
// is passed to Cat as a string with an explicit length, or it would be cut at the first zero.
Bytes Cat(Bytes a, const std::string& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Reads message, then every prefix of it: a prefix is never complete and never a protocol error, and what it
// says is missing never runs past the message.
template <class Read>
Outcome CheckPrefixes(const Bytes& message, Read read) {
    for (uint32_t n = 0; n < message.size(); ++n) {
        const Outcome part = read(message.data(), n);
        EXPECT_EQ(part.status, Status::kNeedMore) << "prefix " << n;
        // A reader that reports zero missing bytes would leave its caller waiting without
        // progress.
        EXPECT_GE(part.missing, 1u);
        // Asking for too much would stall a real session: the client has sent everything and is
        // waiting for the reply.
        EXPECT_LE(n + part.missing, message.size()) << "prefix " << n;
    }
    return read(message.data(), static_cast<uint32_t>(message.size()));
}

TEST(SocksMessages, Socks4And4aNeedBothTerminators) {
    Request request;
    auto read = [&](const uint8_t* d, uint32_t n) { return ReadSocks4(d, n, &request); };
    // 8 fixed bytes plus "user" and its terminator make 13. The port is big-endian: 0x1F90 is
    // 8080.
    const Bytes v4 = Cat({4, 1, 0x1F, 0x90, 127, 0, 0, 1}, std::string("user\0", 5));
    Outcome out = CheckPrefixes(v4, read);
    ASSERT_EQ(out.status, Status::kComplete);
    EXPECT_EQ(out.length, v4.size());
    EXPECT_EQ(request.host, "127.0.0.1");
    EXPECT_EQ(request.port, 8080);
    EXPECT_EQ(request.user, "user");

    // 4a: the name after the user id is waited for, never read from beyond the received bytes.
    const Bytes v4a = Cat({4, 1, 0, 80, 0, 0, 0, 9}, std::string("u\0example.test\0", 15));
    out = CheckPrefixes(v4a, read);
    ASSERT_EQ(out.status, Status::kComplete);
    EXPECT_EQ(request.host, "example.test");
    EXPECT_EQ(request.addressType, kAddressName);

    // Bad command; no terminator within the negotiation room.
    EXPECT_EQ(ReadSocks4(Bytes{4, 3, 0, 80, 1, 2, 3, 4, 0}.data(), 9, &request).status, Status::kProtocol);
    // The user id fills the whole room without a zero byte. Reporting more needed here would ask
    // for bytes that cannot fit.
    Bytes endless(kNegotiationRoom, 'x');
    endless[0] = 4;
    endless[1] = 1;
    EXPECT_EQ(ReadSocks4(endless.data(), kNegotiationRoom, &request).status, Status::kProtocol);
}

TEST(SocksMessages, GreetingAndSubNegotiations) {
    std::string methods;
    auto greeting = [&](const uint8_t* d, uint32_t n) { return ReadGreeting(d, n, &methods); };
    ASSERT_EQ(CheckPrefixes({5, 2, 3, 2}, greeting).status, Status::kComplete);
    // The methods keep the client's order, 3 before 2.
    EXPECT_EQ(methods, std::string("\3\2", 2));
    // A count of zero is an error at once, although the two bytes form a whole message.
    EXPECT_EQ(ReadGreeting(Bytes{5, 0}.data(), 2, &methods).status, Status::kProtocol);

    std::string user, password;
    auto rfc1929 = [&](const uint8_t* d, uint32_t n) { return ReadUserPassword(d, n, &user, &password); };
    ASSERT_EQ(CheckPrefixes(Cat({1, 1}, std::string("u\2pw", 4)), rfc1929).status, Status::kComplete);
    EXPECT_EQ(user + ":" + password, "u:pw");
    // In turn: wrong version, empty user name, empty password.
    for (const Bytes& bad : {Bytes{2, 1, 'u', 1, 'p'}, Bytes{1, 0, 1, 'p'}, Bytes{1, 1, 'u', 0}}) {
        EXPECT_EQ(ReadUserPassword(bad.data(), static_cast<uint32_t>(bad.size()), &user, &password).status,
                  Status::kProtocol);
    }

    auto challenge = [&](const uint8_t* d, uint32_t n) { return ReadChallengeRequest(d, n, &user); };
    // After the version and a count of 2 come attributes as type, length, value: 0x11 with one
    // byte, then 2 with the three bytes of "bob".
    ASSERT_EQ(CheckPrefixes(Cat({1, 2, 0x11, 1, 0x85, 2, 3}, "bob"), challenge).status, Status::kComplete);
    EXPECT_EQ(user, "bob");
    // Same layout, but the 0x11 attribute offers 0x86 instead of 0x85, which the reader does not
    // accept.
    EXPECT_EQ(ReadChallengeRequest(Bytes{1, 2, 0x11, 1, 0x86, 2, 1, 'x'}.data(), 8, &user).status,
              Status::kProtocol);
    uint8_t response[16];
    Bytes answer{1, 1, 4, 16};
    // 4 head bytes plus 16 response bytes. Checking the last one below shows that the copy reaches
    // the end.
    answer.resize(20, 7);
    ASSERT_EQ(CheckPrefixes(
                  answer, [&](const uint8_t* d, uint32_t n) { return ReadChallengeResponse(d, n, response); })
                  .status,
              Status::kComplete);
    EXPECT_EQ(response[15], 7);
}

TEST(SocksMessages, Socks5Requests) {
    Request request;
    auto read = [&](const uint8_t* d, uint32_t n) { return ReadSocks5Request(d, n, &request); };
    ASSERT_EQ(CheckPrefixes({5, 1, 0, 1, 10, 0, 0, 1, 0, 80}, read).status, Status::kComplete);
    EXPECT_EQ(request.host, "10.0.0.1");
    EXPECT_EQ(request.port, 80);
    Bytes v6{5, 3, 0, 4};
    // 4 head bytes and a 16-byte address end at 20, so index 19 is the last address byte and gives
    // ::1. The port makes it 22.
    v6.resize(20, 0);
    v6[19] = 1;
    v6.push_back(0x12);
    v6.push_back(0x34);
    ASSERT_EQ(CheckPrefixes(v6, read).status, Status::kComplete);
    EXPECT_EQ(request.host, "::1");
    EXPECT_EQ(request.port, 0x1234);
    // The name's length byte, 9, decides where the port starts: 5 + 9 = 14, followed by 0 and
    // 0x50, port 80.
    ASSERT_EQ(CheckPrefixes(Cat({5, 1, 0, 3, 9}, std::string("localhost\0\x50", 11)), read).status,
              Status::kComplete);
    EXPECT_EQ(request.host, "localhost");
    // All-zero addresses leave the host empty (BIND and UDP ASSOCIATE may name none).
    ASSERT_EQ(ReadSocks5Request(Bytes{5, 2, 0, 1, 0, 0, 0, 0, 0, 0}.data(), 10, &request).status,
              Status::kComplete);
    EXPECT_TRUE(request.host.empty());

    // Each entry has its full length and one bad field, so a protocol error can only come from
    // that field and not from missing bytes.
    struct Bad {
        const char* what;
        Bytes bytes;
    } bad[] = {
        {"version", {4, 1, 0, 1, 1, 2, 3, 4, 0, 80}},   {"command 0", {5, 0, 0, 1, 1, 2, 3, 4, 0, 80}},
        {"command 4", {5, 4, 0, 1, 1, 2, 3, 4, 0, 80}}, {"reserved", {5, 1, 1, 1, 1, 2, 3, 4, 0, 80}},
        {"type 2", {5, 1, 0, 2, 1, 2, 3, 4, 0, 80}},    {"type 5", {5, 1, 0, 5, 1, 2, 3, 4, 0, 80}},
        {"empty name", {5, 1, 0, 3, 0, 0, 80}},
    };
    for (const auto& b : bad) {
        EXPECT_EQ(ReadSocks5Request(b.bytes.data(), static_cast<uint32_t>(b.bytes.size()), &request).status,
                  Status::kProtocol)
            << b.what;
    }
}

}  // namespace
