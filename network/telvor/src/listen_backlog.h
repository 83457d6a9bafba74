#pragma once

// The listen backlog of a listener's option text.

#include <cstdint>
#include <string_view>

namespace telvor {

// The system's largest listen backlog (/proc/sys/net/core/somaxconn); 4096 when it cannot be read.
uint32_t MaxListenBacklog() noexcept;

// The "backlog" option of text (key=value pairs separated by ":"; 64 when missing), clamped to
// [1, MaxListenBacklog()].
uint32_t ListenBacklogOf(std::string_view text) noexcept;

}  // namespace telvor
