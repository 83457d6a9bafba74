#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "log/logs_transmit.h"
#include "tavrin/interfaces.h"
#include "tavrin/sdk/com_object.h"
#include "tavrin/sdk/interface_ptr.h"
#include "tavrin/sdk/mutex.h"

namespace mabrin {

// Makes the loggers of every module and owns where their lines go: log4cplus, or a transmit.
class CVeskLoggerFactory final
    : public vesksdk::CComObject<CVeskLoggerFactory, vesksdk::CMultiThreadModelObject, IVeskLoggerFactory> {
public:
    HRESULT SetLevel(tagSTRING name, int32_t level) noexcept override;
    HRESULT SetTransmit(IUnknown* transmit) noexcept override;
    HRESULT CreateLogger(tagSTRING module, tagSTRING name, IVeskLogger** ppLogger) noexcept override;

    // The line writer: prefixes body and hands the line to the transmit. False when there is none (or the
    // caller is inside a transmit already): the caller then writes to log4cplus.
    bool TransmitLine(uint32_t level, std::string_view body) noexcept;
    bool HasTransmit() const noexcept { return m_hasTransmit.load(std::memory_order_acquire); }

private:
    // Map nodes never move, so a logger keeps the address of its module's switch for the factory's life.
    using LevelTable = std::map<std::string, std::atomic<int32_t>, std::less<>>;
    std::atomic<int32_t>& SwitchOf(std::string_view tag);  // under m_lock

    common::CMutex m_lock;
    LevelTable m_levels;
    CInterfacePtr<CLogsTransmit> m_transmit;
    bool m_console = false;
    std::atomic<bool> m_hasTransmit{false};
};

}  // namespace mabrin
