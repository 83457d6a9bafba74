#pragma once

// A core operation with an IPC peer address: the IpcPeerAddress in the base operation's peer-address block.
// Every other slot is the base operation's.

#include "tavrin/ipc_interfaces.h"
#include "tavrin/sdk/com_object_chain.h"
#include "tavrin/sdk/interface_forwards.h"

namespace pindle {

class CVeskIpcIoOperation final
    : public vesksdk::CComObjectChain<
          CVeskIpcIoOperation, vesksdk::CMultiThreadModelObject,
          vesksdk::CVeskIoOperationForward<IVeskIpcIoOperation, IVeskIoOperation>> {
public:
    // Registers the new object as base's object 0, so completions reach the owner with it. ownAddress: the
    // calling process's address ({0, pid, ""}) goes into the block first. The answer is the new object's
    // QueryInterface(riid, ppObject).
    static HRESULT New(IVeskIoOperation* base, bool ownAddress, REFIID riid, void** ppObject) noexcept;

    explicit CVeskIpcIoOperation(IVeskIoOperation* base) noexcept;

    // IVeskIpcIoOperation
    HRESULT GetPeerAddress(IStringSetter* Name, uint32_t* pPid) noexcept override;
    HRESULT SetPeerAddress(tagSTRING Name, uint32_t nPid) noexcept override;

private:
    // The base operation's peer-address block, or null with the reason in *result.
    IpcPeerAddress* Block(HRESULT* result) noexcept;
};

}  // namespace pindle
