/*
 * Works out a listener's backlog from its option text, with fixed values standing in when the text
 * or the system limit cannot be read.
 */
#include "listen_backlog.h"

#include <fstream>

#include "tavrin/sdk/argv.h"

namespace telvor {

namespace {

constexpr int32_t kDefaultBacklog = 64;
constexpr uint32_t kFallbackMax = 4096;

}  // namespace

uint32_t MaxListenBacklog() noexcept {
    try {
        std::ifstream file("/proc/sys/net/core/somaxconn");
        long long value = 0;
        if (file >> value && value > 0) return value > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(value);
    } catch (...) {
    }
    return kFallbackMax;
}

uint32_t ListenBacklogOf(std::string_view text) noexcept {
    int32_t value = kDefaultBacklog;
    try {
        vesksdk::ArgvMap options;
        vesksdk::ParseArgv(text.data(), static_cast<uint32_t>(text.size()), '=', ':', &options);
        value = vesksdk::ArgvToInt(options, "backlog", kDefaultBacklog);
    } catch (...) {
    }
    // Handled before the cast: -1 as uint32_t would be 4294967295 and come out as the system's
    // maximum instead of 1.
    if (value < 1) return 1;
    const uint32_t most = MaxListenBacklog();
    return static_cast<uint32_t>(value) > most ? most : static_cast<uint32_t>(value);
}

}  // namespace telvor
