// Loading, starting and unloading frame plug-ins.
#include <climits>
#include <new>

#include "manager/instances_manager.h"
#include "manager/objects_leaker.h"
#include "pal/modules.h"
#include "pool/thread_pool.h"
#include "process/probe_read.h"
#include "tavrin/sdk/log_line.h"
#include "tavrin/sdk/logger_client.h"
#include "tavrin/sdk/plugin_path.h"

namespace mabrin {
namespace {

// The path a module was loaded from; empty when it does not fit.
std::string ModulePath(HMODULE module) {
    char path[PATH_MAX] = {};
    const DWORD length = GetModuleFileNameA(module, path, sizeof(path));
    return std::string(path, length < sizeof(path) ? length : 0);
}

vesksdk::CModuleLogger g_logger("InstancesManager");

constexpr char kPluginFactoryName[] = "CreateTavrinPlugin";

// The module whose code runs object's first virtual function, or null. Read through the kernel: a sink
// may have died without unregistering.
HMODULE ModuleOfObject(const void* object) noexcept {
    const void* first = ProbeVirtualFunction(object, 0);
    return first == nullptr ? nullptr : pal::ModuleOfAddress(first);
}

}  // namespace

HRESULT CInstancesManager::Verify(tagSTRING name) noexcept {
    const char* text = name.text;
    const std::string_view full = text == nullptr ? std::string_view() : std::string_view(text, name.length);
    VESK_LOG(g_logger, 3, "Verify: name=" << full);
    if (full.empty()) return E_INVALIDARG;
    const std::string_view key = ShortName(full);

    std::shared_ptr<Loading> loading;
    bool first = false;
    try {
        std::scoped_lock lock(m_lock);
        if (m_instances.contains(key)) return S_OK;
        if (!vesksdk::IsSafeModuleName(std::string(full))) {
            // Falls through to the refusal below, outside the lock.
        } else if (auto it = m_loading.find(key); it != m_loading.end()) {
            loading = it->second;
        } else {
            loading = std::make_shared<Loading>();
            m_loading.emplace(std::string(key), loading);
            first = true;
        }
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    if (!loading) {
        VESK_LOG(g_logger, 4, "[" << vesksdk::Ptr(this) << "]Verify: not a plug-in name: " << full);
        return S_FALSE;
    }
    if (!first) {
        // Another thread loads this name: one load, one outcome for both.
        std::unique_lock wait(loading->mutex);
        loading->done.wait(wait, [&] { return loading->finished; });
        return loading->result;
    }

    const HRESULT result = LoadPlugin(full, key);
    {
        std::scoped_lock lock(m_lock);
        m_loading.erase(m_loading.find(key));
    }
    {
        std::scoped_lock wait(loading->mutex);
        loading->finished = true;
        loading->result = result;
    }
    loading->done.notify_all();
    return result;
}

HRESULT CInstancesManager::LoadPlugin(std::string_view fullName, std::string_view shortName) noexcept {
    HMODULE module = nullptr;
    try {
        std::string path;
        vesksdk::GetPluginPath(&path, SysrootAnsi() + "/program", std::string(fullName),
                               std::string(shortName));
        if (path.empty()) return S_FALSE;
        module = LoadLibraryA(path.c_str());
    } catch (const std::bad_alloc&) {
        return S_FALSE;
    }
    if (module == nullptr) return S_FALSE;
    const auto factory = reinterpret_cast<PluginFactory>(GetProcAddress(module, kPluginFactoryName));
    if (factory == nullptr) {
        FreeLibrary(module);
        return S_FALSE;
    }
    bool pluginAlive = false;
    if (AddPlugin(shortName, factory, module, &pluginAlive) == 0) return S_OK;
    ReleaseModule(module, shortName, pluginAlive);
    return S_FALSE;
}

HRESULT CInstancesManager::AddPlugin(std::string_view shortName, PluginFactory factory, HMODULE module,
                                     bool* pluginAlive) noexcept {
    ITavrinPlugin* made = nullptr;
    const HRESULT created = factory(&made);
    if (created != 0) return created;
    // A factory that answers 0 without an object has made nothing.
    if (made == nullptr) return E_FAIL;
    CInterfacePtr<ITavrinPlugin> plugin(made, false);
    CInterfacePtr<IVeskMessageEvents> host;
    CInterfacePtr<IKeyvalSetter> settings;
    try {
        std::scoped_lock lock(m_lock);
        // Another thread was quicker (a built-in or SetInstance under the same name).
        if (m_instances.contains(shortName)) return S_FALSE;
        m_instances.emplace(std::string(shortName), CInterfacePtr<IUnknown>(plugin.get()));
        m_pluginNames.emplace(shortName);
        host = m_host;
        settings = m_settings;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }

    const HRESULT started = plugin->Startup(this, host.get(), settings.get());

    CInterfacePtr<IUnknown> erased;
    if (started != 0) DropSinksOf(module);
    try {
        std::scoped_lock lock(m_lock);
        if (started == 0) {
            m_plugins.push_back({std::string(shortName), plugin, module});
            return S_OK;
        }
    } catch (const std::bad_alloc&) {
        // Could not keep the record: treat as a failed start.
        DropSinksOf(module);
    }
    {
        std::scoped_lock lock(m_lock);
        if (auto it = m_instances.find(shortName); it != m_instances.end()) {
            erased = std::move(it->second);
            m_instances.erase(it);
        }
        if (auto it = m_pluginNames.find(shortName); it != m_pluginNames.end()) m_pluginNames.erase(it);
    }
    erased = nullptr;
    const bool alive = plugin.Detach()->Release() != 0;
    if (pluginAlive != nullptr) *pluginAlive = alive;
    return E_FAIL;
}

void CInstancesManager::DropSinksOf(HMODULE module) noexcept {
    if (module == nullptr) return;
    // The lists hold no references: a sink whose code is about to be unmapped must not be called again.
    std::scoped_lock lock(m_lock);
    for (auto it = m_sinks.begin(); it != m_sinks.end();) {
        std::erase_if(it->second, [module](IUnknown* sink) { return ModuleOfObject(sink) == module; });
        it = it->second.empty() ? m_sinks.erase(it) : std::next(it);
    }
}

void CInstancesManager::DropSinksOf(const std::vector<PluginRecord>& records) noexcept {
    for (const auto& record : records) DropSinksOf(record.module);
}

void CInstancesManager::UnloadModules(std::vector<PluginRecord>& records) noexcept {
    for (auto& record : records) {
        if (ITavrinPlugin* plugin = record.plugin.Detach()) record.pluginAlive = plugin->Release() != 0;
    }
    // A pool thread still ending runs the code of the plug-in that made it: then the modules stay mapped.
    const bool unload = records.empty() || WaitLatePoolThreads(kLatePoolThreadsWaitMs);
    for (auto& record : records) {
        if (record.module != nullptr && unload) ReleaseModule(record.module, record.key, record.pluginAlive);
    }
    records.clear();
}

void CInstancesManager::ReleaseModule(HMODULE module, std::string_view name, bool pluginAlive) noexcept {
    std::string live;
    try {
        if (m_leaker) live = static_cast<CObjectsLeaker*>(m_leaker.get())->LiveClassesOf(module);
        if (pluginAlive) live = std::string(name) + " plug-in" + (live.empty() ? "" : ", " + live);
    } catch (const std::bad_alloc&) {
        live = "unknown";  // not known to be unused: kept
    }
    if (live.empty()) {
        FreeLibrary(module);
        return;
    }
    // The objects still unregister from the leaker, and the module's own link to it stays until its next
    // start: the leaker must outlive it.
    if (m_leaker) m_leaker->AddRef();
    VESK_LOG(g_logger, 4,
             "[" << vesksdk::Ptr(this) << "]module " << ModulePath(module)
                 << " stays loaded, live objects: " << live);
}

}  // namespace mabrin
