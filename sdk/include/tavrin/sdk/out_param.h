#pragma once

// Typed out-parameters for calls that take (REFIID, void**): the IID comes from the holder's type through
// iid_of, so a call can no longer pair one interface's IID with another's holder, and no call site casts to
// void**.
//
//   CInterfacePtr<ITavrinThreadFactory> factory;
//   manager->GetInstance(MakeStringPair("threadfactory"), IidOf(factory), PutVoid(factory));
//   GetInstanceInto(manager, "threadfactory", &factory);  // the same

#include <string_view>

#include "tavrin/iid.h"
#include "tavrin/interfaces.h"
#include "tavrin/results.h"
#include "tavrin/sdk/interface_ptr.h"

namespace vesksdk {

// The slot of target for an out-parameter typed void**: `op->GetOwnerThread(PutVoid(thread))`. What target
// held before is released; the callee's reference is target's as soon as the call returns, so the next call
// of the same condition (`a(PutVoid(p)) || p->b()`) already sees it.
template <class T>
void** PutVoid(CInterfacePtr<T>& target) noexcept {
    return reinterpret_cast<void**>(target.put());
}

// The IID that belongs with target's slot.
template <class T>
constexpr REFIID IidOf(const CInterfacePtr<T>&) noexcept {
    return iid_of<T>();
}

// object's answer for T into out; out is null when object is null or does not answer.
template <class T>
HRESULT QueryInto(IUnknown* object, CInterfacePtr<T>* out) noexcept {
    if (out == nullptr) return E_POINTER;
    if (object == nullptr) {
        *out = nullptr;
        return E_POINTER;
    }
    return object->QueryInterface(IidOf(*out), PutVoid(*out));
}

// The named instance as T (manager->GetInstance with T's IID).
template <class T>
HRESULT GetInstanceInto(InstancesManager* manager, std::string_view name, CInterfacePtr<T>* out) noexcept {
    if (out == nullptr) return E_POINTER;
    if (manager == nullptr) {
        *out = nullptr;
        return E_POINTER;
    }
    const tagSTRING text{static_cast<uint32_t>(name.size()), name.empty() ? "" : name.data()};
    return manager->GetInstance(text, IidOf(*out), PutVoid(*out));
}

// Companion object number index of holder as T (IObjectHolder::Get with T's IID).
template <class T>
HRESULT HolderGetInto(IObjectHolder* holder, uint32_t index, uint32_t flags, CInterfacePtr<T>* out) noexcept {
    if (out == nullptr) return E_POINTER;
    if (holder == nullptr) {
        *out = nullptr;
        return E_POINTER;
    }
    return holder->Get(index, flags, IidOf(*out), PutVoid(*out));
}

}  // namespace vesksdk
