/*
 * Keeps the process's named objects and message sinks and answers lookups, registrations and
 * notifications against them. GetInstance and SetInstance cut a name to the text after its last
 * dot before using it as a key, and a lookup without an entry goes on to MakeOnRequest. Notify and
 * OfferNewInstance copy the matching sinks under the shared lock and call them after leaving it,
 * so a sink may call back into the manager. The sink lists hold plain pointers, so an object must
 * be unregistered before it is destroyed.
 */
#include "manager/instances_manager.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <new>

#include "pool/thread_pool_instances.h"
#include "tavrin/codes.h"
#include "tavrin/sdk/log_line.h"
#include "tavrin/sdk/logger_client.h"
#include "tavrin/sdk/string_pair.h"
#include "tavrin/sdk/text.h"

namespace mabrin {

namespace {

vesksdk::CModuleLogger g_logger("InstancesManager");

constexpr std::string_view kObjectsLeaker = "objectsleaker";

std::string_view RawText(tagSTRING name) noexcept {
    const char* text = name.text;
    // Null text gives an empty view whatever the length says; the text needs no terminating zero.
    if (text == nullptr) return {};
    return {text, name.length};
}

}  // namespace

std::string_view ShortName(std::string_view name) noexcept {
    // "com.app.wrackle" gives "wrackle"; a name that ends in a dot gives an empty key.
    const size_t dot = name.rfind('.');
    return dot == std::string_view::npos ? name : name.substr(dot + 1);
}

int32_t ParseMessageNumber(tagSTRING name) noexcept {
    const std::string_view text = RawText(name);
    // White space and one sign may lead, and the first non-digit ends the number: " -12x" gives
    // -12. Text without digits gives 0, so such a name registers for message 0.
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    int64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + (text[i] - '0');
        // Stopping only beyond INT32_MAX + 1 leaves room for INT32_MIN: "-2147483648" collects
        // 2147483648 and negates exactly. Longer numbers stop here before the 64-bit value can
        // overflow, and are clamped below.
        if (value > static_cast<int64_t>(INT32_MAX) + 1) break;
    }
    if (negative) value = -value;
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(value);
}

std::string GuidText(const IID& id) {
    std::string text;
    vesksdk::GuidToString(&text, id);
    return text;
}

CInstancesManager::CInstancesManager() noexcept {
    IVeskLoggerFactory* factory = nullptr;
    // When creation fails the logger factory stays null and the manager is still constructed.
    if (vesksdk::CreateObject<CVeskLoggerFactory>(&factory) == 0) {
        m_loggerFactory.Attach(static_cast<CVeskLoggerFactory*>(factory));
    }
}

