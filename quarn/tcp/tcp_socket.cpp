/*
 * Hands a reader the bytes already taken from a connection, then lets reads reach the accepted
 * socket underneath. Read draws on the replay entry under the lock until it is used up; Close
 * empties it under the same lock before it closes the socket. Transmit uses none of that state and
 * goes straight to the forward target.
 */
#include "tcp_socket.h"

#include "tavrin/codes.h"
#include "tavrin/sdk/operation_helpers.h"

namespace quarn::tcp {

CVeskTcpSocket::CVeskTcpSocket(IVeskTcpSocket* accepted, IBuffer* buffer, uint32_t length,
                               void* data) noexcept
    : m_buffer(buffer), m_replayLength(data != nullptr ? length : 0), m_replayData(data) {
    SetForwardTarget(accepted);
}

HRESULT CVeskTcpSocket::Read(IVeskIoOperation* op) noexcept {
    if (op == nullptr) return E_INVALIDARG;
    bool done = false;
    {
        common::CMutexGuard guard(m_lock);
        if (m_replayLength != 0) {
            IoBufferEntry entry{m_replayLength, m_replayData};
            uint32_t count = 1;
            uint32_t written = 0;
            uint32_t minimumLeft = 0;
            // The call moves the entry past what it copied: with 20 bytes held and room for 10, 10
            // stay for the next Read.
            const HRESULT hr = op->WriteIoBuffers(&entry, &count, &written, &minimumLeft);
            if (hr != S_OK && hr != S_FALSE) return hr;
            m_replayLength = entry.length;
            m_replayData = entry.pointer;
            if (m_replayLength == 0) m_buffer = CInterfacePtr<IBuffer>();
            // Complete at once when the request is met (or its minimum), or when nothing fitted.
            done = hr == S_FALSE || minimumLeft == 0 || written == 0;
        }
    }
    // A request still short of its minimum goes on to the network as the same operation, keeping
    // the replayed bytes.
    if (!done) return ForwardTarget()->Read(op);
    op->SetOpParams(MSG_IOCOMPLETE, nullptr, IO_READ);
    return vesksdk::CompleteVeskIoOperation(op, 0, nullptr);
}

HRESULT CVeskTcpSocket::Close(uint32_t how) noexcept {
    CInterfacePtr<IBuffer> dropped;
    {
        common::CMutexGuard guard(m_lock);
        m_replayLength = 0;
        m_replayData = nullptr;
        dropped.Attach(m_buffer.Detach());
    }
    return ForwardTarget()->Close(how);
}

HRESULT CVeskTcpSocket::Transmit(IUnknown* object, const void* data, uint64_t length) noexcept {
    CInterfaceQIPtr<IDataTransmit> transmit(ForwardTarget());
    return transmit ? transmit->Transmit(object, data, length) : E_NOTIMPL;
}

}  // namespace quarn::tcp
