#pragma once

// The protocol plug-ins (proxy, TLS, application service, DNS) found by owner name under the system root's
// program folder.

#include <atomic>
#include <functional>
#include <string>
#include <string_view>

#include "tavrin/interfaces.h"
#include "tavrin/sdk/dll_manager.h"
#include "tavrin/sdk/mutex.h"

namespace telvor {

// program/<owner>/<suffix>.so when that file exists, else program/<suffix>.so; the suffix is the text after
// the owner's last ".". Empty (after a level-4 line) for an owner that is no module name, and when the system
// root is unknown.
std::string LocateProtocolModule(InstancesManager* manager, std::string_view owner);

// Loads protocol libraries, never to be unmapped: objects they made may still be in use as sinks.
HMODULE LoadProtocolModule(const std::string& path) noexcept;

// The modules kept for the network object's lifetime, by path.
class CProtocolModules {
public:
    // Calls the export of owner's module through call. A stored module is called at once; otherwise the
    // module is loaded, called, and kept only when call answers 0. E_NOTIMPL for a missing module or export.
    HRESULT Call(InstancesManager* manager, std::string_view owner, const char* exportName,
                 const std::function<HRESULT(void* entry)>& call) noexcept;

    // Libraries loaded so far, and whether one is stored for path: what tests can see of the table.
    uint32_t Loads() const noexcept { return m_loads.load(); }
    bool Stored(const std::string& path);

private:
    common::CMutex m_lock;  // around look-ups and insertions only
    common::CDllManager m_modules;
    std::atomic<uint32_t> m_loads{0};
};

}  // namespace telvor
