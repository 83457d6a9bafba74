#pragma once

#include <utility>

#include "tavrin/iid.h"
#include "tavrin/interfaces.h"
#include "tavrin/results.h"

// Owns one reference to an interface.
template <class T>
class CInterfacePtr {
public:
    CInterfacePtr() noexcept = default;
    CInterfacePtr(T* p, bool bAddRef = true) noexcept : m_p(p) {  // NOLINT: implicit by design
        if (m_p != nullptr && bAddRef) m_p->AddRef();
    }
    CInterfacePtr(const CInterfacePtr& other) noexcept : CInterfacePtr(other.m_p) {}
    CInterfacePtr(CInterfacePtr&& other) noexcept : m_p(std::exchange(other.m_p, nullptr)) {}
    ~CInterfacePtr() {
        if (m_p != nullptr) m_p->Release();
    }

    CInterfacePtr& operator=(T* p) noexcept {
        // New reference first: p may be kept alive only by the old one.
        if (p != nullptr) p->AddRef();
        T* old = std::exchange(m_p, p);
        if (old != nullptr) old->Release();
        return *this;
    }
    CInterfacePtr& operator=(const CInterfacePtr& other) noexcept { return *this = other.m_p; }
    CInterfacePtr& operator=(CInterfacePtr&& other) noexcept {
        if (this != &other) {
            T* old = std::exchange(m_p, std::exchange(other.m_p, nullptr));
            if (old != nullptr) old->Release();
        }
        return *this;
    }

    // Hands the reference to the caller without releasing it.
    T* Detach() noexcept { return std::exchange(m_p, nullptr); }
    // Takes over a reference the caller already owns.
    void Attach(T* p) noexcept {
        T* old = std::exchange(m_p, p);
        if (old != nullptr) old->Release();
    }
    // Releases what is held and gives the slot for an out-parameter.
    T** put() noexcept {
        Attach(nullptr);
        return &m_p;
    }
    // The slot itself for an in/out parameter: the callee may keep, release or replace what it holds.
    T** InOut() noexcept { return &m_p; }
    template <class U>
    HRESULT As(CInterfacePtr<U>* out) const noexcept {
        if (out == nullptr) return E_POINTER;
        if (m_p == nullptr) {
            out->Attach(nullptr);
            return E_POINTER;
        }
        U* p = nullptr;
        const HRESULT hr = m_p->QueryInterface(iid_of<U>(), reinterpret_cast<void**>(&p));
        out->Attach(p);
        return hr;
    }

    T* get() const noexcept { return m_p; }
    T* operator->() const noexcept { return m_p; }
    explicit operator bool() const noexcept { return m_p != nullptr; }

private:
    T* m_p = nullptr;
};

// Holds the answer of QueryInterface for T's IID on whatever object it is given.
template <class T>
class CInterfaceQIPtr {
public:
    CInterfaceQIPtr() noexcept = default;
    explicit CInterfaceQIPtr(IUnknown* object) noexcept { *this = object; }
    CInterfaceQIPtr(const CInterfaceQIPtr& other) noexcept : m_p(other.m_p) {}
    CInterfaceQIPtr& operator=(const CInterfaceQIPtr& other) noexcept {
        m_p = other.m_p;
        return *this;
    }

    CInterfaceQIPtr& operator=(IUnknown* object) noexcept {
        // Query before letting go of the old pointer: the object may live only through it.
        T* p = nullptr;
        if (object != nullptr && object->QueryInterface(iid_of<T>(), reinterpret_cast<void**>(&p)) != 0) {
            p = nullptr;
        }
        m_p.Attach(p);
        return *this;
    }

    T* Detach() noexcept { return m_p.Detach(); }
    T* get() const noexcept { return m_p.get(); }
    T* operator->() const noexcept { return m_p.get(); }
    explicit operator bool() const noexcept { return static_cast<bool>(m_p); }

private:
    CInterfacePtr<T> m_p;
};
