#include "connect_events.h"

#include <pthread.h>

#include <chrono>
#include <thread>

#include "tcp_socket.h"

namespace telvor {

namespace {

uint64_t ThisThread() noexcept { return static_cast<uint64_t>(pthread_self()); }

}  // namespace

HRESULT CConnectEvents::OnMessage(uint32_t message, uint64_t lparam1, uint64_t lparam2,
                                  IUnknown** object) noexcept {
    // Counted before the target is read, so a Detach that cleared it first sees this call.
    m_calls.fetch_add(1);
    HRESULT hr = E_NOTIMPL;
    if (CVeskTcpSocket* socket = m_socket.load()) {
        // The pool delivers one event at a time; the thread is remembered so a Detach from inside returns.
        // A refused re-admission calls in again from inside: the outer call's mark comes back after it.
        const uint64_t outer = m_inside.exchange(ThisThread());
        hr = socket->ConnectMessage(m_operation.get(), message, lparam1, lparam2, object);
        m_inside.store(outer);
    }
    m_calls.fetch_sub(1);
    return hr;
}

void CConnectEvents::Detach() noexcept {
    m_socket.store(nullptr);
    if (m_inside.load() == ThisThread()) return;
    while (m_calls.load() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

}  // namespace telvor
