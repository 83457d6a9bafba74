#pragma once

// The socket plug-in's operation: a core operation with a peer address, a host name and a port. Record 0 is
// the core operation's 64-byte address buffer; record n is the buffer attached to it under key n-1.

#include <string>

#include "tavrin/device_interfaces.h"
#include "tavrin/sdk/com_object_chain.h"
#include "tavrin/sdk/interface_ptr.h"
#include "tavrin/sdk/sock_address.h"

namespace telvor {

class CVeskNetIoOperation final
    : public vesksdk::CComObjectChain<CVeskNetIoOperation, vesksdk::CMultiThreadModelObject,
                                      IVeskNetIoOperation> {
public:
    // Takes over inner, registers itself as its public object and, unless family is -1, gives record 0 that
    // family. The answer is the new object's QueryInterface(riid, ppObject).
    static HRESULT New(IVeskIoOperation* inner, uint32_t family, REFIID riid, void** ppObject) noexcept;

    explicit CVeskNetIoOperation(IVeskIoOperation* inner) noexcept : m_inner(inner) {}
    ~CVeskNetIoOperation() override;

    // IObjectHolder and IVeskIoOperation: the core operation's.
    HRESULT Get(uint32_t index, uint32_t flags, REFIID riid, void** ppv) noexcept override;
    HRESULT Set(uint32_t index, uint32_t flags, IUnknown* object) noexcept override;
    HRESULT GetOwnerThread(void** ppThread) noexcept override;
    HRESULT IsPending() noexcept override;
    HRESULT AllocIoBuffer(uint32_t index, const void* src, uint32_t offset, uint32_t length, uint32_t size,
                          void** ppData) noexcept override;
    HRESULT GetIoBufferObject(uint32_t index, IBuffer** ppBuffer, void** ppData) noexcept override;
    HRESULT SetIoBufferObject(uint32_t index, IBuffer* buffer) noexcept override;
    HRESULT GetIoParams(uint32_t type, void** ppParam) noexcept override;
    HRESULT GetOpParams(uint32_t* message, uint64_t* lparam1, uint64_t* lparam2) noexcept override;
    HRESULT SetOpParams(uint32_t message, const uint64_t* lparam1, uint64_t lparam2) noexcept override;
    HRESULT SetOpParam1(uint64_t lparam1) noexcept override;
    HRESULT GetIoBufferSize(uint32_t* size, uint32_t* minimum) noexcept override;
    HRESULT SetIoBufferSize(uint32_t size) noexcept override;
    HRESULT SetIoBuffer(uint32_t offset, uint32_t size, uint32_t minimum) noexcept override;
    HRESULT ResetIoBuffers(uint32_t capacity, void** ppArea) noexcept override;
    HRESULT SetIoBuffers(const IoBufferEntry* entries, uint32_t count, uint32_t minimum) noexcept override;
    HRESULT AddIoBuffers(const IoBufferEntry* entries, uint32_t count, uint32_t minimum) noexcept override;
    HRESULT WriteIoBuffers(const IoBufferEntry* entries, uint32_t* count, uint32_t* written,
                           uint32_t* minimumLeft) noexcept override;
    HRESULT WriteTo(uint32_t flags, IVeskIoOperation* dst, uint32_t* written, uint32_t* dstMinimum,
                    uint32_t* remaining) noexcept override;
    HRESULT GetCompletedResult(uint32_t* errcode, uint32_t* transferred,
                               uint32_t* requestEnd) noexcept override;
    HRESULT SetCompletedResult(uint32_t errcode) noexcept override;
    HRESULT SetTransferred(uint32_t transferred) noexcept override;
    HRESULT Advance(uint32_t bytes) noexcept override;
    HRESULT GetCompletedObject(uint32_t bDetach, REFIID riid, void** ppv) noexcept override;
    HRESULT SetCompletedObject(IUnknown* object) noexcept override;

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
    CInterfacePtr<IVeskIoOperation> m_inner;
};

// Address record number index of any operation (0 the address buffer itself), made when missing; null
// when the operation has none.
vesksdk::SockAddressRecord* AddressRecordOf(IVeskIoOperation* operation, uint32_t index) noexcept;

}  // namespace telvor
