#pragma once

// One log macro for every module, and the one way a pointer is printed in a line.
//
//   constinit vesksdk::CModuleLogger g_logger("CPipe");
//   VESK_LOG(g_logger, 3, "Read: lpVeskIoOperation=" << vesksdk::Ptr(op) << ", size=" << size);
//   VESK_LOG(g_logger, 5, vesksdk::ObjectTag(this) << "call connect, lErrorCode: " << error);
//
// The logger receives the level, the text, the source file's base name and the line, exactly as the older
// VESK_TRACE and VESK_FAILURE (levels 3 and 5) pass them.

#include <cstdint>
#include <cstdio>
#include <ostream>
#include <sstream>

#include "tavrin/sdk/logger_client.h"

namespace vesksdk {

// Prints an address as 16 upper-case hex digits with no prefix ("00007F12AB340010"; null is all zeros),
// the form of ObjectTag and of every pointer argument in a call trace.
struct Ptr {
    explicit Ptr(const void* address) noexcept : value(reinterpret_cast<uintptr_t>(address)) {}
    uintptr_t value;
};

inline std::ostream& operator<<(std::ostream& out, Ptr p) {
    char text[17];
    std::snprintf(text, sizeof text, "%016llX", static_cast<unsigned long long>(p.value));
    return out << text;
}

}  // namespace vesksdk

// A line at any level through the file's logger record. The parts are a stream expression (commas allowed)
// built only when the level is written; nothing escapes the macro.
#define VESK_LOG(logger, level, ...)                                                               \
    do {                                                                                           \
        const uint32_t vesk_level_ = (level);                                                      \
        if ((logger).IsEnabled(vesk_level_)) {                                                     \
            try {                                                                                  \
                std::ostringstream vesk_line_;                                                     \
                vesk_line_ << __VA_ARGS__;                                                         \
                (logger).Write(vesk_level_, vesk_line_.str(), ::vesksdk::SourceBaseName(__FILE__), \
                               __LINE__);                                                          \
            } catch (...) {                                                                        \
            }                                                                                      \
        }                                                                                          \
    } while (0)
