// Start-up and shut-down of the instances manager.
#include <new>
#include <sstream>

#include "engine/thread_factory.h"
#include "manager/core_paths.h"
#include "manager/instances_manager.h"
#include "manager/multi_language.h"
#include "manager/objects_leaker.h"
#include "memory/memory_pool.h"
#include "memory/memory_pool4stub.h"
#include "pool/thread_pool.h"
#include "tavrin/sdk/keyval_setter.h"
#include "tavrin/sdk/log_line.h"
#include "tavrin/sdk/logger_client.h"
#include "tavrin/sdk/setting.h"
#include "tavrin/sdk/string_pair.h"

namespace mabrin {

namespace {

vesksdk::CModuleLogger g_logger("InstancesManager");

// Built-in plug-ins, started at the end of start-up; none in this system.
struct BuiltinPlugin {
    const char* name;
    PluginFactory factory;
};
constexpr BuiltinPlugin kBuiltinPlugins[] = {{nullptr, nullptr}};

template <class T, class I, class... Args>
CInterfacePtr<T> MakeObject(Args&&... args) noexcept {
    I* face = nullptr;
    if (vesksdk::CreateObject<T>(&face, std::forward<Args>(args)...) != 0) return {};
    return CInterfacePtr<T>(static_cast<T*>(face), false);
}

// The "sysargv" holder; it owns the folder its Export saves into.
class CCoreSettings final : public vesksdk::CSetting {
public:
    CCoreSettings() noexcept : vesksdk::CSetting(&m_folder, 1) {}
    void SetFolder(const std::string& folder) { m_folder = folder; }

private:
    std::string m_folder;
};

// Value 0 of key, then every value of key removed: the caller's folder keys never reach "sysargv".
bool TakeSetting(IKeyvalSetter* settings, std::string_view key, std::string* out) {
    if (settings == nullptr) return false;
    const bool found = vesksdk::GetKeyvalString(settings, key, out) == 0;
    const tagSTRING name = vesksdk::MakeStringPair(key);
    while (settings->Remove(name, 0) == 0) {
    }
    return found;
}

}  // namespace

std::string CInstancesManager::SysrootAnsi() {
    std::scoped_lock lock(m_lock);
    return m_sysrootAnsi ? m_sysrootAnsi->Text() : std::string();
}

CInterfacePtr<ITavrinThreadFactory> CInstancesManager::ThreadFactory() noexcept {
    std::scoped_lock lock(m_lock);
    return m_threadFactory;
}

HRESULT CInstancesManager::Init(IVeskMessageEvents* host, IKeyvalSetter* settings) noexcept {
    try {
        // Settings: the host's set, or config.ini beside the executable, behind the settings lock.
        auto* setting = new (std::nothrow) CCoreSettings();
        if (setting == nullptr) return E_OUTOFMEMORY;
        CInterfacePtr<vesksdk::CSetting> carried(setting, false);
        carried->SetInner(settings);
        if (settings == nullptr) carried->Load(ExecutableFolder() + "/config.ini");

        std::string sysroot;
        if (!TakeSetting(carried.get(), ";sysroot", &sysroot)) sysroot = CoreModuleFolder();
        std::string appdata;
        bool appdataRefused = false;
        if (!TakeSetting(carried.get(), ";appdata", &appdata))
            appdataRefused = !DefaultAppdataFolder(&appdata);
        // Export of "sysargv" to a plain file name saves into the data folder.
        setting->SetFolder(appdata);
        auto leaker = MakeObject<CObjectsLeaker, IVeskMessageObject>();
        auto threadFactory = MakeObject<CTavrinThreadFactory, ITavrinThreadFactory>(this);
        {
            // A plug-in started below may call back from its own threads before start-up ends.
            std::scoped_lock lock(m_lock);
            m_host = host;
            m_settings = static_cast<IKeyvalSetter*>(carried.get());
            // The ANSI code page is UTF-8 here: each _ansi text equals its twin.
            m_sysroot = MakeObject<vesksdk::CStringSetter, IStringSetter>(0, sysroot.c_str());
            m_sysrootAnsi = MakeObject<vesksdk::CStringSetter, IStringSetter>(0, sysroot.c_str());
            m_appdata = MakeObject<vesksdk::CStringSetter, IStringSetter>(0, appdata.c_str());
            m_appdataAnsi = MakeObject<vesksdk::CStringSetter, IStringSetter>(0, appdata.c_str());
            m_leaker = static_cast<IVeskMessageObject*>(leaker.get());
            m_threadFactory = static_cast<ITavrinThreadFactory*>(threadFactory.get());
        }
        Publish("loggerfactory", static_cast<IVeskLoggerFactory*>(m_loggerFactory.get()));
        Publish("objectsleaker", m_leaker.get());
        // From here on the core may log.
        vesksdk::SetInstancesManager(this);
        // The banner's always-written lines would be lost any earlier.
        if (threadFactory) threadFactory->Startup();
        Publish("threadfactory", static_cast<ITavrinThreadFactory*>(threadFactory.get()));
        Publish("sysargv", m_settings.get());
        Publish("sysroot", static_cast<IStringSetter*>(m_sysroot.get()));
        Publish("appdata", static_cast<IStringSetter*>(m_appdata.get()));
        Publish("sysroot_ansi", static_cast<IStringSetter*>(m_sysrootAnsi.get()));
        Publish("appdata_ansi", static_cast<IStringSetter*>(m_appdataAnsi.get()));
        if (appdataRefused) {
            VESK_LOG(g_logger, 5,
                     "[" << vesksdk::Ptr(this) << "]no private per-user data folder; \"appdata\" is empty"
                         << ", lErrorCode: " << E_ACCESSDENIED);
        }

        // Over the external pool library when the core's stub bound it, else the in-process pool.
        CInterfacePtr<IMemoryPool> pool;
        if (vesksdk::PulvoStub().IsLoaded()) {
            pool = static_cast<IMemoryPool*>(MakeObject<CMemoryPool4stub, IMemoryPool>().get());
        } else {
            pool = static_cast<IMemoryPool*>(MakeObject<CMemoryPool, IMemoryPool>().get());
        }
        {
            std::scoped_lock lock(m_lock);
            m_memoryPool = pool;
        }
        Publish("uniquemempool", pool.get());

        Verify(vesksdk::MakeStringPair("com.app.wrackle"));

        // The platform's detector does not exist here: the core's own one is always published.
        auto multiLanguage = MakeObject<CMultiLanguage, IMultiLanguage2>();
        if (multiLanguage) Publish("multilanguage", static_cast<IMultiLanguage2*>(multiLanguage.get()));

        for (const BuiltinPlugin* entry = kBuiltinPlugins; entry->name != nullptr; ++entry) {
            AddPlugin(entry->name, entry->factory, nullptr);
        }
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

void CInstancesManager::Shutdown() noexcept {
    std::vector<PluginRecord> plugins;
    {
        std::scoped_lock lock(m_lock);
        plugins.swap(m_plugins);
    }
    for (const auto& record : plugins) record.plugin->Shutdown();

    std::map<std::string, CInterfacePtr<IUnknown>, std::less<>> instances;
    {
        std::scoped_lock lock(m_lock);
        // Every sink goes, the host's too: nothing is offered to them after shut-down.
        m_sinks.clear();
        instances.swap(m_instances);
        m_pluginNames.clear();
    }
    if (m_loggerFactory) m_loggerFactory->SetTransmit(nullptr);

    // A pool thread given up at its pool's stop may still hold objects: the report waits for it first.
    if (m_leaker) WaitLatePoolThreads(kLatePoolThreadsWaitMs);
    if (m_leaker) {
        IStringSetter* report = nullptr;
        if (vesksdk::CreateObject<vesksdk::CStringSetter>(&report) == 0) {
            CInterfacePtr<IStringSetter> holder(report, false);
            if (m_leaker->Notify(vesksdk::MakeStringPair(""), 0, 0, 0, report) == 0 &&
                g_logger.IsEnabled(5)) {
                // One line per report line, so the report cannot garble the log.
                VESK_LOG(g_logger, 5, "[" << vesksdk::Ptr(this) << "]Objects leak: ");
                try {
                    std::istringstream lines(static_cast<vesksdk::CStringSetter*>(report)->Text());
                    for (std::string line; std::getline(lines, line);) VESK_LOG(g_logger, 5, line);
                } catch (...) {
                }
            }
        }
    }

    DropSinksOf(plugins);
    instances.clear();
    UnloadModules(plugins);

    CInterfacePtr<ITavrinThreadFactory> threadFactory;
    CInterfacePtr<IMemoryPool> memoryPool;
    {
        std::scoped_lock lock(m_lock);
        threadFactory = std::move(m_threadFactory);
        memoryPool = std::move(m_memoryPool);
    }
    // Frame threads a host keeps may outlive this manager; their factory must not read its settings then.
    if (threadFactory) static_cast<CTavrinThreadFactory*>(threadFactory.get())->ForgetManager();
    threadFactory = nullptr;
    memoryPool = nullptr;
    // The core's own lines must not reach this manager once the host lets go of it.
    vesksdk::SetInstancesManager(nullptr);
}

CInstancesManager::~CInstancesManager() {
    // Whatever was added after shut-down: instances first, then the code they run in.
    DropSinksOf(m_plugins);
    m_instances.clear();
    UnloadModules(m_plugins);
}

}  // namespace mabrin
