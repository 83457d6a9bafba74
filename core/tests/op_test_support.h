/*
 * Gives code that looks up services through the global instances manager a small one to find.
 * CScopedManager creates a CManager and installs it; the code under test then gets loggers from
 * NewInstance and the pool from GetInstance. All loggers write into the one CLines of the manager,
 * where the test searches with Has, and the pool's request count is read the same way, through the
 * scoped manager.
 */
#pragma once

// A stand-in instances manager for operation tests: loggers that keep their lines, and a process pool.

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "tavrin/codes.h"
#include "tavrin/sdk/com_object.h"
#include "tavrin/sdk/interface_ptr.h"
#include "tavrin/sdk/logger_client.h"

namespace op_test {

struct Line {
    uint32_t level;
    std::string text;
};

// Locked on both sides, because loggers may write from other threads while the test searches.
class CLines {
public:
    void Add(uint32_t level, std::string text) {
        std::lock_guard lock(m_mutex);
        m_lines.push_back({level, std::move(text)});
    }
    // True when a line of that level contains the text.
    bool Has(uint32_t level, const std::string& text) {
        std::lock_guard lock(m_mutex);
        for (const Line& line : m_lines) {
            if (line.level == level && line.text.find(text) != std::string::npos) return true;
        }
        return false;
    }

private:
    std::mutex m_mutex;
    std::vector<Line> m_lines;
};

class CLogger final : public vesksdk::CComObject<CLogger, vesksdk::CMultiThreadModelObject, IVeskLogger> {
public:
    // The lines belong to the manager and are not owned here, so a logger must not write after its
    // manager is gone.
    explicit CLogger(CLines* lines) : m_lines(lines) {}
    HRESULT IsEnabled(uint32_t) noexcept override { return S_OK; }
    HRESULT Write(uint32_t level, tagSTRING, uint32_t, tagSTRING text) noexcept override {
        m_lines->Add(level, std::string(text.text, text.length));
        return S_OK;
    }
    // Text sent this way is dropped and will not be found by Has.
    HRESULT WriteEx(uint32_t, tagSTRING, tagSTRING) noexcept override { return S_OK; }

private:
    CLines* m_lines;
};

// Serves blocks from the C heap and counts what it is asked.
class CPool final : public vesksdk::CComObject<CPool, vesksdk::CMultiThreadModelObject, IMemoryPool> {
public:
    HRESULT OnMessage(uint32_t message, uint64_t lparam1, uint64_t lparam2, IUnknown**) noexcept override {
        // lparam1 is the address of a 32-bit size and lparam2 the address of the pointer that
        // receives the block.
        if (message == MSG_REQUEST) {
            ++requests;
            *reinterpret_cast<void**>(lparam2) = std::malloc(*reinterpret_cast<uint32_t*>(lparam1));
            return S_OK;
        }
        // Here lparam2 is the block itself, not the address of a pointer to it. Frees are not
        // counted in requests.
        if (message == MSG_STATE) {
            std::free(reinterpret_cast<void*>(lparam2));
            return S_OK;
        }
        return E_NOTIMPL;
    }
    HRESULT SetMaxMemSize(uint32_t, uint32_t, uint64_t) noexcept override { return E_NOTIMPL; }
    HRESULT CreateBuffer(IBuffer**) noexcept override { return E_NOTIMPL; }
    std::atomic<int> requests{0};
};

class CManager final
    : public vesksdk::CComObject<CManager, vesksdk::CMultiThreadModelObject, InstancesManager> {
public:
    CManager() { vesksdk::CreateObject<CPool>(pool.put()); }
    HRESULT Register(IUnknown*, tagSTRING) noexcept override { return E_NOTIMPL; }
    HRESULT Unregister(IUnknown*) noexcept override { return E_NOTIMPL; }
    HRESULT Notify(tagSTRING, uint32_t, uint64_t, uint64_t, IUnknown*) noexcept override { return E_NOTIMPL; }
    HRESULT NewInstance(IUnknown**, uint64_t, REFIID riid, void** ppv) noexcept override {
        // Each request makes a new logger, but all of them feed the same lines.
        if (riid == IID_IVeskLogger)
            return vesksdk::CreateObject<CLogger>(reinterpret_cast<IVeskLogger**>(ppv), &lines);
        return E_NOINTERFACE;
    }
    HRESULT GetInstance(tagSTRING name, REFIID riid, void** ppv) noexcept override {
        // The name is compared by its length, since it need not end in a zero. Any other name
        // gives S_FALSE and leaves ppv as it was.
        if (std::string(name.text, name.length) == "uniquemempool") return pool->QueryInterface(riid, ppv);
        return S_FALSE;
    }
    HRESULT SetInstance(tagSTRING, IUnknown*) noexcept override { return E_NOTIMPL; }
    HRESULT Verify(tagSTRING) noexcept override { return E_NOTIMPL; }

    CLines lines;
    CInterfacePtr<CPool> pool;
};

// Installs the manager for one test's scope.
class CScopedManager {
public:
    CScopedManager() {
        vesksdk::CreateObject<CManager>(manager.put());
        vesksdk::SetInstancesManager(manager.get());
    }
    // The global pointer is cleared before the manager member releases its reference, so it does
    // not point at a destroyed manager.
    ~CScopedManager() { vesksdk::SetInstancesManager(nullptr); }
    // A copy's destructor would uninstall the manager while the first scope still relies on it.
    CScopedManager(const CScopedManager&) = delete;
    CScopedManager& operator=(const CScopedManager&) = delete;
    CInterfacePtr<CManager> manager;
};

}  // namespace op_test
