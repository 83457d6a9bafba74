// The SOCKS server's negotiation as the handler runs it: the first byte of the input says where the client's
// bytes are split into reads; each reader sees only what has arrived, in a block of exactly that size, and
// must never claim more than it was given.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "socks_messages.h"

namespace {

using namespace gavrel::socks;

// Feeds data to read in pieces of at most step bytes, as reads would bring them; stops at a decision.
template <class Read>
Outcome Feed(const uint8_t* data, size_t size, size_t step, size_t* used, Read read) {
    Outcome outcome{Status::kNeedMore, 1, 0};
    size_t have = 0;
    while (outcome.status == Status::kNeedMore && have < size && have < kNegotiationRoom) {
        have = std::min({size, have + step, size_t{kNegotiationRoom}});
        std::vector<uint8_t> block(data, data + have);  // exactly what arrived
        outcome = read(block.data(), static_cast<uint32_t>(have));
        if (outcome.status == Status::kComplete && (outcome.length == 0 || outcome.length > have))
            std::abort();
        if (outcome.status == Status::kNeedMore && outcome.missing == 0) std::abort();
    }
    *used = outcome.status == Status::kComplete ? outcome.length : size;
    return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const size_t step = data[0] % 16 + 1;
    data += 1;
    size -= 1;
    size_t used = 0;
    Request request;
    if (data[0] == kVersion4) {
        Feed(data, size, step, &used,
             [&](const uint8_t* d, uint32_t n) { return ReadSocks4(d, n, &request); });
        return 0;
    }
    std::string methods, user, password;
    if (Feed(data, size, step, &used, [&](const uint8_t* d, uint32_t n) {
            return ReadGreeting(d, n, &methods);
        }).status != Status::kComplete)
        return 0;
    data += used;
    size -= used;
    // The method the server would choose decides the sub-negotiation.
    if (methods.find('\3') != std::string::npos) {
        if (Feed(data, size, step, &used, [&](const uint8_t* d, uint32_t n) {
                return ReadChallengeRequest(d, n, &user);
            }).status != Status::kComplete)
            return 0;
        data += used;
        size -= used;
        uint8_t response[16];
        if (Feed(data, size, step, &used, [&](const uint8_t* d, uint32_t n) {
                return ReadChallengeResponse(d, n, response);
            }).status != Status::kComplete)
            return 0;
        data += used;
        size -= used;
    } else if (methods.find('\2') != std::string::npos) {
        if (Feed(data, size, step, &used, [&](const uint8_t* d, uint32_t n) {
                return ReadUserPassword(d, n, &user, &password);
            }).status != Status::kComplete)
            return 0;
        data += used;
        size -= used;
    }
    Feed(data, size, step, &used,
         [&](const uint8_t* d, uint32_t n) { return ReadSocks5Request(d, n, &request); });
    return 0;
}
