#include "log/vesk_logger_factory.h"

#include <log4cplus/logger.h>

#include <mutex>
#include <new>

#include "log/log_text.h"
#include "log/vesk_logger.h"

namespace mabrin {

namespace {

// Set while this thread runs a transmit: a line logged from inside it goes to log4cplus instead of
// re-entering the transmit without bound.
thread_local bool t_inTransmit = false;

// A thread's line setter, refilled for each line while no transmit kept a reference to it.
class CThreadSetter {
public:
    CThreadSetter() noexcept = default;
    CThreadSetter(const CThreadSetter&) = delete;
    CThreadSetter& operator=(const CThreadSetter&) = delete;
    ~CThreadSetter() {
        if (m_setter != nullptr) m_setter->Release();
    }

    // The setter (its text emptied), or null without memory.
    CLineSetter* Take() noexcept {
        if (m_setter != nullptr) {
            // Two references: ours and the one we just added; a third means a transmit kept it.
            if (m_setter->AddRef() == 2) {
                m_setter->Release();
                m_setter->Text().clear();
                return m_setter;
            }
            m_setter->Release();
            m_setter->Release();
            m_setter = nullptr;
        }
        IStringSetter* made = nullptr;
        if (vesksdk::CreateObject<CLineSetter>(&made, std::string()) != 0) return nullptr;
        m_setter = static_cast<CLineSetter*>(made);
        return m_setter;
    }

private:
    CLineSetter* m_setter = nullptr;  // one reference
};

thread_local CThreadSetter t_lineSetter;
thread_local CThreadSetter t_crlfSetter;

}  // namespace

std::atomic<int32_t>& CVeskLoggerFactory::SwitchOf(std::string_view tag) {
    auto it = m_levels.find(tag);
    if (it == m_levels.end()) {
        it = m_levels.emplace(std::piecewise_construct, std::forward_as_tuple(tag), std::forward_as_tuple(1))
                 .first;
    }
    return it->second;
}

HRESULT CVeskLoggerFactory::SetLevel(tagSTRING name, int32_t level) noexcept {
    try {
        std::scoped_lock lock(m_lock);
        SwitchOf(BoundedText(name)).store(level, std::memory_order_relaxed);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

HRESULT CVeskLoggerFactory::SetTransmit(IUnknown* transmit) noexcept {
    CInterfacePtr<CLogsTransmit> next;
    bool console = false;
    if (transmit == reinterpret_cast<IUnknown*>(1)) {
        IDataTransmit* created = nullptr;
        if (vesksdk::CreateObject<CLogsTransmit>(&created, nullptr) != 0) return E_OUTOFMEMORY;
        next.Attach(static_cast<CLogsTransmit*>(created));
    } else if (transmit != nullptr) {
        CInterfaceQIPtr<IDataTransmit> sink(transmit);
        if (!sink) return E_NOINTERFACE;
        CInterfaceQIPtr<IConsole> asConsole(transmit);
        console = static_cast<bool>(asConsole);
        IDataTransmit* created = nullptr;
        if (vesksdk::CreateObject<CLogsTransmit>(&created, sink.get()) != 0) return E_OUTOFMEMORY;
        next.Attach(static_cast<CLogsTransmit*>(created));
    }
    {
        std::scoped_lock lock(m_lock);
        std::swap(m_transmit, next);
        m_console = console;
        m_hasTransmit.store(static_cast<bool>(m_transmit), std::memory_order_release);
    }
    // The old transmit is released outside the lock: its sink is foreign code.
    return S_OK;
}

HRESULT CVeskLoggerFactory::CreateLogger(tagSTRING module, tagSTRING name, IVeskLogger** ppLogger) noexcept {
    if (ppLogger == nullptr) return E_INVALIDARG;
    *ppLogger = nullptr;
    try {
        std::atomic<int32_t>* level = nullptr;
        {
            std::scoped_lock lock(m_lock);
            level = &SwitchOf(BoundedText(module));
        }
        log4cplus::Logger logger = log4cplus::Logger::getInstance(std::string(BoundedText(name)));
        return vesksdk::CreateObject<CVeskLogger>(ppLogger, this, std::move(logger), level);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_FAIL;
    }
}

bool CVeskLoggerFactory::TransmitLine(uint32_t level, std::string_view body) noexcept {
    if (t_inTransmit || !HasTransmit()) return false;
    try {
        CLineSetter* setter = t_lineSetter.Take();
        if (setter == nullptr) return false;
        std::string& line = setter->Text();
        line.reserve(body.size() + 96);
        AppendLinePrefix(line, level);
        line.append(body);
        line += '\n';

        std::scoped_lock lock(m_lock);
        if (!m_transmit) return false;
        t_inTransmit = true;
        // The transmit's own failure is not the writer's business.
        m_transmit->Transmit(static_cast<IStringSetter*>(setter), nullptr, 0);
        if (m_console) {
            if (CLineSetter* crlf = t_crlfSetter.Take()) {
                crlf->Text().assign("\r\n");
                m_transmit->Transmit(static_cast<IStringSetter*>(crlf), nullptr, 0);
            }
        }
        t_inTransmit = false;
        return true;
    } catch (...) {
        t_inTransmit = false;
        return false;
    }
}

}  // namespace mabrin
