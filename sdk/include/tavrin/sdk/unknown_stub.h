#pragma once

#include "pal/modules.h"
#include "tavrin/iid.h"
#include "tavrin/interfaces.h"
#include "tavrin/results.h"

namespace vesksdk {

// Stands in for an object another module made; the inner object's count is the count of both.
// T's own operations stay pure here: a derived class forwards them to object().
template <class T>
class CUnknown_stub : public T {
public:
    // Takes over one reference to object.
    explicit CUnknown_stub(T* object) noexcept : m_object(object) {}
    CUnknown_stub(const CUnknown_stub&) = delete;
    CUnknown_stub& operator=(const CUnknown_stub&) = delete;
    virtual ~CUnknown_stub() = default;

    HRESULT QueryInterface(REFIID riid, void** ppv) noexcept override {
        if (ppv == nullptr) return E_POINTER;
        if (riid == iid_of<T>()) {
            m_object->AddRef();
            *ppv = static_cast<T*>(this);
            return S_OK;
        }
        return m_object->QueryInterface(riid, ppv);
    }
    uint32_t AddRef() noexcept override { return m_object->AddRef(); }
    uint32_t Release() noexcept override {
        const uint32_t count = m_object->Release();
        if (count == 0) delete this;
        return count;
    }

protected:
    T* object() const noexcept { return m_object; }

private:
    T* m_object;
};

// A stub for an object made by a module the holder loaded: it owns one load of that module and frees it in
// its destructor, which runs only after the inner object is gone, so the module's code is never unloaded
// under it.
template <class T>
class CUnknown_file : public CUnknown_stub<T> {
public:
    // Takes over one reference to object and one load of module (from LoadLibraryA).
    CUnknown_file(T* object, HMODULE module) noexcept : CUnknown_stub<T>(object), m_module(module) {}
    ~CUnknown_file() override {
        if (m_module != nullptr) FreeLibrary(m_module);
    }

    HMODULE module() const noexcept { return m_module; }

private:
    HMODULE m_module;
};

}  // namespace vesksdk
