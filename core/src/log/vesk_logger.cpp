#include "log/vesk_logger.h"

#include <cstdio>
#include <string>

#include "log/log_text.h"
#include "log/vesk_logger_factory.h"

namespace mabrin {

CVeskLogger::CVeskLogger(CVeskLoggerFactory* factory, log4cplus::Logger logger,
                         const std::atomic<int32_t>* level) noexcept
    : m_factory(factory), m_logger(std::move(logger)), m_level(level) {}

HRESULT CVeskLogger::IsEnabled(uint32_t level) noexcept {
    if (!IsLogLevel(level)) return S_FALSE;
    if (level >= 6) return S_OK;  // fatal and notice lines are always written
    if (m_level->load(std::memory_order_relaxed) == 0) return S_FALSE;
    try {
        return m_logger.isEnabledFor(LevelToLog4cplus(level)) ? S_OK : S_FALSE;
    } catch (...) {
        return S_FALSE;
    }
}

HRESULT CVeskLogger::Write(uint32_t level, tagSTRING file, uint32_t line, tagSTRING text) noexcept {
    if (!IsLogLevel(level)) return S_FALSE;
    try {
        const std::string_view fileName = BoundedText(file);
        std::string message;
        if (m_factory->HasTransmit()) {
            // Kept per thread, so a line costs no heap call once the buffer has grown.
            thread_local std::string body;
            body.clear();
            body.append(fileName);
            char number[16];
            const int width = snprintf(number, sizeof(number), "[%4u] ", line);
            body.append(number, static_cast<size_t>(width));
            AppendPrintable(body, BoundedText(text));
            if (m_factory->TransmitLine(level, body)) return S_OK;
        }
        AppendPrintable(message, BoundedText(text));
        // forcedLog keeps the file name as a terminated text.
        const std::string fileCopy(fileName);
        m_logger.forcedLog(LevelToLog4cplus(level), message, fileCopy.c_str(), static_cast<int>(line));
    } catch (...) {
        // A line that cannot be written is dropped; logging never fails its caller.
    }
    return S_OK;
}

HRESULT CVeskLogger::WriteEx(uint32_t level, tagSTRING name, tagSTRING data) noexcept {
    if (!IsLogLevel(level)) return S_FALSE;
    try {
        const std::string_view bytes =
            data.text == nullptr ? std::string_view() : std::string_view(data.text, data.length);
        const std::string dump = HexDump(BoundedText(name), bytes);
        if (m_factory->TransmitLine(level, dump)) return S_OK;
        m_logger.forcedLog(LevelToLog4cplus(level), dump, "", -1);
    } catch (...) {
    }
    return S_OK;
}

}  // namespace mabrin
