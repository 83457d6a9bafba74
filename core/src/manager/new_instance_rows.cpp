// What NewInstance makes, one row per interface, and the names GetInstance makes on every request.
#include <cerrno>
#include <cstring>
#include <optional>

#include "manager/instances_manager.h"
#include "manager/library_objects.h"
#include "memory/memory_buffer.h"
#include "memory/memory_pool.h"
#include "memory/shared_memory_buffer.h"
#include "operation/file_transmit.h"
#include "operation/sync_rw_invoke.h"
#include "pool/thread_pool_instances.h"
#include "process/os_process.h"
#include "process/os_time.h"
#include "speed/speed_controller.h"
#include "speed/twins_speed_controller.h"
#include "tavrin/device_interfaces.h"
#include "tavrin/sdk/log_line.h"
#include "tavrin/sdk/out_param.h"
#include "tavrin/sdk/string_pair.h"
#include "tavrin/wire_values.h"

namespace mabrin {

namespace {

vesksdk::CModuleLogger g_logger("InstancesManager");

// One NewInstance request as a row sees it.
struct NewInstanceCall {
    IUnknown** objects;
    uint64_t param;
    const IID& riid;
    void** ppv;

    // objects[i], null when there is no array.
    IUnknown* Object(size_t i) const noexcept { return objects == nullptr ? nullptr : objects[i]; }
};

// A row's answer; nothing means "not ours after all": the request goes on as an unrecognised one.
using RowResult = std::optional<HRESULT>;
using RowFunction = RowResult (*)(CInstancesManager& manager, const NewInstanceCall& call) noexcept;

// Asks a given object for I; E_INVALIDARG when it does not answer, null stays null.
template <class I>
HRESULT Optional(IUnknown* object, CInterfacePtr<I>* out) noexcept {
    if (object == nullptr) return S_OK;
    if (vesksdk::QueryInto(object, out) != S_OK || !*out) return E_INVALIDARG;
    return S_OK;
}

// Hands the caller riid of a new object and drops the maker's reference.
template <class T, class I, class... Args>
HRESULT MakeAndQuery(const IID& riid, void** ppv, Args&&... args) noexcept {
    CInterfacePtr<I> made;
    if (const HRESULT hr = vesksdk::CreateObject<T>(made.put(), std::forward<Args>(args)...); hr != S_OK)
        return hr;
    return made->QueryInterface(riid, ppv);
}

// The text of a string setter given as objects[i]; false when there is none.
bool TextOf(IUnknown* object, std::string* text) noexcept {
    CInterfaceQIPtr<IStringSetter> setter(object);
    tagSTRING value{0, nullptr};
    if (!setter || setter->Get(&value) != S_OK) return false;
    try {
        text->assign(vesksdk::ViewOf(value));
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

RowResult NewLogger(CInstancesManager& manager, const NewInstanceCall& call) noexcept {
    if (call.param == 0) return E_INVALIDARG;
    CVeskLoggerFactory* factory = manager.LoggerFactory();
    if (factory == nullptr) return E_OUTOFMEMORY;
    tagSTRING names[2];
    std::memcpy(names, reinterpret_cast<const void*>(static_cast<uintptr_t>(call.param)), sizeof(names));
    return factory->CreateLogger(names[0], names[1], reinterpret_cast<IVeskLogger**>(call.ppv));
}

RowResult NewSpeedController(CInstancesManager&, const NewInstanceCall& call) noexcept {
    CInterfacePtr<ISpeedController> first;
    if (Optional(call.Object(0), &first) != S_OK) return E_INVALIDARG;
    if (call.param == 0)
        return MakeAndQuery<CSpeedController, ISpeedController>(call.riid, call.ppv, first.get());
    CInterfacePtr<ISpeedController> second;
    if (Optional(call.Object(1), &second) != S_OK) return E_INVALIDARG;
    return MakeAndQuery<CTwinsSpeedController, ISpeedController>(call.riid, call.ppv, first.get(),
                                                                 second.get());
}

RowResult NewBuffer(CInstancesManager&, const NewInstanceCall& call) noexcept {
    // The buffer itself is handed out, whatever riid asked.
    auto** out = reinterpret_cast<IBuffer**>(call.ppv);
    if (static_cast<uint32_t>(call.param) == 1) return NewSharedMemoryBuffer(out);
    CInterfacePtr<IMemoryPool> pool;
    if (Optional(call.Object(0), &pool) != S_OK) return E_INVALIDARG;
    return NewMemoryBuffer(pool.get(), out);
}

RowResult NewMemoryPool(CInstancesManager&, const NewInstanceCall& call) noexcept {
    CInterfacePtr<IVeskMessageEvents> inner;
    if (Optional(call.Object(0), &inner) != S_OK) return E_INVALIDARG;
    return MakeAndQuery<CMemoryPool, IMemoryPool>(call.riid, call.ppv, inner.get(), call.param);
}

RowResult NewThread(CInstancesManager& manager, const NewInstanceCall& call) noexcept {
    CInterfacePtr<IVeskMessageEvents> events;
    if (Optional(call.Object(0), &events) != S_OK) return E_INVALIDARG;
    CInterfacePtr<ITavrinThreadFactory> factory = manager.ThreadFactory();
    if (!factory) return E_NOTIMPL;
    CInterfacePtr<ITavrinThread> thread;
    const HRESULT hr = factory->CreateTavrinThread(nullptr, nullptr, static_cast<uint32_t>(call.param),
                                                   events.get(), thread.put());
    if (hr != S_OK) return hr;
    if (!thread) return E_FAIL;
    return thread->QueryInterface(call.riid, call.ppv);
}

RowResult NewSyncRwInvoke(CInstancesManager& manager, const NewInstanceCall& call) noexcept {
    return NewSyncRwInvokeInstance(call.objects, manager.ThreadFactory().get(), call.riid, call.ppv);
}

RowResult NewThreadPool(CInstancesManager& manager, const NewInstanceCall& call) noexcept {
    if (!IsThreadPoolKind(call.param)) return std::nullopt;
    return NewThreadPoolInstance(&manager, call.param, call.riid, call.ppv);
}

// The "CreateCommand" or "CreateDataTransmit" object of the library named name, in a wrapper W that keeps
// the library loaded while the object lives.
template <class W, class I>
RowResult NewLibraryObject(CInstancesManager& manager, const NewInstanceCall& call, const std::string& name,
                           const char* exportName) noexcept {
    LibraryObjectFactory factory = nullptr;
    HMODULE module = nullptr;
    try {
        module = LoadLibraryExport(manager.SysrootAnsi() + "/program", name, exportName, &factory);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    if (module == nullptr) {
        VESK_LOG(g_logger, 4,
                 "[" << vesksdk::Ptr(&manager) << "]" << exportName << ": no library for " << name);
        return std::nullopt;
    }
    // A nonzero answer means no object; so does 0 without one.
    void* made = nullptr;
    if (factory(&manager, call.Object(1), call.param, &made) != S_OK || made == nullptr) {
        FreeLibrary(module);
        return std::nullopt;
    }
    auto* wrapper = new (std::nothrow) W(static_cast<I*>(made), module);
    if (wrapper == nullptr) {
        // Without a wrapper the library must stay: the object's code would be unloaded under it.
        static_cast<I*>(made)->Release();
        return E_OUTOFMEMORY;
    }
    // The wrapper answers its own interface; anything else is asked of the object itself.
    const HRESULT hr = static_cast<I*>(wrapper)->QueryInterface(call.riid, call.ppv);
    static_cast<I*>(wrapper)->Release();
    return hr;
}

RowResult NewCommand(CInstancesManager& manager, const NewInstanceCall& call) noexcept {
    std::string name;
    if (!TextOf(call.Object(0), &name)) return E_INVALIDARG;
    if (name == "cmd") return NewCommandInstance(call.objects, call.riid, call.ppv);
    return NewLibraryObject<CCommand_file, IOsCommand>(manager, call, name, "CreateCommand");
}

RowResult NewDataTransmit(CInstancesManager& manager, const NewInstanceCall& call) noexcept {
    std::string kind;
    if (!TextOf(call.Object(0), &kind)) return E_INVALIDARG;
    if (kind != "file")
        return NewLibraryObject<CDataTransmit_module, IDataTransmit>(manager, call, kind,
                                                                     "CreateDataTransmit");
    // UTF-8 is the ANSI code page here: the path goes to the kernel as it is.
    std::string path;
    if (!TextOf(call.Object(1), &path)) return E_INVALIDARG;
    CInterfacePtr<IDataTransmit> transmit;
    if (const int error = OpenFileTransmit(path, call.param, transmit.put()); error != 0) {
        char text[128];
        VESK_LOG(g_logger, 5,
                 "[" << vesksdk::Ptr(&manager) << "]"
                     << "open " << path << ", error: " << strerror_r(error, text, sizeof text));
        return static_cast<HRESULT>(error);
    }
    return transmit->QueryInterface(call.riid, call.ppv);
}

struct Row {
    const IID* riid;
    RowFunction make;
};

constexpr Row kRows[] = {
    {&IID_IVeskLogger, &NewLogger},     {&IID_ISpeedController, &NewSpeedController},
    {&IID_IBuffer, &NewBuffer},         {&IID_IMemoryPool, &NewMemoryPool},
    {&IID_IThread, &NewThread},         {&IID_ITavrinThread, &NewThread},
    {&IID_IThreadPool, &NewThreadPool}, {&IID_IDataRwInvoke, &NewSyncRwInvoke},
    {&IID_IOsCommand, &NewCommand},     {&IID_IDataTransmit, &NewDataTransmit},
};

// The names GetInstance makes anew on every request; the caller holds the only reference.
using MadeOnRequestFunction = HRESULT (*)(CInstancesManager& manager, REFIID riid, void** ppv) noexcept;

HRESULT MakeFrameThread(CInstancesManager& manager, REFIID riid, void** ppv) noexcept {
    CInterfacePtr<ITavrinThreadFactory> factory = manager.ThreadFactory();
    if (!factory) return E_NOTIMPL;
    CInterfacePtr<ITavrinThread> thread;
    const HRESULT hr =
        factory->CreateTavrinThread(nullptr, nullptr, ENGINE_FROM_SETTING, nullptr, thread.put());
    if (hr != S_OK) return hr;
    if (!thread) return E_FAIL;
    return thread->QueryInterface(riid, ppv);
}

HRESULT MakeClock(CInstancesManager&, REFIID riid, void** ppv) noexcept {
    return MakeAndQuery<COsTime, IOsTime>(riid, ppv);
}

struct MadeOnRequest {
    std::string_view name;
    MadeOnRequestFunction make;
};

constexpr MadeOnRequest kMadeOnRequest[] = {
    {"uniquetavrinthread", &MakeFrameThread},
    {"systime", &MakeClock},
};

}  // namespace

HRESULT CInstancesManager::NewInstance(IUnknown** objects, uint64_t param, REFIID riid, void** ppv) noexcept {
    if (ppv == nullptr) return E_INVALIDARG;
    *ppv = nullptr;
    const NewInstanceCall call{objects, param, riid, ppv};
    for (const Row& row : kRows) {
        if (*row.riid != riid) continue;
        if (const RowResult result = row.make(*this, call)) return *result;
        break;
    }
    return OfferNewInstance(objects, param, riid, ppv);
}

HRESULT CInstancesManager::MakeOnRequest(std::string_view key, REFIID riid, void** ppv) noexcept {
    for (const MadeOnRequest& entry : kMadeOnRequest) {
        if (entry.name == key) return entry.make(*this, riid, ppv);
    }
    if (IsPoolName(key)) return MakePoolOnRequest(this, key, riid, ppv);
    return E_NOTIMPL;
}

}  // namespace mabrin
