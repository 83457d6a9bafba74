/*
 * Builds wrapper objects by delegation: each override fetches the one stored target, converts it
 * to the interface its layer is written for, and passes the arguments and the answer through
 * unchanged. Two root templates store that target; the other layers stack on CObjectHolderForward
 * and share its pointer, so one SetForwardTarget call serves the whole chain and has to come
 * before the first forwarded call. QueryInterface, AddRef and Release are not forwarded, so the
 * wrapper keeps an identity and a count of its own. Calls the inner object makes on itself do not
 * come back to the wrapper's overrides.
 */
#pragma once

// Bases that forward every operation of the large device and operation interfaces to an inner object, so a
// wrapping class (a protocol socket over a socket, a plug-in's operation over the core's) overrides only what
// it changes. Generic over the interface the class finally implements (I) and the inner object's type
// (Target, I by default); the layers stack like the stubs of tavrin/sdk/interface_stubs.h:
//
//   class CNetOp final : public vesksdk::CComObjectChain<CNetOp, vesksdk::CMultiThreadModelObject,
//                            vesksdk::CVeskIoOperationForward<IVeskNetIoOperation, IVeskIoOperation>> {
//   public:
//       explicit CNetOp(IVeskIoOperation* inner) noexcept { SetForwardTarget(inner); }
//       // IVeskNetIoOperation's own six operations ...
//   };
//
// The target holds a reference. Without a target every operation answers E_NOTIMPL. The bases add no virtual
// function of their own: the table of each face is the interface's, slot for slot.

#include "tavrin/device_interfaces.h"
#include "tavrin/results.h"
#include "tavrin/sdk/interface_ptr.h"

