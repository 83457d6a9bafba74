#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "log/vesk_logger_factory.h"
#include "tavrin/interfaces.h"
#include "tavrin/sdk/com_object_chain.h"
#include "tavrin/sdk/interface_ptr.h"
#include "tavrin/sdk/mutex.h"
#include "tavrin/sdk/string_setter.h"

namespace mabrin {

// The exported factory of a frame plug-in.
using PluginFactory = HRESULT (*)(ITavrinPlugin** ppObject) noexcept;

// What a sink of message 7 receives in lparam2 when NewInstance meets an identifier it does not know.
struct NewInstanceRequest {
    const IID* riid;
    IUnknown** objects;
    uint64_t param;
};

// The registry and object factory of the process: named instances, sinks by message number, plug-ins.
// Its lock is never held while foreign code runs (sinks, plug-ins, QueryInterface of stored objects).
class CInstancesManager final
    : public vesksdk::CComObjectChain<CInstancesManager, vesksdk::CMultiThreadModelObject, InstancesManager> {
public:
    CInstancesManager() noexcept;
    ~CInstancesManager() override;

    HRESULT Register(IUnknown* object, tagSTRING name) noexcept override;
    HRESULT Unregister(IUnknown* object) noexcept override;
    HRESULT Notify(tagSTRING name, uint32_t message, uint64_t lparam1, uint64_t lparam2,
                   IUnknown* object) noexcept override;
    HRESULT NewInstance(IUnknown** objects, uint64_t param, REFIID riid, void** ppv) noexcept override;
    HRESULT GetInstance(tagSTRING name, REFIID riid, void** ppv) noexcept override;
    HRESULT SetInstance(tagSTRING name, IUnknown* instance) noexcept override;
    HRESULT Verify(tagSTRING name) noexcept override;

    // Start-up with the host's sink and settings (either may be null), once, right after creation.
    HRESULT Init(IVeskMessageEvents* host, IKeyvalSetter* settings) noexcept;
    // Stops the plug-ins, reports leaks, releases the instances and unloads the libraries.
    void Shutdown() noexcept;
    // Registers and starts the plug-in that factory makes; module (may be null) is unloaded by the caller
    // on failure and by Shutdown otherwise.
    // pluginAlive (may be null) tells after a failed start whether the plug-in object outlived the manager's
    // references.
    HRESULT AddPlugin(std::string_view shortName, PluginFactory factory, HMODULE module,
                      bool* pluginAlive = nullptr) noexcept;
    // Stores object under key, replacing an earlier one (released after the lock is left).
    void Publish(std::string_view key, IUnknown* object) noexcept;

    CVeskLoggerFactory* LoggerFactory() const noexcept { return m_loggerFactory.get(); }
    // The frame-thread factory with a reference of the caller's own; null after shut-down.
    CInterfacePtr<ITavrinThreadFactory> ThreadFactory() noexcept;
    // The "sysroot_ansi" text: the folder whose program/ holds plug-ins and libraries.
    std::string SysrootAnsi();

private:
    struct PluginRecord {
        std::string key;
        CInterfacePtr<ITavrinPlugin> plugin;
        HMODULE module;
        bool pluginAlive = false;  // at unloading: someone else still holds the plug-in object
    };
    // One load of one plug-in name: later verifiers of the same name wait for its outcome.
    struct Loading {
        std::mutex mutex;
        std::condition_variable done;
        bool finished = false;
        HRESULT result = S_FALSE;
    };

    HRESULT MakeOnRequest(std::string_view key, REFIID riid, void** ppv) noexcept;
    HRESULT OfferNewInstance(IUnknown** objects, uint64_t param, REFIID riid, void** ppv) noexcept;
    HRESULT LoadPlugin(std::string_view fullName, std::string_view shortName) noexcept;
    // Before a library goes: its sinks would be called into unmapped code. Call while its objects live.
    void DropSinksOf(HMODULE module) noexcept;
    void DropSinksOf(const std::vector<PluginRecord>& records) noexcept;
    void UnloadModules(std::vector<PluginRecord>& records) noexcept;
    // Unloads module unless an object of it lives: then it stays loaded, said in one level-4 line.
    void ReleaseModule(HMODULE module, std::string_view name, bool pluginAlive) noexcept;

    common::CMutex m_lock;
    std::vector<PluginRecord> m_plugins;
    std::map<std::string, CInterfacePtr<IUnknown>, std::less<>> m_instances;
    std::map<int32_t, std::vector<IUnknown*>> m_sinks;
    // Names of plug-ins being started or started: SetInstance does not erase them.
    std::set<std::string, std::less<>> m_pluginNames;
    std::map<std::string, std::shared_ptr<Loading>, std::less<>> m_loading;

    CInterfacePtr<IVeskMessageEvents> m_host;
    CInterfacePtr<ITavrinThreadFactory> m_threadFactory;
    CInterfacePtr<IMemoryPool> m_memoryPool;
    CInterfacePtr<CVeskLoggerFactory> m_loggerFactory;
    CInterfacePtr<IVeskMessageObject> m_leaker;
    CInterfacePtr<vesksdk::CStringSetter> m_sysroot;
    CInterfacePtr<vesksdk::CStringSetter> m_sysrootAnsi;
    CInterfacePtr<vesksdk::CStringSetter> m_appdata;
    CInterfacePtr<vesksdk::CStringSetter> m_appdataAnsi;
    CInterfacePtr<IKeyvalSetter> m_settings;
};

// The key of a name: the text after its last "." (all of it when there is none).
std::string_view ShortName(std::string_view name) noexcept;
// The message number of a Register name: decimal as atoi reads it, from the record's bytes only.
int32_t ParseMessageNumber(tagSTRING name) noexcept;
// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}".
std::string GuidText(const IID& id);

}  // namespace mabrin
