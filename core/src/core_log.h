#pragma once

#include <cstdint>
#include <sstream>
#include <string>

namespace mabrin {

// Receives the core's log lines. Until the module logger of the SDK is bound nothing is written; tests
// install a writer to read the lines.
using LogWriter = void (*)(const char* logger, uint32_t level, const char* file, uint32_t line,
                           const std::string& text) noexcept;

void SetLogWriter(LogWriter writer) noexcept;
bool LogEnabled(uint32_t level) noexcept;
void LogWrite(const char* logger, uint32_t level, const char* file, uint32_t line,
              const std::string& text) noexcept;

// "%p" as the platform prints it: 16 upper-case hex digits.
std::string PointerText(const void* p);

}  // namespace mabrin

// Builds the line only when the level is written; never throws out of the caller.
#define MABRIN_LOG(logger, file, level, expr)                                          \
    do {                                                                               \
        if (::mabrin::LogEnabled(level)) {                                             \
            try {                                                                      \
                std::ostringstream mabrin_line_;                                       \
                mabrin_line_ << expr;                                                  \
                ::mabrin::LogWrite(logger, level, file, __LINE__, mabrin_line_.str()); \
            } catch (...) {                                                            \
            }                                                                          \
        }                                                                              \
    } while (0)
