#pragma once

// An accepted connection on its way from the socket pool's thread to the device that adopts it.

#include "pal/winsock.h"
#include "tavrin/device_interfaces.h"
#include "tavrin/sdk/interface_ptr.h"
#include "tavrin/sdk/model_object.h"

namespace telvor {

// Answers no interface (QueryInterface is E_NOTIMPL): it is only ever handed as an opaque IUnknown.
class CAcceptdparams final : public IUnknown, public vesksdk::CSingleThreadModelObject {
public:
    // Makes device the completed object of operation; the new object holds one reference. Null when
    // operation is closed (cancelled) or memory is short; the socket stays the caller's then.
    static CAcceptdparams* New(IVeskIoDevice* device, SOCKET socket, IVeskIoOperation* operation) noexcept;

    HRESULT QueryInterface(REFIID, void** ppv) noexcept override;
    uint32_t AddRef() noexcept override { return CSingleThreadModelObject::AddRef(); }
    uint32_t Release() noexcept override { return CSingleThreadModelObject::Release(); }

    // The device adopts the socket and completes the operation; a refusal closes the socket. The socket
    // belongs to the device or is closed afterwards.
    HRESULT Adopt() noexcept;

private:
    CAcceptdparams(IVeskIoDevice* device, SOCKET socket, IVeskIoOperation* operation) noexcept
        : CSingleThreadModelObject(1), m_device(device), m_operation(operation), m_socket(socket) {}
    ~CAcceptdparams() override;

    CInterfacePtr<IVeskIoDevice> m_device;
    CInterfacePtr<IVeskIoOperation> m_operation;
    SOCKET m_socket;
};

}  // namespace telvor
