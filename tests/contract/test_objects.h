#pragma once

#include <atomic>

#include "tavrin/sdk/com_object.h"

namespace testobj {

// Counts destructor runs so tests can see an object die exactly once.
inline std::atomic<int> g_destroyed{0};

// Two faces over one count: a string setter first, an event sink second.
class CTwoFaces final : public vesksdk::CComObject<CTwoFaces, vesksdk::CMultiThreadModelObject, IStringSetter,
                                                   IVeskMessageEvents> {
public:
    ~CTwoFaces() override { g_destroyed.fetch_add(1); }

    HRESULT Get(tagSTRING* value) noexcept override {
        if (value == nullptr) return E_POINTER;
        *value = {0, ""};
        return 1;
    }
    HRESULT Set(tagSTRING) noexcept override { return S_OK; }
    HRESULT OnMessage(uint32_t, uint64_t, uint64_t, IUnknown**) noexcept override { return E_NOTIMPL; }
};

}  // namespace testobj
