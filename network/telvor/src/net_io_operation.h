#pragma once

// The socket plug-in's operation: a core operation with a peer address, a host name and a port. Record 0 is
// the core operation's 64-byte address buffer; record n is the buffer attached to it under key n-1.

#include <string>

#include "tavrin/device_interfaces.h"
#include "tavrin/sdk/com_object_chain.h"
#include "tavrin/sdk/interface_forwards.h"
#include "tavrin/sdk/interface_ptr.h"
#include "tavrin/sdk/sock_address.h"

namespace telvor {

class CVeskNetIoOperation final
    : public vesksdk::CComObjectChain<
          CVeskNetIoOperation, vesksdk::CMultiThreadModelObject,
          vesksdk::CVeskIoOperationForward<IVeskNetIoOperation, IVeskIoOperation>> {
public:
    // Takes over inner, registers itself as its public object and, unless family is -1, gives record 0 that
    // family. The answer is the new object's QueryInterface(riid, ppObject).
    static HRESULT New(IVeskIoOperation* inner, uint32_t family, REFIID riid, void** ppObject) noexcept;

    explicit CVeskNetIoOperation(IVeskIoOperation* inner) noexcept { SetForwardTarget(inner); }
    ~CVeskNetIoOperation() override;

    // IObjectHolder and IVeskIoOperation: the core operation's, forwarded by the base.

    // IVeskNetIoOperation
    HRESULT GetPeerAddress(IStringSetter* pHost, void* pAddr, uint16_t* pPort,
                           uint32_t* af) noexcept override;
    HRESULT SetPeerAddress(uint32_t Multi, tagSTRING pHost, const void* pAddr, uint32_t nPort,
                           uint32_t af) noexcept override;
    HRESULT GetHost(tagSTRING* pHost) noexcept override;
    HRESULT SetHost(tagSTRING host, uint32_t check) noexcept override;
    HRESULT GetPort(uint16_t* pPort) noexcept override;
    HRESULT SetPort(uint32_t nPort) noexcept override;

private:
    std::string m_host;
};

// Address record number index of any operation (0 the address buffer itself), made when missing; null
// when the operation has none.
vesksdk::SockAddressRecord* AddressRecordOf(IVeskIoOperation* operation, uint32_t index) noexcept;

}  // namespace telvor