HRESULT CInstancesManager::Register(IUnknown* object, tagSTRING name) noexcept {
    if (object == nullptr || name.text == nullptr) return E_INVALIDARG;
    const int32_t message = ParseMessageNumber(name);
    try {
        std::scoped_lock lock(m_lock);
        // Duplicates are kept: an object registered twice for one message is offered it twice,
        // unless a sink returns 0 first.
        m_sinks[message].push_back(object);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

HRESULT CInstancesManager::Unregister(IUnknown* object) noexcept {
    if (object == nullptr) return E_INVALIDARG;
    std::scoped_lock lock(m_lock);
    for (auto it = m_sinks.begin(); it != m_sinks.end();) {
        // Removes all registrations of the object, under every message number. An object that was
        // not registered is no error.
        std::erase(it->second, object);
        it = it->second.empty() ? m_sinks.erase(it) : std::next(it);
    }
    return S_OK;
}

HRESULT CInstancesManager::Notify(tagSTRING, uint32_t message, uint64_t lparam1, uint64_t lparam2,
                                  IUnknown* object) noexcept {
    std::vector<CInterfacePtr<IUnknown>> sinks;
    try {
        std::scoped_lock lock(m_lock);
        // Keys are signed, so message 0xFFFFFFFF is looked up as -1, the key that Register makes
        // from "-1".
        const auto it = m_sinks.find(static_cast<int32_t>(message));
        if (it == m_sinks.end()) return E_NOTIMPL;
        // The copies hold references, so a sink unregistered during the loop stays alive and may
        // still be called.
        sinks.assign(it->second.begin(), it->second.end());
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    for (const auto& sink : sinks) {
        CInterfaceQIPtr<IVeskMessageEvents> events(sink.get());
        // A sink without the events interface is passed over. The first one that returns 0 ends
        // the delivery.
        if (!events) continue;
        // Each sink gets its own copy, so one sink cannot change what the next one sees.
        IUnknown* copy = object;
        if (events->OnMessage(message, lparam1, lparam2, object != nullptr ? &copy : nullptr) == 0)
            return S_OK;
    }
    return E_NOTIMPL;
}

HRESULT CInstancesManager::OfferNewInstance(IUnknown** objects, uint64_t param, REFIID riid,
                                            void** ppv) noexcept {
    bool anySinks = false;
    {
        std::scoped_lock lock(m_lock);
        anySinks = !m_sinks.empty();
    }
    if (anySinks) {
        std::vector<CInterfacePtr<IUnknown>> sinks;
        try {
            std::scoped_lock lock(m_lock);
            const auto it = m_sinks.find(static_cast<int32_t>(MSG_REQUEST));
            if (it != m_sinks.end()) sinks.assign(it->second.begin(), it->second.end());
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
        // The request lives on this stack frame, so a sink may use its address only during the
        // call.
        NewInstanceRequest request{&riid, objects, param};
        for (const auto& sink : sinks) {
            CInterfaceQIPtr<IVeskMessageEvents> events(sink.get());
            if (!events) continue;
            // A sink serves the request by storing an object with a reference in the slot.
            IUnknown* slot = nullptr;
            const HRESULT hr = events->OnMessage(MSG_REQUEST, reinterpret_cast<uintptr_t>(this),
                                                 reinterpret_cast<uintptr_t>(&request), &slot);
            if (hr == 0) {
                // Success without an object ends the search: later sinks are not asked and the
                // caller gets E_NOTIMPL.
                if (slot == nullptr) break;
                *ppv = slot;
                return S_OK;
            }
            // A sink that declined may still have stored an object; its reference would leak if it
            // were not released here.
            if (slot != nullptr) slot->Release();
        }
    }
    VESK_LOG(g_logger, 4, "[" << vesksdk::Ptr(this) << "]not support to new instance of " << GuidText(riid));
    return E_NOTIMPL;
}

HRESULT CInstancesManager::GetInstance(tagSTRING name, REFIID riid, void** ppv) noexcept {
    if (ppv == nullptr) return E_INVALIDARG;
    *ppv = nullptr;
    const std::string_view full = RawText(name);
    if (full.empty()) return E_INVALIDARG;
    const std::string_view key = ShortName(full);
    CInterfacePtr<IUnknown> found;
    {
        std::scoped_lock lock(m_lock);
        const auto it = m_instances.find(key);
        if (it == m_instances.end()) {
            // Fall through to the names made on request, outside the lock.
        } else if (!it->second) {
            // Publish can store a null object. Such a name counts as taken, so nothing is made on
            // request for it.
            return S_FALSE;
        } else if (key == kObjectsLeaker) {
            // Borrowed: handed out as stored, without a reference.
            *ppv = it->second.get();
            return S_OK;
        } else {
            found = it->second;
        }
    }
    // The local reference keeps the object alive if another thread erases or replaces its entry
    // now that the lock is free.
    if (found) return found->QueryInterface(riid, ppv);
    return MakeOnRequest(key, riid, ppv);
}

HRESULT CInstancesManager::SetInstance(tagSTRING name, IUnknown* instance) noexcept {
    const std::string_view full = RawText(name);
    if (full.empty()) return E_INVALIDARG;
    const std::string_view key = ShortName(full);
    CInterfacePtr<IUnknown> erased;
    try {
        std::scoped_lock lock(m_lock);
        const auto it = m_instances.find(key);
        if (it == m_instances.end()) {
            // Erasing an unknown name changes nothing and is told apart from success by S_FALSE.
            if (instance == nullptr) return S_FALSE;
            m_instances.emplace(std::string(key), CInterfacePtr<IUnknown>(instance));
            return S_OK;
        }
        // Entries are never replaced here, and a plug-in's entry stays while the plug-in may run.
        if (instance != nullptr || m_pluginNames.contains(key)) return S_FALSE;
        erased = std::move(it->second);
        m_instances.erase(it);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    // The erased object goes after the lock is left: its destructor may call back.
    return S_OK;
}

// Unlike SetInstance, this takes the key as given, without shortening it, and accepts a null
// object. When memory runs out the earlier entry stays and the caller is not told.
void CInstancesManager::Publish(std::string_view key, IUnknown* object) noexcept {
    CInterfacePtr<IUnknown> old;
    try {
        std::scoped_lock lock(m_lock);
        auto& slot = m_instances[std::string(key)];
        old = std::move(slot);
        slot = object;
    } catch (const std::bad_alloc&) {
    }
}

}  // namespace mabrin