namespace vesksdk {

template <class I = IObjectHolder, class Target = I>
class CObjectHolderForward : public I {
public:
    using Interface = I;
    using ForwardTargetType = Target;
    // The object every call goes to; set once, in the deriving class's constructor.
    void SetForwardTarget(Target* target) noexcept { m_forwardTarget = target; }
    // Borrowed: no reference is added, so a caller that keeps the pointer beyond the wrapper's
    // life must AddRef it. Null until SetForwardTarget has been given an object.
    Target* ForwardTarget() const noexcept { return m_forwardTarget.get(); }
    // riid and ppv go to the inner object, so what comes back is whatever it hands out, not
    // wrapped again. Without a target *ppv is left unwritten, as are the out-parameters of the
    // other forwards; callers check the result before reading them.
    HRESULT Get(uint32_t index, uint32_t flags, REFIID riid, void** ppv) noexcept override {
        // The call runs on the reference m_forwardTarget holds and takes none of its own, so the
        // target must not be replaced while a call is in progress.
        IObjectHolder* target = this->ForwardTarget();
        return target != nullptr ? target->Get(index, flags, riid, ppv) : E_NOTIMPL;
    }
    // The object is stored, if at all, by the inner object; the wrapper keeps no copy, so a later
    // Get has to reach the same target to find it.
    HRESULT Set(uint32_t index, uint32_t flags, IUnknown* object) noexcept override {
        IObjectHolder* target = this->ForwardTarget();
        return target != nullptr ? target->Set(index, flags, object) : E_NOTIMPL;
    }

protected:
    // Protected, so code outside cannot delete an object through this base; the finished class
    // ends its own life, normally from its Release.
    ~CObjectHolderForward() = default;

private:
    // Assigning a raw pointer to CInterfacePtr adds a reference, so whoever calls SetForwardTarget
    // still owns and must release its own. The one held here is released when the wrapper is
    // destroyed.
    CInterfacePtr<Target> m_forwardTarget;
};

// A second root, needed because IVeskIoObject derives straight from IUnknown and not from
// IObjectHolder. A class built on both roots holds two separate targets: it must set each one and
// qualify the names SetForwardTarget and ForwardTarget, which are otherwise ambiguous.
template <class I = IVeskIoObject, class Target = I>
class CVeskIoObjectForward : public I {
public:
    using Interface = I;
    using ForwardTargetType = Target;
    // The object every call goes to; set once, in the deriving class's constructor.
    void SetForwardTarget(Target* target) noexcept { m_forwardTarget = target; }
    Target* ForwardTarget() const noexcept { return m_forwardTarget.get(); }
    // Closing does not drop m_forwardTarget: later calls still reach the same inner object, and
    // its reference stays held.
    HRESULT Close(uint32_t how) noexcept override {
        IVeskIoObject* target = this->ForwardTarget();
        return target != nullptr ? target->Close(how) : E_NOTIMPL;
    }

protected:
    ~CVeskIoObjectForward() = default;

private:
    CInterfacePtr<Target> m_forwardTarget;
};

// Also the layer for device interfaces without one of their own:
// CVeskIoDeviceForward<IVeskNamedPipe> forwards the operations below and leaves what
// IVeskNamedPipe adds to the deriving class.
template <class I = IVeskIoDevice, class Target = I>
class CVeskIoDeviceForward : public CObjectHolderForward<I, Target> {
public:
    HRESULT IsOpened(IStringSetter* kind) noexcept override {
        // The base class depends on the template parameters, so an unqualified ForwardTarget()
        // would not be looked up in it; this-> delays the lookup until the template is
        // instantiated. The same holds in the layers below.
        IVeskIoDevice* target = this->ForwardTarget();
        return target != nullptr ? target->IsOpened(kind) : E_NOTIMPL;
    }
    HRESULT GetBlockSize(uint32_t* size) noexcept override {
        IVeskIoDevice* target = this->ForwardTarget();
        return target != nullptr ? target->GetBlockSize(size) : E_NOTIMPL;
    }
    HRESULT GetHandle(uint32_t index, uint64_t* handle) noexcept override {
        IVeskIoDevice* target = this->ForwardTarget();
        return target != nullptr ? target->GetHandle(index, handle) : E_NOTIMPL;
    }
    // The inner device receives the caller's own operation, and nothing here notes that it was
    // started. A wrapper that has to see or change the data must override Read and Write and
    // decide which operation it passes down.
    HRESULT Read(IVeskIoOperation* lpVeskIoOperation) noexcept override {
        IVeskIoDevice* target = this->ForwardTarget();
        return target != nullptr ? target->Read(lpVeskIoOperation) : E_NOTIMPL;
    }
    HRESULT Write(IVeskIoOperation* lpVeskIoOperation, uint64_t ttl) noexcept override {
        IVeskIoDevice* target = this->ForwardTarget();
        return target != nullptr ? target->Write(lpVeskIoOperation, ttl) : E_NOTIMPL;
    }
    // Separate from the Close of CVeskIoObjectForward: IVeskIoDevice derives from IObjectHolder,
    // not from IVeskIoObject, so this layer needs its own override.
    HRESULT Close(uint32_t how) noexcept override {
        IVeskIoDevice* target = this->ForwardTarget();
        return target != nullptr ? target->Close(how) : E_NOTIMPL;
    }
    // Both handles are passed on by value; the wrapper neither duplicates nor closes them, so
    // their ownership is settled between the caller and the inner device.
    HRESULT Attach(ITavrinThread* thread, uint32_t type, uint32_t copy, HANDLE hDeviceHandle,
                   HANDLE hDeviceHandle2, IVeskIoOperation* lpVeskIoOperation) noexcept override {
        IVeskIoDevice* target = this->ForwardTarget();
        return target != nullptr
                   ? target->Attach(thread, type, copy, hDeviceHandle, hDeviceHandle2, lpVeskIoOperation)
                   : E_NOTIMPL;
    }
    // A device operation, not CInterfacePtr::Detach: the wrapper still holds its target
    // afterwards.
    HRESULT Detach(uint32_t Level) noexcept override {
        IVeskIoDevice* target = this->ForwardTarget();
        return target != nullptr ? target->Detach(Level) : E_NOTIMPL;
    }
    // The clone is made by the inner device and returned bare. A wrapper whose clones must behave
    // like itself has to override this and wrap the result.
    HRESULT Clone(IUnknown* existing, REFIID riid, void** ppv) noexcept override {
        IVeskIoDevice* target = this->ForwardTarget();
        return target != nullptr ? target->Clone(existing, riid, ppv) : E_NOTIMPL;
    }

protected:
    ~CVeskIoDeviceForward() = default;
};

// Adds the Open that takes a path. The socket branch has an Open with other parameters, which is
// why neither stands in the shared device layer.
template <class I = IVeskRawDevice, class Target = I>
class CVeskRawDeviceForward : public CVeskIoDeviceForward<I, Target> {
public:
    HRESULT Open(ITavrinThread* thread, tagSTRING path, uint32_t access, uint32_t shared, void* security,
                 uint32_t create, uint32_t flags) noexcept override {
        IVeskRawDevice* target = this->ForwardTarget();
        return target != nullptr ? target->Open(thread, path, access, shared, security, create, flags)
                                 : E_NOTIMPL;
    }

protected:
    ~CVeskRawDeviceForward() = default;
};

// Needs a Target that derives from IVeskFile; a target known only as IVeskRawDevice fits the layer
// above, and the three file operations are then left to the deriving class.
template <class I = IVeskFile, class Target = I>
class CVeskFileForward : public CVeskRawDeviceForward<I, Target> {
public:
    HRESULT GetFileSize(uint64_t* pFileSize) noexcept override {
        IVeskFile* target = this->ForwardTarget();
        return target != nullptr ? target->GetFileSize(pFileSize) : E_NOTIMPL;
    }
    HRESULT SetFileSize(uint64_t FileSize, IVeskIoOperation* lpVeskIoOperation) noexcept override {
        IVeskFile* target = this->ForwardTarget();
        return target != nullptr ? target->SetFileSize(FileSize, lpVeskIoOperation) : E_NOTIMPL;
    }
    HRESULT FlushBuffer(IVeskIoOperation* lpVeskIoOperation) noexcept override {
        IVeskFile* target = this->ForwardTarget();
        return target != nullptr ? target->FlushBuffer(lpVeskIoOperation) : E_NOTIMPL;
    }

protected:
    ~CVeskFileForward() = default;
};

// Serves protocol sockets as well: CVeskRawSocketForward<ISsl, IVeskTcpSocket> shows an ISsl over
// a TCP socket, because both interfaces derive from IVeskRawSocket. Anything ISsl adds is written
// by the deriving class.
template <class I = IVeskRawSocket, class Target = I>
class CVeskRawSocketForward : public CVeskIoDeviceForward<I, Target> {
public:
    HRESULT Open(ITavrinThread* thread, int32_t af, int32_t type, int32_t protocol) noexcept override {
        IVeskRawSocket* target = this->ForwardTarget();
        return target != nullptr ? target->Open(thread, af, type, protocol) : E_NOTIMPL;
    }
    HRESULT GetSockAddress(IStringSetter* pHost, void* pAddr, uint16_t* pPort,
                           uint32_t* af) noexcept override {
        IVeskRawSocket* target = this->ForwardTarget();
        return target != nullptr ? target->GetSockAddress(pHost, pAddr, pPort, af) : E_NOTIMPL;
    }
    // value is handed on as a pointer, so the inner socket works directly on the caller's
    // tagSTRING.
    HRESULT GetSockOpt(uint32_t index, int32_t level, int32_t optname, tagSTRING* value) noexcept override {
        IVeskRawSocket* target = this->ForwardTarget();
        return target != nullptr ? target->GetSockOpt(index, level, optname, value) : E_NOTIMPL;
    }
    HRESULT SetSockOpt(uint32_t index, int32_t level, int32_t optname, tagSTRING* value) noexcept override {
        IVeskRawSocket* target = this->ForwardTarget();
        return target != nullptr ? target->SetSockOpt(index, level, optname, value) : E_NOTIMPL;
    }

protected:
    ~CVeskRawSocketForward() = default;
};

// With Target = IVeskRawSocket this layer does not compile, since Connect needs an IVeskTcpSocket;
// use CVeskRawSocketForward<IVeskTcpSocket, IVeskRawSocket> then and write Connect by hand.
template <class I = IVeskTcpSocket, class Target = I>
class CVeskTcpSocketForward : public CVeskRawSocketForward<I, Target> {
public:
    HRESULT Connect(tagSTRING host, uint32_t port, uint32_t priority, IVeskIoOperation* lpVeskIoOperation,
                    int32_t timeout) noexcept override {
        IVeskTcpSocket* target = this->ForwardTarget();
        return target != nullptr ? target->Connect(host, port, priority, lpVeskIoOperation, timeout)
                                 : E_NOTIMPL;
    }

protected:
    ~CVeskTcpSocketForward() = default;
};

template <class I = IVeskTcpSocketListener, class Target = I>
class CVeskTcpSocketListenerForward : public CVeskRawSocketForward<I, Target> {
public:
    HRESULT Bind(tagSTRING host, uint32_t port, uint32_t reuse,
                 IVeskIoOperation* lpVeskIoOperation) noexcept override {
        IVeskTcpSocketListener* target = this->ForwardTarget();
        return target != nullptr ? target->Bind(host, port, reuse, lpVeskIoOperation) : E_NOTIMPL;
    }
    // An accepted connection is reported through the caller's operation by the inner listener, so
    // it does not pass through the wrapper here.
    HRESULT Accept(IVeskIoOperation* lpVeskIoOperation) noexcept override {
        IVeskTcpSocketListener* target = this->ForwardTarget();
        return target != nullptr ? target->Accept(lpVeskIoOperation) : E_NOTIMPL;
    }

protected:
    ~CVeskTcpSocketListenerForward() = default;
};

// Bind is repeated from the listener layer because IVeskRawSocket, the base the two interfaces
// share, is not where it is forwarded.
template <class I = IVeskUdpSocket, class Target = I>
class CVeskUdpSocketForward : public CVeskRawSocketForward<I, Target> {
public:
    HRESULT Bind(tagSTRING host, uint32_t port, uint32_t reuse,
                 IVeskIoOperation* lpVeskIoOperation) noexcept override {
        IVeskUdpSocket* target = this->ForwardTarget();
        return target != nullptr ? target->Bind(host, port, reuse, lpVeskIoOperation) : E_NOTIMPL;
    }

protected:
    ~CVeskUdpSocketForward() = default;
};

// All state of the operation (buffers, parameters, result) stays in the target. Code that holds
// the inner operation directly therefore sees every change made through the wrapper, and the
// reverse.
template <class I = IVeskIoOperation, class Target = I>
class CVeskIoOperationForward : public CObjectHolderForward<I, Target> {
public:
    HRESULT GetOwnerThread(void** ppThread) noexcept override {
        IVeskIoOperation* target = this->ForwardTarget();
        return target != nullptr ? target->GetOwnerThread(ppThread) : E_NOTIMPL;
    }
    // Without a target the answer is the failure code E_NOTIMPL, which is not 0, so it must not be
    // read as a plain yes or no.
    HRESULT IsPending() noexcept override {
        IVeskIoOperation* target = this->ForwardTarget();
        return target != nullptr ? target->IsPending() : E_NOTIMPL;
    }
    // The address written to *ppData comes from the target, and the wrapper keeps no record of it.
    HRESULT AllocIoBuffer(uint32_t index, const void* src, uint32_t offset, uint32_t length, uint32_t size,
                          void** ppData) noexcept override {
        IVeskIoOperation* target = this->ForwardTarget();
        return target != nullptr ? target->AllocIoBuffer(index, src, offset, length, size, ppData)
                                 : E_NOTIMPL;
    }
    HRESULT GetIoBufferObject(uint32_t index, IBuffer** ppBuffer, void** ppData) noexcept override {
        IVeskIoOperation* target = this->ForwardTarget();
        return target != nullptr ? target->GetIoBufferObject(index, ppBuffer, ppData) : E_NOTIMPL;
    }
    HRESULT SetIoBufferObject(uint32_t index, IBuffer* buffer) noexcept override {
        IVeskIoOperation* target = this->ForwardTarget();
        return target != nullptr ? target->SetIoBufferObject(index, buffer) : E_NOTIMPL;
    }
    HRESULT GetIoParams(uint32_t type, void** ppParam) noexcept override {
        IVeskIoOperation* target = this->ForwardTarget();
        return target != nullptr ? target->GetIoParams(type, ppParam) : E_NOTIMPL;
    }
    HRESULT GetOpParams(uint32_t* message, uint64_t* lparam1, uint64_t* lparam2) noexcept override {
        IVeskIoOperation* target = this->ForwardTarget();
        return target != nullptr ? target->GetOpParams(message, lparam1, lparam2) : E_NOTIMPL;
    }
    // lparam1 is a pointer here and a plain value in SetOpParam1. It is passed on without being
    // read, so a null reaches the target as null.
    HRESULT SetOpParams(uint32_t message, const uint64_t* lparam1, uint64_t lparam2) noexcept override {
        IVeskIoOperation* target = this->ForwardTarget();
        return target != nullptr ? target->SetOpParams(message, lparam1, lparam2) : E_NOTIMPL;
    }
    HRESULT SetOpParam1(uint64_t lparam1) noexcept override {
        IVeskIoOperation* target = this->ForwardTarget();
        return target != nullptr ? target->SetOpParam1(lparam1) : E_NOTIMPL;
    }
    HRESULT GetIoBufferSize(uint32_t* size, uint32_t* minimum) noexcept override {
        IVeskIoOperation* target = this->ForwardTarget();
        return target != nullptr ? target->GetIoBufferSize(size, minimum) : E_NOTIMPL;
    }
    HRESULT SetIoBufferSize(uint32_t size) noexcept override {
        IVeskIoOperation* target = this->ForwardTarget();
        return target != nullptr ? target->SetIoBufferSize(size) : E_NOTIMPL;
    }
    HRESULT SetIoBuffer(uint32_t offset, uint32_t size, uint32_t minimum) noexcept override {
        IVeskIoOperation* target = this->ForwardTarget();
        return target != nullptr ? target->SetIoBuffer(offset, size, minimum) : E_NOTIMPL;
    }
    HRESULT ResetIoBuffers(uint32_t capacity, void** ppArea) noexcept override {
        IVeskIoOperation* target = this->ForwardTarget();
        return target != nullptr ? target->ResetIoBuffers(capacity, ppArea) : E_NOTIMPL;
    }
    HRESULT SetIoBuffers(const IoBufferEntry* entries, uint32_t count, uint32_t minimum) noexcept override {
        IVeskIoOperation* target = this->ForwardTarget();
        return target != nullptr ? target->SetIoBuffers(entries, count, minimum) : E_NOTIMPL;
    }
    HRESULT AddIoBuffers(const IoBufferEntry* entries, uint32_t count, uint32_t minimum) noexcept override {
        IVeskIoOperation* target = this->ForwardTarget();
        return target != nullptr ? target->AddIoBuffers(entries, count, minimum) : E_NOTIMPL;
    }
    HRESULT WriteIoBuffers(const IoBufferEntry* entries, uint32_t* count, uint32_t* written,
                           uint32_t* minimumLeft) noexcept override {
        IVeskIoOperation* target = this->ForwardTarget();
        return target != nullptr ? target->WriteIoBuffers(entries, count, written, minimumLeft) : E_NOTIMPL;
    }
    // dst is passed as received: if it is a wrapper itself, the target writes through that
    // wrapper's overrides.
    HRESULT WriteTo(uint32_t flags, IVeskIoOperation* dst, uint32_t* written, uint32_t* dstMinimum,
                    uint32_t* remaining) noexcept override {
        IVeskIoOperation* target = this->ForwardTarget();
        return target != nullptr ? target->WriteTo(flags, dst, written, dstMinimum, remaining) : E_NOTIMPL;
    }
    HRESULT GetCompletedResult(uint32_t* errcode, uint32_t* transferred,
                               uint32_t* requestEnd) noexcept override {
        IVeskIoOperation* target = this->ForwardTarget();
        return target != nullptr ? target->GetCompletedResult(errcode, transferred, requestEnd) : E_NOTIMPL;
    }
    HRESULT SetCompletedResult(uint32_t errcode) noexcept override {
        IVeskIoOperation* target = this->ForwardTarget();
        return target != nullptr ? target->SetCompletedResult(errcode) : E_NOTIMPL;
    }
    HRESULT SetTransferred(uint32_t transferred) noexcept override {
        IVeskIoOperation* target = this->ForwardTarget();
        return target != nullptr ? target->SetTransferred(transferred) : E_NOTIMPL;
    }
    HRESULT Advance(uint32_t bytes) noexcept override {
        IVeskIoOperation* target = this->ForwardTarget();
        return target != nullptr ? target->Advance(bytes) : E_NOTIMPL;
    }
    // bDetach acts on the object stored in the inner operation; the wrapper's own target is not
    // affected.
    HRESULT GetCompletedObject(uint32_t bDetach, REFIID riid, void** ppv) noexcept override {
        IVeskIoOperation* target = this->ForwardTarget();
        return target != nullptr ? target->GetCompletedObject(bDetach, riid, ppv) : E_NOTIMPL;
    }
    HRESULT SetCompletedObject(IUnknown* object) noexcept override {
        IVeskIoOperation* target = this->ForwardTarget();
        return target != nullptr ? target->SetCompletedObject(object) : E_NOTIMPL;
    }

protected:
    ~CVeskIoOperationForward() = default;
};

// Forwards the six address operations too, so the target must be a network operation itself. Over
// a plain IVeskIoOperation, derive from CVeskIoOperationForward<IVeskNetIoOperation,
// IVeskIoOperation> and write those six.
template <class I = IVeskNetIoOperation, class Target = I>
class CVeskNetIoOperationForward : public CVeskIoOperationForward<I, Target> {
public:
    HRESULT GetPeerAddress(IStringSetter* pHost, void* pAddr, uint16_t* pPort,
                           uint32_t* af) noexcept override {
        IVeskNetIoOperation* target = this->ForwardTarget();
        return target != nullptr ? target->GetPeerAddress(pHost, pAddr, pPort, af) : E_NOTIMPL;
    }
    HRESULT SetPeerAddress(uint32_t Multi, tagSTRING pHost, const void* pAddr, uint32_t nPort,
                           uint32_t af) noexcept override {
        IVeskNetIoOperation* target = this->ForwardTarget();
        return target != nullptr ? target->SetPeerAddress(Multi, pHost, pAddr, nPort, af) : E_NOTIMPL;
    }
    HRESULT GetHost(tagSTRING* pHost) noexcept override {
        IVeskNetIoOperation* target = this->ForwardTarget();
        return target != nullptr ? target->GetHost(pHost) : E_NOTIMPL;
    }
    HRESULT SetHost(tagSTRING host, uint32_t check) noexcept override {
        IVeskNetIoOperation* target = this->ForwardTarget();
        return target != nullptr ? target->SetHost(host, check) : E_NOTIMPL;
    }
    HRESULT GetPort(uint16_t* pPort) noexcept override {
        IVeskNetIoOperation* target = this->ForwardTarget();
        return target != nullptr ? target->GetPort(pPort) : E_NOTIMPL;
    }
    HRESULT SetPort(uint32_t nPort) noexcept override {
        IVeskNetIoOperation* target = this->ForwardTarget();
        return target != nullptr ? target->SetPort(nPort) : E_NOTIMPL;
    }

protected:
    ~CVeskNetIoOperationForward() = default;
};

// Sibling of the network layer for file operations, under the same rule: Target has to derive from
// IVeskFileIoOperation.
template <class I = IVeskFileIoOperation, class Target = I>
class CVeskFileIoOperationForward : public CVeskIoOperationForward<I, Target> {
public:
    HRESULT GetPosition(uint64_t* pPosition) noexcept override {
        IVeskFileIoOperation* target = this->ForwardTarget();
        return target != nullptr ? target->GetPosition(pPosition) : E_NOTIMPL;
    }
    // The position is kept by the target alone; a wrapper that shifts offsets, say by a header of
    // 16 bytes, must override GetPosition together with this, or callers read back 116 after
    // setting 100.
    HRESULT SetPosition(uint64_t nPosition) noexcept override {
        IVeskFileIoOperation* target = this->ForwardTarget();
        return target != nullptr ? target->SetPosition(nPosition) : E_NOTIMPL;
    }

protected:
    ~CVeskFileIoOperationForward() = default;
};

}  // namespace vesksdk
