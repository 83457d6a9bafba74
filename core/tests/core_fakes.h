#pragma once

// A stand-in instances manager for core tests: it hands out loggers that collect every line, and a settings
// set with the keys a test puts in.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tavrin/sdk/com_object.h"
#include "tavrin/sdk/interface_ptr.h"
#include "tavrin/sdk/logger_client.h"
#include "tavrin_test/wait_until.h"

namespace corefake {

// Goes by the length, so the text needs no terminator, and a null text becomes an empty string.
inline std::string Str(tagSTRING s) {
    return s.text != nullptr ? std::string(s.text, s.length) : std::string();
}

struct Line {
    uint32_t level;
    std::string logger, text;
};

// Every line any logger wrote; never destroyed, as loggers may outlive a test.
struct Lines {
    std::mutex mutex;
    std::vector<Line> lines;

    // The level must match exactly while the text need only contain the part: Has(5, "87") finds
    // "lErrorCode: 87" at level 5 but not the same line at level 4.
    bool Has(uint32_t level, const std::string& part) {
        std::lock_guard lock(mutex);
        return std::any_of(lines.begin(), lines.end(), [&](const Line& l) {
            return l.level == level && l.text.find(part) != std::string::npos;
        });
    }
    // Returns copies, because another thread may add lines and move the vector's storage as soon
    // as the lock is released.
    std::vector<Line> Find(const std::string& part) {
        std::lock_guard lock(mutex);
        std::vector<Line> found;
        for (const Line& l : lines) {
            if (l.text.find(part) != std::string::npos) found.push_back(l);
        }
        return found;
    }
    void Clear() {
        std::lock_guard lock(mutex);
        lines.clear();
    }
};
inline Lines& lines() {
    static Lines* all = new Lines;
    return *all;
}

class Logger final : public vesksdk::CComObject<Logger, vesksdk::CMultiThreadModelObject, IVeskLogger> {
public:
    explicit Logger(std::string name) : m_name(std::move(name)) {}
    // Levels 1 to 7 are on; 0 and 8 answer S_FALSE. Write does not check the level again and keeps
    // whatever it is given.
    HRESULT IsEnabled(uint32_t level) noexcept override { return level >= 1 && level <= 7 ? S_OK : S_FALSE; }
    HRESULT Write(uint32_t level, tagSTRING, uint32_t, tagSTRING text) noexcept override {
        std::lock_guard lock(lines().mutex);
        lines().lines.push_back({level, m_name, Str(text)});
        return S_OK;
    }
    HRESULT WriteEx(uint32_t, tagSTRING, tagSTRING) noexcept override { return S_OK; }

private:
    std::string m_name;
};

class Settings final : public vesksdk::CComObject<Settings, vesksdk::CMultiThreadModelObject, IKeyvalSetter> {
public:
    HRESULT Get(tagSTRING key, uint32_t index, uint32_t, IStringSetter* value) noexcept override {
        std::lock_guard lock(mutex);
        auto found = values.find(Str(key));
        // A key has a single value here, so an index other than 0 counts as not found, like an
        // unknown key.
        if (found == values.end() || index != 0) return S_FALSE;
        // The lock is still held during this call, because the pointer leads into the map's own
        // string, which SetSetting could replace.
        return value->Set(tagSTRING{static_cast<uint32_t>(found->second.size()), found->second.c_str()});
    }
    HRESULT Set(tagSTRING, uint32_t, tagSTRING) noexcept override { return E_NOTIMPL; }
    HRESULT Remove(tagSTRING, uint32_t) noexcept override { return E_NOTIMPL; }
    HRESULT Count(tagSTRING, uint32_t*) noexcept override { return E_NOTIMPL; }
    HRESULT Serialize(tagSTRING, tagSTRING, SerializeBuffer*) noexcept override { return E_NOTIMPL; }
    HRESULT Export(IUnknown*) noexcept override { return E_NOTIMPL; }

    std::mutex mutex;
    std::map<std::string, std::string> values;
};

class Manager final
    : public vesksdk::CComObject<Manager, vesksdk::CMultiThreadModelObject, InstancesManager> {
public:
    // The manager owns the reference it gets here and gives it back in its destructor.
    Manager() { vesksdk::CreateObject<Settings>(reinterpret_cast<IKeyvalSetter**>(&settings)); }
    ~Manager() override { settings->Release(); }

    HRESULT Register(IUnknown*, tagSTRING) noexcept override { return E_NOTIMPL; }
    HRESULT Unregister(IUnknown*) noexcept override { return E_NOTIMPL; }
    HRESULT Notify(tagSTRING, uint32_t, uint64_t, uint64_t, IUnknown*) noexcept override { return E_NOTIMPL; }
    HRESULT NewInstance(IUnknown**, uint64_t param, REFIID riid, void** ppv) noexcept override {
        *ppv = nullptr;
        if (!(riid == IID_IVeskLogger)) return E_NOINTERFACE;
        // The number carries the address of an array of strings; it must have at least two, as the
        // second becomes the logger's name.
        const auto* names = reinterpret_cast<const tagSTRING*>(param);
        return vesksdk::CreateObject<Logger>(reinterpret_cast<IVeskLogger**>(ppv), Str(names[1]));
    }
    HRESULT GetInstance(tagSTRING name, REFIID riid, void** ppv) noexcept override {
        *ppv = nullptr;
        if (Str(name) == "sysargv") return settings->QueryInterface(riid, ppv);
        return S_FALSE;
    }
    HRESULT SetInstance(tagSTRING, IUnknown*) noexcept override { return E_NOTIMPL; }
    HRESULT Verify(tagSTRING) noexcept override { return E_NOTIMPL; }

    void SetSetting(const std::string& key, const std::string& value) {
        // Takes the same mutex as Settings::Get, so a test may change a setting while core threads
        // read others.
        std::lock_guard lock(settings->mutex);
        settings->values[key] = value;
    }
    void ClearSettings() {
        std::lock_guard lock(settings->mutex);
        settings->values.clear();
    }

    Settings* settings = nullptr;
};

// The process-wide manager the core's loggers are made under.
inline Manager& manager() {
    // The static's initialiser runs once even if several threads come here first, so there is one
    // manager and one settings object in the process.
    static Manager* m = [] {
        Manager* created = nullptr;
        vesksdk::CreateObject<Manager>(reinterpret_cast<InstancesManager**>(&created));
        vesksdk::SetInstancesManager(created);
        return created;
    }();
    return *m;
}

// A test that starts the real core leaves the module without a manager at its shut-down; every test starts
// with the stand-in again, whatever ran before it in the same process.
class ManagerPerTest final : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo&) override { vesksdk::SetInstancesManager(&manager()); }
};
// Initialising this constant registers the listener before main runs the tests. As an inline
// variable it is one object however many sources include the header, so the listener is added
// once. The test framework takes ownership of it.
inline const bool kManagerPerTest = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new ManagerPerTest);
    return true;
}();

// Polls until pred holds or the generous limit passes.
inline bool WaitFor(const std::function<bool()>& pred,
                    std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return tavrin_test::WaitUntil(pred, limit);
}

}  // namespace corefake
