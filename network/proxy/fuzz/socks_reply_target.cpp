// Fuzz target of the SOCKS client's reply parsers. The first byte picks the parser (and the target family);
// the rest is the reply. Each parser must stay inside the bytes it is given, ask only for a total it can
// hold, and report a bound address that lies inside the reply.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "../src/socks_reply.h"

namespace {

using namespace proxy::socks;

void Check(bool condition) {
    if (!condition) std::abort();
}

void CheckNeed(const Outcome& outcome, uint32_t length) {
    if (outcome.verdict != Verdict::kNeedMore) return;
    Check(outcome.need > length);
    Check(outcome.need <= kReplyRoom);
}

bool Inside(std::string_view part, const uint8_t* data, uint32_t length) {
    const auto* begin = reinterpret_cast<const uint8_t*>(part.data());
    return part.empty() || (begin >= data && begin + part.size() <= data + length);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
    if (size < 1 || size > kReplyRoom + 1) return 0;
    const uint8_t selector = input[0];
    const auto length = static_cast<uint32_t>(size - 1);
    // A copy of exactly the reply's length, so that a read past it is seen.
    auto* data = static_cast<uint8_t*>(std::malloc(length == 0 ? 1 : length));
    if (data == nullptr) return 0;
    if (length != 0) std::memcpy(data, input + 1, length);
    const uint32_t family = (selector & 0x10) != 0 ? kFamily6 : kFamily4;
    switch (selector % 6) {
        case 0: {
            uint8_t method = 0;
            CheckNeed(ParseMethodReply(data, length, kVersion5, &method), length);
            break;
        }
        case 1: {
            uint8_t status = 0;
            CheckNeed(ParseAuthReply(data, length, &status), length);
            break;
        }
        case 2: {
            ChallengeAttribute first;
            const Outcome outcome = ParseChallenge(data, length, &first);
            CheckNeed(outcome, length);
            if (outcome.verdict == Verdict::kOk) Check(Inside(first.value, data, length));
            break;
        }
        case 3: {
            BoundAddress bound;
            const Outcome outcome = ParseReply5(data, length, family, &bound);
            CheckNeed(outcome, length);
            if (outcome.verdict == Verdict::kOk) {
                Check(Inside(bound.name, data, length));
                const uint8_t wanted = family == kFamily6 ? kAddressIpv6 : kAddressIpv4;
                Check(bound.type == kAddressName || bound.type == kAddressIpv4 || bound.type == kAddressIpv6);
                // An address of the other family is only ever the unspecified one.
                if (bound.type != kAddressName && bound.type != wanted) {
                    for (const uint8_t byte : bound.address) Check(byte == 0);
                }
            }
            break;
        }
        case 4: {
            BoundAddress bound;
            CheckNeed(ParseReply4(data, length, &bound), length);
            break;
        }
        default: {
            UdpHeader header;
            if (ParseUdpHeader(data, length, &header)) {
                Check(header.header == kUdpHeader4 || header.header == kUdpHeader6);
                Check(header.header < length);
                Check(data[2] == 0);
            }
            break;
        }
    }
    std::free(data);
    return 0;
}
