#include "tavrin/sdk/logger_client.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>

#include "tavrin/sdk/interface_ptr.h"
#include "tavrin/sdk/module_loggers.h"

namespace vesksdk {

// A logger made under one manager. Slots are never freed while the module runs: a record that moved on
// to a newer manager may still be read by another thread through the old slot.
struct LoggerSlot {
    std::atomic<IVeskLogger*> logger;
    uint64_t generation;
    LoggerSlot* next;
};

namespace {

constinit std::atomic<InstancesManager*> g_manager{nullptr};
constinit std::atomic<IVeskMessageObject*> g_leaker{nullptr};
// Moves whenever the manager changes, so records notice a restarted core even at the same address.
constinit std::atomic<uint64_t> g_generation{0};
constinit std::atomic<LoggerSlot*> g_slots{nullptr};
constinit std::atomic<bool> g_unloaded{false};
constinit std::atomic<bool> g_trackObjects{false};

tagSTRING Text(const char* text) noexcept {
    if (text == nullptr) return {0, ""};
    return {static_cast<uint32_t>(std::strlen(text)), text};
}

tagSTRING Text(const std::string& text) noexcept {
    if (text.empty()) return {0, ""};
    return {static_cast<uint32_t>(text.size()), text.data()};
}

// Releases every logger the module ever kept when the module unloads (or the process exits).
struct SlotsReaper {
    constexpr SlotsReaper() noexcept = default;
    ~SlotsReaper() {
        g_unloaded.store(true, std::memory_order_release);
        LoggerSlot* slot = g_slots.exchange(nullptr, std::memory_order_acq_rel);
        while (slot != nullptr) {
            LoggerSlot* next = slot->next;
            if (IVeskLogger* logger = slot->logger.exchange(nullptr, std::memory_order_acq_rel))
                logger->Release();
            delete slot;
            slot = next;
        }
    }
};
constinit SlotsReaper g_reaper;

void Keep(LoggerSlot* slot) noexcept {
    LoggerSlot* head = g_slots.load(std::memory_order_relaxed);
    do {
        slot->next = head;
    } while (
        !g_slots.compare_exchange_weak(head, slot, std::memory_order_release, std::memory_order_relaxed));
}

}  // namespace

void DropModuleLoggers() noexcept {
    // A new generation: every record makes a new logger on its next use under a manager.
    g_generation.fetch_add(1, std::memory_order_acq_rel);
    for (LoggerSlot* slot = g_slots.load(std::memory_order_acquire); slot != nullptr; slot = slot->next) {
        if (IVeskLogger* logger = slot->logger.exchange(nullptr, std::memory_order_acq_rel))
            logger->Release();
    }
}

HRESULT SetInstancesManager(InstancesManager* manager) noexcept {
    InstancesManager* old = g_manager.exchange(manager, std::memory_order_acq_rel);
    if (manager != old) g_generation.fetch_add(1, std::memory_order_acq_rel);
    // The leaker is handed out without a reference, so it is never released here.
    g_leaker.store(nullptr, std::memory_order_release);
    if (manager == nullptr) return S_OK;
    IVeskMessageObject* leaker = nullptr;
    static constexpr char kLeaker[] = "com.app.objectsleaker";
    const HRESULT hr = manager->GetInstance({sizeof(kLeaker) - 1, kLeaker}, IID_IVeskMessageObject,
                                            reinterpret_cast<void**>(&leaker));
    if (hr == S_OK) g_leaker.store(leaker, std::memory_order_release);
    return hr;
}

InstancesManager* GetModuleInstancesManager() noexcept { return g_manager.load(std::memory_order_acquire); }

IVeskMessageObject* GetObjectsLeaker() noexcept { return g_leaker.load(std::memory_order_acquire); }

void SetLogsTransmit(IUnknown* transmit) noexcept {
    InstancesManager* manager = GetModuleInstancesManager();
    if (manager == nullptr) return;
    CInterfacePtr<IVeskLoggerFactory> factory;
    static constexpr char kFactory[] = "com.app.loggerfactory";
    if (manager->GetInstance({sizeof(kFactory) - 1, kFactory}, IID_IVeskLoggerFactory,
                             reinterpret_cast<void**>(factory.put())) != S_OK ||
        !factory) {
        return;
    }
    factory->SetTransmit(transmit);
}

LoggerSlot* CModuleLogger::Renew(LoggerSlot* seen, InstancesManager* manager, uint64_t generation) noexcept {
    IVeskLogger* logger = nullptr;
    // The logger factory keys its level table by the address of the module text.
    const tagSTRING names[2] = {Text(m_module), Text(m_name)};
    if (manager->NewInstance(nullptr, reinterpret_cast<uint64_t>(&names[0]), IID_IVeskLogger,
                             reinterpret_cast<void**>(&logger)) != S_OK ||
        logger == nullptr) {
        return seen;
    }
    auto* slot = new (std::nothrow) LoggerSlot{{logger}, generation, nullptr};
    if (slot == nullptr) {
        logger->Release();
        return seen;
    }
    if (!m_slot.compare_exchange_strong(seen, slot, std::memory_order_acq_rel, std::memory_order_acquire)) {
        // Another thread installed one first: use the winner's.
        logger->Release();
        delete slot;
        return seen;
    }
    // The replaced slot stays on the list: another thread may still be writing through it.
    Keep(slot);
    return slot;
}

IVeskLogger* CModuleLogger::Current() noexcept {
    if (g_unloaded.load(std::memory_order_acquire)) return nullptr;
    const uint64_t generation = g_generation.load(std::memory_order_acquire);
    InstancesManager* manager = g_manager.load(std::memory_order_acquire);
    if (manager == nullptr) return nullptr;
    LoggerSlot* slot = m_slot.load(std::memory_order_acquire);
    if (slot == nullptr || slot->generation != generation) slot = Renew(slot, manager, generation);
    return slot != nullptr ? slot->logger.load(std::memory_order_acquire) : nullptr;
}

bool CModuleLogger::IsEnabled(uint32_t level) noexcept {
    IVeskLogger* logger = Current();
    return logger != nullptr && logger->IsEnabled(level) == S_OK;
}

void CModuleLogger::Write(uint32_t level, const std::string& text, const char* file, uint32_t line) noexcept {
    if (g_unloaded.load(std::memory_order_acquire)) return;
    LoggerSlot* slot = m_slot.load(std::memory_order_acquire);
    IVeskLogger* logger = slot != nullptr ? slot->logger.load(std::memory_order_acquire) : nullptr;
    if (logger != nullptr) logger->Write(level, Text(file), line, Text(text));
}

void CModuleLogger::WriteEx(uint32_t level, const std::string& name, tagSTRING data) noexcept {
    if (g_unloaded.load(std::memory_order_acquire)) return;
    LoggerSlot* slot = m_slot.load(std::memory_order_acquire);
    IVeskLogger* logger = slot != nullptr ? slot->logger.load(std::memory_order_acquire) : nullptr;
    if (logger != nullptr) logger->WriteEx(level, Text(name), data);
}

ObjectsLeakerEntry::ObjectsLeakerEntry(void* object, const char* className) noexcept : m_object(object) {
    if (IVeskMessageObject* leaker = GetObjectsLeaker()) {
        leaker->Register(static_cast<IUnknown*>(object), Text(className));
    }
}

ObjectsLeakerEntry::~ObjectsLeakerEntry() {
    if (IVeskMessageObject* leaker = GetObjectsLeaker()) leaker->Unregister(static_cast<IUnknown*>(m_object));
}

void TrackModuleObjects() noexcept { g_trackObjects.store(true, std::memory_order_relaxed); }

IVeskMessageObject* TrackObject(IUnknown* object, std::string_view className) noexcept {
    if (!g_trackObjects.load(std::memory_order_relaxed)) return nullptr;
    IVeskMessageObject* leaker = GetObjectsLeaker();
    if (leaker == nullptr) return nullptr;
    const tagSTRING name{static_cast<uint32_t>(className.size()), className.data()};
    if (leaker->Register(object, name) != S_OK) return nullptr;
    // Held until the object goes: its unregistering must find this leaker, whatever manager comes next.
    leaker->AddRef();
    return leaker;
}

void UntrackObject(IVeskMessageObject* leaker, IUnknown* object) noexcept {
    if (leaker == nullptr) return;
    leaker->Unregister(object);
    leaker->Release();
}

LiveObjectEntry::~LiveObjectEntry() { UntrackObject(m_leaker, m_object); }

const char* SourceBaseName(const char* path) noexcept {
    if (path == nullptr) return "";
    const char* base = path;
    for (const char* p = path; *p != '\0'; ++p) {
        if (*p == '/' || *p == '\\') base = p + 1;
    }
    return base;
}

std::string ObjectTag(const void* object) {
    char text[24];
    std::snprintf(text, sizeof(text), "[%016" PRIXPTR "] ", reinterpret_cast<uintptr_t>(object));
    return text;
}

}  // namespace vesksdk
