#pragma once

// What the application service and its TCP or UDP service know of each other.

#include <mutex>

#include "tavrin/interfaces.h"

namespace quarn {

class CAppService;

// The service object as the application service drives it, besides its events face.
class CServiceBase {
public:
    // The events sink of the service frame.
    virtual IVeskMessageEvents* Events() noexcept = 0;
    // The face layers send datagrams through; null for a TCP service.
    virtual IDataTransmit* Transmit() noexcept { return nullptr; }
    // Cuts the service off its application service (waiting for a callback that runs) and ends its own
    // threads; nothing reaches the application service afterwards.
    virtual void Stop() noexcept = 0;

protected:
    ~CServiceBase() = default;
};

// The service's uncounted way back to its application service. A callback holds it for its whole run, so
// Cut, called as the application service goes, returns only once no callback uses it; recursive, because a
// layer may drop the last reference from inside an offer.
class CAppLink {
public:
    explicit CAppLink(CAppService* app) noexcept : m_app(app) {}

    class Use {
    public:
        explicit Use(CAppLink& link) : m_guard(link.m_mutex), m_app(link.m_app) {}
        CAppService* get() const noexcept { return m_app; }
        CAppService* operator->() const noexcept { return m_app; }
        explicit operator bool() const noexcept { return m_app != nullptr; }

    private:
        std::unique_lock<std::recursive_mutex> m_guard;
        CAppService* m_app;
    };

    void Cut() {
        std::scoped_lock guard(m_mutex);
        m_app = nullptr;
    }

private:
    std::recursive_mutex m_mutex;
    CAppService* m_app;
};

}  // namespace quarn
