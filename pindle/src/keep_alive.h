#pragma once

// The heart-beat interval of an IPC listener, read from its argument text ("keepalive=<ms>").

#include <cstdint>

#include "tavrin/types.h"

namespace pindle {

inline constexpr uint32_t kKeepAliveDefault = 500;  // ms
inline constexpr uint32_t kKeepAliveLeast = 100;
inline constexpr uint32_t kKeepAliveMost = 3'600'000;

struct KeepAlive {
    uint32_t interval = kKeepAliveDefault;  // ms; 0: no heart-beats
    bool negative = false;                  // a negative value was given and replaced by the default
};

// 0 turns heart-beats off; values below 100 become 100 and values above an hour an hour, so neither a flood
// of heart-beats nor a silent peer can be asked for. A negative value gives the default; text that is no
// number reads as 0, as a C atol does.
KeepAlive ParseKeepAlive(tagSTRING argv) noexcept;

}  // namespace pindle
