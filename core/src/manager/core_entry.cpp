/*
 * Starts and stops the core: it looks up kernel entry points, joins COM, configures log4cplus and
 * creates the one instances manager. The manager is held in a plain pointer for start and stop and
 * in an atomic one for readers on other threads. Start and stop share unguarded state, so the
 * caller must not run them at the same time, and both belong on the same thread because COM
 * initialization is counted per thread.
 */
#include "manager/core_entry.h"

#include <log4cplus/configurator.h>
#include <log4cplus/initializer.h>

#include <atomic>
#include <cstdio>

#include "manager/instances_manager.h"
#include "pal/com.h"
#include "pal/modules.h"
#include "pal/user_files.h"

namespace mabrin {

namespace {

CInstancesManager* g_manager = nullptr;
std::atomic<InstancesManager*> g_published{nullptr};
HRESULT g_comResult = E_FAIL;
KernelEntries g_kernel;

void LookUpKernelEntries() noexcept {
    HMODULE kernel = GetModuleHandleA("kernel32.dll");
    if (kernel == nullptr) kernel = LoadLibraryA("kernel32.dll");
    if (kernel == nullptr) return;
    // An entry that is not exported is stored as null, so users of the table must test it first.
    g_kernel.cancelIoEx = reinterpret_cast<void*>(GetProcAddress(kernel, "CancelIoEx"));
    g_kernel.getQueuedCompletionStatusEx =
        reinterpret_cast<void*>(GetProcAddress(kernel, "GetQueuedCompletionStatusEx"));
    g_kernel.getQueuedCompletionStatus =
        reinterpret_cast<void*>(GetProcAddress(kernel, "GetQueuedCompletionStatus"));
}

}  // namespace

void ConfigureLogging(const char* path) noexcept {
    pal::FileOwner owner{};
    if (!pal::GetFileOwner(path, true, &owner)) {
        // A missing file is log4cplus's business: it reports that itself.
    } else if (owner.writableByOthers || (!owner.ownedByUser && !owner.ownedByRoot)) {
        // The configuration decides where logs are written, so a file that another user could
        // alter is not read.
        fprintf(stderr, "mabrin: %s is writable by others or not owned by this user; ignored\n", path);
        return;
    }
    try {
        log4cplus::PropertyConfigurator::doConfigure(path);
    } catch (...) {
    }
}

HRESULT InitializeCore(IVeskMessageEvents* host, IKeyvalSetter* settings) noexcept {
    // A second start changes nothing and leaves host and settings unused.
    if (g_manager != nullptr) return S_FALSE;
    LookUpKernelEntries();
    g_comResult = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    try {
        log4cplus::initialize();
    } catch (...) {
    }
    ConfigureLogging("prop.txt");

    InstancesManager* made = nullptr;
    if (vesksdk::CreateObject<CInstancesManager>(&made) != 0) {
        // Only S_OK and S_FALSE took a COM reference; after any other result an uninitialize would
        // be unbalanced.
        if (g_comResult == S_OK || g_comResult == S_FALSE) CoUninitialize();
        return E_OUTOFMEMORY;
    }
    g_manager = static_cast<CInstancesManager*>(made);
    // Published before Init, so code that Init runs can already reach the manager through
    // CoreInstancesManager.
    g_published.store(made, std::memory_order_release);
    g_manager->Init(host, settings);
    return S_OK;
}

InstancesManager* CoreInstancesManager() noexcept { return g_published.load(std::memory_order_acquire); }

HRESULT DestoryCore() noexcept {
    if (g_manager == nullptr) return S_FALSE;
    // Shutdown runs while the manager is still published; the pointer is cleared before the
    // release, so later lookups get null and not a released object.
    g_manager->Shutdown();
    g_published.store(nullptr, std::memory_order_release);
    CInstancesManager* manager = g_manager;
    g_manager = nullptr;
    manager->Release();
    if (g_comResult == S_OK || g_comResult == S_FALSE) CoUninitialize();
    // Back to the starting value; with g_manager null again, InitializeCore can run once more.
    g_comResult = E_FAIL;
    return S_OK;
}

const KernelEntries& CoreKernelEntries() noexcept { return g_kernel; }

}  // namespace mabrin
