#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>

#include "tavrin/interfaces.h"
#include "tavrin/sdk/com_object.h"
#include "tavrin/sdk/mutex.h"

namespace mabrin {

// Registry of live objects; Notify hands a report of them, grouped by the module of their code, to an
// IStringSetter.
class CObjectsLeaker final
    : public vesksdk::CComObject<CObjectsLeaker, vesksdk::CMultiThreadModelObject, IVeskMessageObject> {
public:
    HRESULT Register(IUnknown* object, tagSTRING name) noexcept override;
    HRESULT Unregister(IUnknown* object) noexcept override;
    // name, when not empty, keeps the objects of the module with that file name only.
    HRESULT Notify(tagSTRING name, uint32_t message, uint64_t lparam1, uint64_t lparam2,
                   IUnknown* object) noexcept override;

    // The class names of the live objects whose code is in module, each once, with " x<n>" when n > 1.
    std::string LiveClassesOf(HMODULE module);

private:
    std::string BuildReportLocked(const std::string& module) const;

    common::CMutex m_lock;
    // The class name is copied: the caller's text lives for the call only.
    std::map<uintptr_t, std::string> m_objects;
};

}  // namespace mabrin
