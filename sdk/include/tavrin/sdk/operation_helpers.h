#pragma once

// Completing, posting and recycling I/O operations the way every plug-in needs.

#include <cstdint>

#include "tavrin/interfaces.h"

namespace vesksdk {

// Hands op back to its frame's cache (ITavrin::Add); 1 when op is null or has no frame.
HRESULT RecycleVeskIoOperation(IVeskIoOperation* op, uint32_t flags) noexcept;
// Queues op's completion to its owner thread; 1223 for null, E_ACCESSDENIED when op is closed.
HRESULT PostVeskIoOperationToOwner(IVeskIoOperation* op) noexcept;
// The same, delivered synchronously.
HRESULT SendVeskIoOperationToOwner(IVeskIoOperation* op) noexcept;
// Sets the object (when given) or the error code, then posts op to its owner; 1223 for null.
HRESULT CompleteVeskIoOperation(IVeskIoOperation* op, uint32_t errcode, IUnknown* object) noexcept;
// Unlinks the operation linked to op and completes it; 1223 when op is null or has none.
HRESULT CompleteLinkedVeskIoOperation(IVeskIoOperation* op, uint32_t errcode, IUnknown* object) noexcept;
bool GetLinkedVeskIoOperation(IObjectHolder* op, bool bUnlink, REFIID riid, void** ppv) noexcept;
bool IsSslSocket(IUnknown* object) noexcept;
// Asks sink with message 7 for an object; null unless the sink answers 0.
IUnknown* RequestObject(IVeskMessageEvents* sink, uint64_t lparam1) noexcept;
bool NotifyState(IVeskMessageEvents* sink, uint64_t lparam2) noexcept;
bool SetHolderObject(IObjectHolder* holder, bool flag, uint64_t a, uint64_t b) noexcept;

}  // namespace vesksdk
