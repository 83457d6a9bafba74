#pragma once

// The connection a TCP layer hands to its host: the accepted socket, which first gives back the bytes the
// service read before the offer.

#include "tavrin/device_interfaces.h"
#include "tavrin/sdk/close_on_release.h"
#include "tavrin/sdk/com_object_chain.h"
#include "tavrin/sdk/interface_forwards.h"
#include "tavrin/sdk/logger_client.h"
#include "tavrin/sdk/mutex.h"

namespace quarn::tcp {

class CVeskTcpSocket final
    : public vesksdk::CComObjectChain<CVeskTcpSocket, vesksdk::CCloseOnLastReleaseObject,
                                      vesksdk::CVeskTcpSocketForward<IVeskTcpSocket>, IVeskIoObject,
                                      IDataRwInvoke, IDataTransmit> {
public:
    // Over accepted, replaying length bytes at data (held by buffer) first.
    CVeskTcpSocket(IVeskTcpSocket* accepted, IBuffer* buffer, uint32_t length, void* data) noexcept;

    HRESULT Read(IVeskIoOperation* lpVeskIoOperation) noexcept override;
    HRESULT Write(IVeskIoOperation* lpVeskIoOperation, uint64_t ttl) noexcept override {
        return ForwardTarget()->Write(lpVeskIoOperation, ttl);
    }
    HRESULT Close(uint32_t how) noexcept override;
    HRESULT Transmit(IUnknown* object, const void* data, uint64_t length) noexcept override;

private:
    void LastRelease() noexcept override { Close(0); }

    common::CMutex m_lock;  // guards the replay entry and its buffer
    CInterfacePtr<IBuffer> m_buffer;
    uint32_t m_replayLength;
    void* m_replayData;
    vesksdk::ObjectsLeakerEntry m_live{static_cast<IVeskTcpSocket*>(this), "tcp::CVeskTcpSocket"};
};

}  // namespace quarn::tcp
