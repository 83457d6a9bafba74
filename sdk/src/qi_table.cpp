/*
 * Answers a COM QueryInterface from a table of interface ids, each with a function that turns the
 * object into that interface.
 */
#include <cstring>

#include "tavrin/sdk/com_object.h"

namespace vesksdk {

HRESULT QueryInterfaceFromTable(void* object, std::span<const QIEntry> table, REFIID riid,
                                void** ppv) noexcept {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    if (object == nullptr || table.empty()) return E_NOINTERFACE;
    const QIEntry* found = nullptr;
    // COM identifies an object by its IUnknown pointer, so each such query must use the same
    // entry, the first.
    if (riid == IID_IUnknown) {
        found = &table.front();
    } else {
        for (const QIEntry& entry : table) {
            if (*entry.iid == riid) {
                found = &entry;
                break;
            }
        }
    }
    if (found == nullptr) return E_NOINTERFACE;
    IUnknown* face = found->face(object);
    face->AddRef();
    *ppv = face;
    return S_OK;
}

}  // namespace vesksdk
