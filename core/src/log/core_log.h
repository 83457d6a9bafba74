/*
 * Supports log calls at the call site with a fixed-width pointer formatter and a macro that
 * streams its parts only after the logger has said the level is on. The parts are therefore not
 * evaluated for a disabled level and must carry no side effect the program relies on, while logger
 * and level are expanded more than once. An exception thrown while a line is built or written is
 * swallowed there, so it does not reach the code that logs.
 */
#pragma once

#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>

#include "tavrin/sdk/logger_client.h"

namespace mabrin {

// "%p" as the platform prints it: 16 upper-case hex digits.
inline std::string PointerText(const void* p) {
    // Sixteen digits and the closing NUL: 0x1A2B becomes "0000000000001A2B".
    char text[17];
    std::snprintf(text, sizeof text, "%016llX",
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(p)));
    return text;
}

}  // namespace mabrin

// A line at any level through the file's logger record; built only when the level is written.
#define MABRIN_LOG(logger, level, parts)                                                                  \
    do {                                                                                                  \
        if ((logger).IsEnabled(level)) {                                                                  \
            try {                                                                                         \
                std::ostringstream mabrin_line_;                                                          \
                mabrin_line_ << parts;                                                                    \
                (logger).Write(level, mabrin_line_.str(), ::vesksdk::SourceBaseName(__FILE__), __LINE__); \
            } catch (...) {                                                                               \
            }                                                                                             \
        }                                                                                                 \
    } while (0)
