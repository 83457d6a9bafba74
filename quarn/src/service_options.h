#pragma once

// The options text of a service: "key=value" pairs separated by ":", every value a 32-bit number inside its
// range.

#include <cstdint>

namespace quarn {

struct ServiceOptions {
    uint32_t rcvsize = 32;    // bytes the first read of a connection asks for
    uint32_t minsize = 16;    // bytes that complete it, never above rcvsize
    uint32_t timeout = 5000;  // milliseconds the first read may take
    uint32_t mss = 1500;      // largest datagram sent or received
    uint32_t obw = 1000;      // outbound bandwidth in Mbit/s
};

struct OptionRange {
    uint32_t lower;
    uint32_t upper;
    uint32_t fallback;
};

inline constexpr OptionRange kRcvsizeRange{1, 65535, 32};
inline constexpr OptionRange kMinsizeRange{1, 65535, 16};
inline constexpr OptionRange kTimeoutRange{1, 2147483647, 5000};
inline constexpr OptionRange kMssRange{1, 65507, 1500};
inline constexpr OptionRange kObwRange{8, 100000, 1000};

// Null or empty text keeps every default. A value above its range takes the upper bound, one below it (but
// positive) the lower bound; zero, a negative value or text that is no number takes the default. Every change
// is logged at level 4.
ServiceOptions ParseServiceOptions(const char* text) noexcept;

}  // namespace quarn
