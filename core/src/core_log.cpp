/*
 * Routes log lines to one process-wide writer held in an atomic pointer. LogEnabled passes levels
 * 1 to 7 while a writer is set; LogWrite loads the pointer again, so a writer removed in between
 * just drops the line.
 */
#include "core_log.h"

#include <atomic>
#include <cstdio>

namespace mabrin {
namespace {
std::atomic<LogWriter> g_writer{nullptr};
}  // namespace

void SetLogWriter(LogWriter writer) noexcept { g_writer.store(writer, std::memory_order_release); }

bool LogEnabled(uint32_t level) noexcept {
    return level >= 1 && level <= 7 && g_writer.load(std::memory_order_acquire) != nullptr;
}

void LogWrite(const char* logger, uint32_t level, const char* file, uint32_t line,
              const std::string& text) noexcept {
    const LogWriter writer = g_writer.load(std::memory_order_acquire);
    if (writer != nullptr) writer(logger, level, file, line, text);
}

std::string PointerText(const void* p) {
    // 16 digits and the terminating zero.
    char text[17];
    std::snprintf(text, sizeof text, "%016llX",
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(p)));
    return text;
}

}  // namespace mabrin
