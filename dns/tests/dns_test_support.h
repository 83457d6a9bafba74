/*
 * Supplies the objects a test puts around the plug-in: where it reads settings, where it takes a
 * question from and where it delivers results. A look-up starts from the name, family and id held
 * by a host info, which may get a canonical name back, and ends in the sink, where a test reads
 * copies of the answers. The canonical name and the sink's state sit behind mutexes, so a test may
 * look at them while another thread writes. The resolver path is set separately from these objects
 * and should be in place before a look-up starts.
 */
#pragma once

// Small stand-ins for the plug-in's tests: an instances manager with a "sysargv" set, a resolv.conf of the
// test's own, a pending look-up and a requester that records message 6.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "pal/iphlpapi.h"
#include "tavrin/codes.h"
#include "tavrin/dns_interfaces.h"
#include "tavrin/interfaces.h"
#include "tavrin/sdk/com_object.h"
#include "tavrin/sdk/interface_ptr.h"
#include "tavrin/sdk/setting.h"
#include "tavrin/sdk/string_pair.h"

namespace dnstest {

class FakeManager final
    : public vesksdk::CComObject<FakeManager, vesksdk::CMultiThreadModelObject, InstancesManager> {
public:
    FakeManager() { m_settings.SetInner(nullptr); }
    void SetSetting(const std::string& key, const std::string& value) { m_settings.SetString(key, value); }
    // One way only: values already set stay in m_settings, but GetInstance stops handing them out.
    // The flag has no lock, so set it before another thread uses the manager.
    void WithoutSettings() { m_noSettings = true; }

    HRESULT NewInstance(IUnknown**, uint64_t, REFIID, void**) noexcept override { return E_NOTIMPL; }
    // Clears *ppv first, so a refused name leaves the caller with null. The match is exact:
    // "sysargv" reaches the settings, "sysargv2" ends in E_NOINTERFACE.
    HRESULT GetInstance(tagSTRING name, REFIID riid, void** ppv) noexcept override {
        if (ppv != nullptr) *ppv = nullptr;
        if (!m_noSettings && vesksdk::ViewOf(name) == "sysargv") return m_settings.QueryInterface(riid, ppv);
        return E_NOINTERFACE;
    }
    HRESULT SetInstance(tagSTRING, IUnknown*) noexcept override { return E_NOTIMPL; }
    HRESULT Verify(tagSTRING) noexcept override { return E_NOTIMPL; }
    HRESULT Register(IUnknown*, tagSTRING) noexcept override { return E_NOTIMPL; }
    HRESULT Unregister(IUnknown*) noexcept override { return E_NOTIMPL; }
    HRESULT Notify(tagSTRING, uint32_t, uint64_t, uint64_t, IUnknown*) noexcept override { return E_NOTIMPL; }

private:
    vesksdk::CSetting m_settings;
    bool m_noSettings = false;
};

inline CInterfacePtr<FakeManager> MakeManager() {
    InstancesManager* made = nullptr;
    EXPECT_EQ(vesksdk::CreateObject<FakeManager>(&made), S_OK);
    // The downcast holds because CreateObject was asked for this very class; it gives the test
    // access to SetSetting and WithoutSettings.
    return CInterfacePtr<FakeManager>(static_cast<FakeManager*>(made), false);
}

// Points the layer at a resolv.conf in a temporary folder for the object's life, so no test ever reaches
// the machine's servers.
class ScopedResolvConf {
public:
    ScopedResolvConf() {
        // mkdtemp replaces the X's in place, so this has to be a writable array, not a pointer to
        // a literal.
        char dir[] = "/tmp/tavrin-dns-XXXXXX";
        if (mkdtemp(dir) != nullptr) m_dir = dir;
        m_path = m_dir + "/resolv.conf";
        pal::SetResolverConfigPath(m_path.c_str());  // no file yet: no servers
    }
    ~ScopedResolvConf() {
        // The path goes back to null, not to an earlier value, so keep one of these objects alive
        // at a time. The file must go before the folder, as rmdir removes only an empty one.
        pal::SetResolverConfigPath(nullptr);
        std::remove(m_path.c_str());
        rmdir(m_dir.c_str());
    }
    // A copy would reset the path and delete the folder while the other object still relied on
    // them.
    ScopedResolvConf(const ScopedResolvConf&) = delete;
    ScopedResolvConf& operator=(const ScopedResolvConf&) = delete;

