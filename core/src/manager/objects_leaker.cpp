/*
 * Maps the address of each registered object to a copy of its class name and turns that map into
 * text on demand. The addresses are plain numbers with no reference behind them, so registering
 * does not keep an object alive and an entry can outlast its object. Both readers, Notify and
 * LiveClassesOf, therefore find an object's module by probing its first virtual function and
 * looking up the address found. m_lock guards the map in every method.
 */
#include "manager/objects_leaker.h"

#include <mutex>
#include <new>
#include <sstream>
#include <utility>
#include <vector>

#include "manager/module_name.h"
#include "pal/modules.h"
#include "process/probe_read.h"
#include "tavrin/sdk/interface_ptr.h"

namespace mabrin {

HRESULT CObjectsLeaker::Register(IUnknown* object, tagSTRING name) noexcept {
    if (object == nullptr || name.text == nullptr) return E_INVALIDARG;
    try {
        std::string copy(name.text, name.length);
        std::lock_guard guard(m_lock);
        // An address can be reused after its object died without Unregister, so a second
        // registration replaces the old name.
        m_objects.insert_or_assign(reinterpret_cast<uintptr_t>(object), std::move(copy));
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

HRESULT CObjectsLeaker::Unregister(IUnknown* object) noexcept {
    if (object == nullptr) return E_INVALIDARG;
    std::lock_guard guard(m_lock);
    // Erasing an address that was never registered changes nothing and still answers S_OK.
    m_objects.erase(reinterpret_cast<uintptr_t>(object));
    return S_OK;
}

HRESULT CObjectsLeaker::Notify(tagSTRING name, uint32_t, uint64_t, uint64_t, IUnknown* object) noexcept {
    if (object == nullptr) return E_INVALIDARG;
    std::string report;
    try {
        const std::string module = name.text != nullptr ? std::string(name.text, name.length) : std::string();
        std::lock_guard guard(m_lock);
        // An empty registry ends here with the setter untouched, whereas a module filter that
        // matches nothing still sets an empty text.
        if (m_objects.empty()) return S_FALSE;
        report = BuildReportLocked(module);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    // The setter is called without the lock: it may be an object that registers itself.
    CInterfaceQIPtr<IStringSetter> setter(object);
    if (!setter) return E_NOINTERFACE;
    return setter->Set({static_cast<uint32_t>(report.size()), report.c_str()});
}

std::string CObjectsLeaker::LiveClassesOf(HMODULE module) {
    std::map<std::string, size_t> counts;
    {
        std::lock_guard guard(m_lock);
        for (const auto& [address, className] : m_objects) {
            const void* first = ProbeVirtualFunction(reinterpret_cast<const void*>(address), 0);
            if (first != nullptr && pal::ModuleOfAddress(first) == module) ++counts[className];
        }
    }
    std::string text;
    // The map sorts by name, so one unnamed object and two of class A give "(unnamed), A x2".
    for (const auto& [className, count] : counts) {
        if (!text.empty()) text += ", ";
        text += className.empty() ? std::string("(unnamed)") : className;
        if (count > 1) text += " x" + std::to_string(count);
    }
    return text;
}

// The caller holds m_lock throughout: byModule keeps pointers to the names inside m_objects, which
// an erase or a replaced name would invalidate.
std::string CObjectsLeaker::BuildReportLocked(const std::string& module) const {
    // Module name -> its objects in address order.
    std::map<std::string, std::vector<std::pair<uintptr_t, const std::string*>>> byModule;
    for (const auto& [address, className] : m_objects) {
        // The object may have died without Unregister: its table is read through the kernel, never touched.
        std::string owner =
            ModuleNameOfAddress(ProbeVirtualFunction(reinterpret_cast<const void*>(address), 0));
        if (!module.empty() && owner != module) continue;
        byModule[std::move(owner)].emplace_back(address, &className);
    }
    std::ostringstream report;
    for (const auto& [owner, objects] : byModule) {
        report << "in " << owner << ": ";
        for (const auto& [address, className] : objects) {
            report << '\n';
            if (!className->empty()) report << *className << '.';
            report << reinterpret_cast<const void*>(address);
        }
    }
    return report.str();
}

}  // namespace mabrin
