#pragma once

// A core operation with a 64-bit file position: the offset of the base operation's OVERLAPPED, which file
// steps start at and the core moves on by the bytes transferred.

#include <span>

#include "tavrin/device_interfaces.h"
#include "tavrin/sdk/com_object_chain.h"
#include "tavrin/sdk/interface_forwards.h"

namespace lorvit {

class CVeskFileIoOperation final
    : public vesksdk::CComObjectChain<
          CVeskFileIoOperation, vesksdk::CMultiThreadModelObject,
          vesksdk::CVeskIoOperationForward<IVeskFileIoOperation, IVeskIoOperation>> {
public:
    // Takes over a reference to base and registers itself as its object 0, so completions reach the owner
    // with this object. The answer is the new object's QueryInterface(riid, ppObject).
    static HRESULT New(IVeskIoOperation* base, REFIID riid, void** ppObject) noexcept;

    explicit CVeskFileIoOperation(IVeskIoOperation* base) noexcept;

    // IVeskFileIoOperation
    HRESULT GetPosition(uint64_t* pPosition) noexcept override;
    HRESULT SetPosition(uint64_t nPosition) noexcept override;

private:
    OVERLAPPED* m_overlapped = nullptr;  // the base operation's, taken once
};

}  // namespace lorvit