    // Mode "w" truncates, so a second call replaces the servers of the first. The function returns
    // void because ASSERT_NE needs that.
    void Write(const char* text) {
        FILE* f = std::fopen(m_path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs(text, f);
        std::fclose(f);
    }

private:
    std::string m_dir;
    std::string m_path;
};

class FakeHostInfo final
    : public vesksdk::CComObject<FakeHostInfo, vesksdk::CMultiThreadModelObject, IDnsHostInfo> {
public:
    FakeHostInfo(std::string name, uint32_t family, uint16_t id)
        : m_name(std::move(name)), m_family(family), m_id(id) {}

    // Takes no lock: the three fields are set in the constructor and not changed afterwards. A
    // caller may pass null for a part it does not want.
    HRESULT GetHost(tagSTRING* name, uint32_t* family, uint16_t* id) noexcept override {
        if (name != nullptr) *name = vesksdk::MakeStringPair(m_name);
        if (family != nullptr) *family = m_family;
        if (id != nullptr) *id = m_id;
        return S_OK;
    }
    HRESULT SetHost(tagSTRING name) noexcept override {
        std::lock_guard<std::mutex> hold(m_lock);
        // Tells whether a non-empty name was there before: setting "a.test" and then "b.test"
        // returns 0, then 1, and the second name replaces the first.
        const HRESULT before = m_canonical.empty() ? 0 : 1;
        m_canonical = std::string(vesksdk::ViewOf(name));
        return before;
    }
    std::string Canonical() {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_canonical;
    }

private:
    std::string m_name;
    uint32_t m_family;
    uint16_t m_id;
    std::mutex m_lock;
    std::string m_canonical;
};

inline CInterfacePtr<FakeHostInfo> MakeHostInfo(const std::string& name, uint32_t family, uint16_t id) {
    IDnsHostInfo* made = nullptr;
    EXPECT_EQ(vesksdk::CreateObject<FakeHostInfo>(&made, name, family, id), S_OK);
    return CInterfacePtr<FakeHostInfo>(static_cast<FakeHostInfo*>(made), false);
}

struct Answer {
    uint64_t error = 0;
    uint8_t ttl = 0;
    std::vector<std::string> addresses;
    // A bare pointer with no reference taken here: good for comparing identity, but to use the
    // object the test must keep it alive itself.
    IUnknown* object = nullptr;
};

// The requester: records every message 6, copying the list out while it is valid.
class RecordingSink final
    : public vesksdk::CComObject<RecordingSink, vesksdk::CMultiThreadModelObject, IVeskMessageEvents> {
public:
    using Hook = void (*)(void* context);

    HRESULT OnMessage(uint32_t message, uint64_t lparam1, uint64_t lparam2,
                      IUnknown** object) noexcept override {
        if (message != MSG_STATE) return E_NOTIMPL;
        Answer a;
        a.error = lparam1;
        const auto* list = reinterpret_cast<const DnsAnswerList*>(lparam2);
        a.ttl = list->ttl;
        const tagSTRING* texts = nullptr;
        // Copies the pointer's bytes out of the list by offset, since the packed member may not be
        // aligned for a direct read.
        std::memcpy(&texts, reinterpret_cast<const uint8_t*>(list) + offsetof(DnsAnswerList, addresses),
                    sizeof texts);
        // Packed 12-byte records: copied out, never read in place.
        for (uint8_t i = 0; i < list->count; ++i) {
            tagSTRING text;
            std::memcpy(&text, reinterpret_cast<const uint8_t*>(texts) + i * sizeof(tagSTRING), sizeof text);
            const char* bytes = text.text;  // by value: the member is not 8-byte aligned
            // The length is passed explicitly, so the text needs no terminating zero, and the
            // string owns its bytes after the list is gone.
            a.addresses.emplace_back(bytes, static_cast<size_t>(text.length));
        }
        a.object = object != nullptr ? *object : nullptr;
        Hook hook = nullptr;
        void* context = nullptr;
        {
            // The hook is copied under the lock but called outside it. Calling it with the lock
            // held would deadlock a hook that uses Answers or SetHook, as std::mutex is not
            // recursive.
            std::lock_guard<std::mutex> hold(m_lock);
            hook = m_hook;
            context = m_context;
        }
        if (hook != nullptr) hook(context);
        std::lock_guard<std::mutex> hold(m_lock);
        // Recorded only after the hook returns, so a hook does not find the current answer in
        // Answers, and one that blocks holds it back.
        m_answers.push_back(std::move(a));
        return S_OK;
    }
    // Set while answers may arrive on another thread.
    void SetHook(Hook hook, void* context) {
        std::lock_guard<std::mutex> hold(m_lock);
        m_hook = hook;
        m_context = context;
    }
    std::vector<Answer> Answers() {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_answers;
    }

private:
    std::mutex m_lock;
    std::vector<Answer> m_answers;
    Hook m_hook = nullptr;
    void* m_context = nullptr;
};

inline CInterfacePtr<RecordingSink> MakeSink() {
    IVeskMessageEvents* made = nullptr;
    EXPECT_EQ(vesksdk::CreateObject<RecordingSink>(&made), S_OK);
    return CInterfacePtr<RecordingSink>(static_cast<RecordingSink*>(made), false);
}

// Hex text ("12 34 01 00") to bytes; spaces are ignored.
inline std::vector<uint8_t> Hex(const char* text) {
    std::vector<uint8_t> out;
    // Holds the first digit of a pair, or -1 between pairs. Skipped characters leave it alone, so
    // "1 2" gives the single byte 0x12, while in "12 3" the lone 3 is dropped.
    int high = -1;
    for (const char* p = text; *p != '\0'; ++p) {
        int v;
        if (*p >= '0' && *p <= '9')
            v = *p - '0';
        else if (*p >= 'a' && *p <= 'f')
            v = *p - 'a' + 10;
        else if (*p >= 'A' && *p <= 'F')
            v = *p - 'A' + 10;
        else
            continue;
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<uint8_t>(high << 4 | v));
            high = -1;
        }
    }
    return out;
}

}  // namespace dnstest
