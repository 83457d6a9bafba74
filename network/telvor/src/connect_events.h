#pragma once

// The sink of one connect's socket-pool wait. The pool delivers under the wait record's lock and the
// connect steps may admit the next connect, whose new record's lock the pool's Post takes: a sink that
// locked around its callback would make those two orders meet. This one counts callbacks instead, and
// Detach waits for them to end.

#include <atomic>

#include "tavrin/interfaces.h"
#include "tavrin/sdk/com_object.h"
#include "tavrin/sdk/interface_ptr.h"

namespace telvor {

class CVeskTcpSocket;

class CConnectEvents final
    : public vesksdk::CComObject<CConnectEvents, vesksdk::CMultiThreadModelObject, IVeskMessageEvents> {
public:
    // Events of operation's wait go to socket until Detach.
    CConnectEvents(CVeskTcpSocket* socket, IVeskIoOperation* operation) noexcept
        : m_operation(operation), m_socket(socket) {}

    HRESULT OnMessage(uint32_t message, uint64_t lparam1, uint64_t lparam2,
                      IUnknown** object) noexcept override;

    // No callback reaches the socket afterwards; returns once none runs (at once inside one on this thread).
    void Detach() noexcept;

private:
    CInterfacePtr<IVeskIoOperation> m_operation;
    std::atomic<CVeskTcpSocket*> m_socket;
    std::atomic<uint32_t> m_calls{0};
    std::atomic<uint64_t> m_inside{0};  // the thread of the running callback
};

}  // namespace telvor
