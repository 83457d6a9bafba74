/*
 * Finds a plug-in library from its owner name, calls one export in it and keeps the library if
 * that call succeeds. Call gets the path from LocateProtocolModule, tries the module stored under
 * it, and otherwise loads, calls and stores. The lock covers only the table, so loading and the
 * export itself run outside it, and two threads may load the same library at once.
 */
#include "protocol_modules.h"

#include "log_text.h"
#include "pal/modules.h"
#include "tavrin/sdk/instance_lookups.h"
#include "tavrin/sdk/log_line.h"
#include "tavrin/sdk/logger_client.h"
#include "tavrin/sdk/plugin_path.h"

namespace telvor {

namespace {

constinit vesksdk::CModuleLogger g_logger("CVeskNetwork");

}  // namespace

std::string LocateProtocolModule(InstancesManager* manager, std::string_view owner) {
    const std::string full(owner);
    // The owner becomes part of a file path below, so anything but a plain module name stops here.
    if (!vesksdk::IsSafeModuleName(full)) {
        VESK_LOG(g_logger, 4, "protocol module not loaded, owner is no module name: " << LogText(owner));
        return {};
    }
    const size_t dot = full.rfind('.');
    // An owner "a.b.c" has the suffix "c"; one without a dot is its own suffix.
    const std::string suffix = dot == std::string::npos ? full : full.substr(dot + 1);
    std::string sysroot;
    vesksdk::GetSysrootOrAppdata(&sysroot, manager, false, 0);
    if (sysroot.empty()) return {};
    std::string path;
    vesksdk::GetPluginPath(&path, sysroot + "/program", full, suffix);
    return path;
}

HMODULE LoadProtocolModule(const std::string& path) noexcept { return pal::LoadLibraryKeep(path.c_str()); }

HRESULT CProtocolModules::Call(InstancesManager* manager, std::string_view owner, const char* exportName,
                               const std::function<HRESULT(void* entry)>& call) noexcept {
    try {
        const std::string path = LocateProtocolModule(manager, owner);
        if (path.empty()) return E_NOTIMPL;
        HMODULE stored = nullptr;
        {
            common::CMutexGuard guard(m_lock);
            stored = m_modules.Find(path);
        }
        // Stored modules stay until the table goes: calling one outside the lock is safe.
        if (stored != nullptr) {
            if (const FARPROC entry = GetProcAddress(stored, exportName); entry != nullptr) {
                return call(reinterpret_cast<void*>(entry));
            }
        }
        m_loads.fetch_add(1);
        HMODULE module = LoadProtocolModule(path);
        if (module == nullptr) return E_NOTIMPL;
        const FARPROC entry = GetProcAddress(module, exportName);
        if (entry == nullptr) {
            FreeLibrary(module);
            return E_NOTIMPL;
        }
        const HRESULT hr = call(reinterpret_cast<void*>(entry));
        // Any answer but S_OK, S_FALSE included, gives this load's reference back and leaves the
        // table alone, so the next call loads afresh.
        if (hr != S_OK) {
            FreeLibrary(module);
            return hr;
        }
        bool added = false;
        {
            common::CMutexGuard guard(m_lock);
            added = m_modules.Add(path, module);
        }
        // Another thread stored the same library first: its handle is kept, this reference dropped.
        if (!added) FreeLibrary(module);
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

bool CProtocolModules::Stored(const std::string& path) {
    common::CMutexGuard guard(m_lock);
    return m_modules.Find(path) != nullptr;
}

}  // namespace telvor
