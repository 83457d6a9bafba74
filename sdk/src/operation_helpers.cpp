/*
 * Small helpers for finishing I/O operations and for talking to the objects around them.
 * Completion stores a result or an object in the operation, then posts it to the thread that owns
 * it; a linked operation is first taken from its holder and then follows the same path. The rest
 * wrap single interface calls and turn null arguments or other statuses into a plain failure
 * value.
 */
#include "tavrin/sdk/operation_helpers.h"

#include "tavrin/codes.h"
#include "tavrin/device_interfaces.h"
#include "tavrin/results.h"
#include "tavrin/sdk/interface_ptr.h"

namespace vesksdk {

HRESULT RecycleVeskIoOperation(IVeskIoOperation* op, uint32_t flags) noexcept {
    if (op == nullptr) return S_FALSE;
    CInterfacePtr<ITavrin> frame;
    // An operation without a frame to go back to isn't an error: S_FALSE tells the caller it
    // wasn't recycled.
    if (op->Get(4, 0, IID_ITavrin, reinterpret_cast<void**>(frame.put())) != S_OK || !frame) return S_FALSE;
    return frame->Add(op, flags);
}

namespace {

// The template flag picks between sending and posting, so both share the same owner lookup and
// failure codes.
template <bool kSend>
HRESULT DeliverToOwner(IVeskIoOperation* op) noexcept {
    if (op == nullptr) return ERROR_CANCELLED;
    void* owner = nullptr;
    const HRESULT hr = op->GetOwnerThread(&owner);
    // A closed operation still names its thread: that reference is given back too.
    CInterfacePtr<ITavrinThread> thread(static_cast<ITavrinThread*>(owner), false);
    if (hr != S_OK || !thread) return E_ACCESSDENIED;
    return kSend ? thread->SendVeskIoOperation(op) : thread->PostVeskIoOperation(op);
}

}  // namespace

HRESULT PostVeskIoOperationToOwner(IVeskIoOperation* op) noexcept { return DeliverToOwner<false>(op); }

HRESULT SendVeskIoOperationToOwner(IVeskIoOperation* op) noexcept { return DeliverToOwner<true>(op); }

HRESULT CompleteVeskIoOperation(IVeskIoOperation* op, uint32_t errcode, IUnknown* object) noexcept {
    if (op == nullptr) return ERROR_CANCELLED;
    // An object wins over errcode, which is ignored when one is given. The outcome is stored
    // before posting because the owner thread may pick the operation up at once.
    if (object != nullptr) {
        op->SetCompletedObject(object);
    } else {
        op->SetCompletedResult(errcode);
    }
    return PostVeskIoOperationToOwner(op);
}

HRESULT CompleteLinkedVeskIoOperation(IVeskIoOperation* op, uint32_t errcode, IUnknown* object) noexcept {
    if (op == nullptr) return ERROR_CANCELLED;
    CInterfacePtr<IVeskIoOperation> linked;
    // Asks for the link to be removed as it is read; with nothing linked, the caller gets
    // ERROR_CANCELLED and no completion is posted.
    if (!GetLinkedVeskIoOperation(op, true, IID_IVeskIoOperation, reinterpret_cast<void**>(linked.put())) ||
        !linked) {
        return ERROR_CANCELLED;
    }
    return CompleteVeskIoOperation(linked.get(), errcode, object);
}

bool GetLinkedVeskIoOperation(IObjectHolder* op, bool bUnlink, REFIID riid, void** ppv) noexcept {
    return op != nullptr && op->Get(0, bUnlink ? 1 : 0, riid, ppv) == S_OK;
}

bool IsSslSocket(IUnknown* object) noexcept {
    if (object == nullptr) return false;
    CInterfacePtr<IUnknown> ssl;
    // The query is just a test: the pointer obtained is dropped again when ssl leaves scope.
    return object->QueryInterface(IID_ISsl, reinterpret_cast<void**>(ssl.put())) == S_OK && ssl;
}

IUnknown* RequestObject(IVeskMessageEvents* sink, uint64_t lparam1) noexcept {
    if (sink == nullptr) return nullptr;
    IUnknown* result = nullptr;
    // The address of result travels in lparam2 for the sink to fill in. With any status but S_OK,
    // whatever was written there is discarded.
    if (sink->OnMessage(MSG_REQUEST, lparam1, reinterpret_cast<uint64_t>(&result), nullptr) != S_OK)
        return nullptr;
    return result;
}

bool NotifyState(IVeskMessageEvents* sink, uint64_t lparam2) noexcept {
    return sink != nullptr && sink->OnMessage(MSG_STATE, 0, lparam2, nullptr) == S_OK;
}

bool SetHolderObject(IObjectHolder* holder, bool flag, uint64_t a, uint64_t b) noexcept {
    // The flag selects which slot is set, b carries a pointer as an integer, and just the low 32
    // bits of a are passed on.
    return holder != nullptr &&
           holder->Set(flag ? 3 : 2, static_cast<uint32_t>(a), reinterpret_cast<IUnknown*>(b)) == S_OK;
}

}  // namespace vesksdk
