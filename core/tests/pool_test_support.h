#pragma once

// Helpers of the thread-pool tests: operations owned by an engine nobody runs (what reaches the owner
// stays queued there), a gate that holds sinks, and reference counts.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "core_fakes.h"
#include "engine/iocp_engine.h"
#include "operation/overlapped_record.h"
#include "operation/vesk_io_operation.h"
#include "pal/winsock.h"
#include "pool/thread_pool.h"
#include "tavrin/sdk/interface_ptr.h"
#include "test_sink.h"

namespace pooltest {

inline uint32_t RefCount(IUnknown* object) {
    object->AddRef();
    return object->Release();
}

// Holds every sink that enters until Open; counts who entered.
class Gate {
public:
    void Enter() {
        std::unique_lock lock(m_mutex);
        ++m_entered;
        m_cv.notify_all();
        m_cv.wait_for(lock, std::chrono::seconds(30), [&] { return m_open; });
    }
    bool WaitEntered(int n) {
        std::unique_lock lock(m_mutex);
        return m_cv.wait_for(lock, std::chrono::seconds(20), [&] { return m_entered >= n; });
    }
    void Open() {
        std::lock_guard lock(m_mutex);
        m_open = true;
        m_cv.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    int m_entered = 0;
    bool m_open = false;
};

// Lends the layer's socket-event functions as the socket plug-in does, counting the resets and closes the
// pool asks for.
inline std::atomic<int> g_resets{0};
inline std::atomic<int> g_closes{0};
// Runs after a set, on the thread that asked for it (a test holds a cancel there).
inline std::function<void()> g_afterSetEvent;

class FakeContext final
    : public vesksdk::CComObject<FakeContext, vesksdk::CMultiThreadModelObject, IDllOpContext> {
public:
    HRESULT GetProcTable(uint32_t flag, void* table) noexcept override {
        if (flag != 0) return E_NOTIMPL;
        auto* functions = static_cast<mabrin::SocksProcTable*>(table);
        functions->createEvent = &WSACreateEvent;
        functions->eventSelect = &WSAEventSelect;
        functions->setEvent = [](HANDLE event) {
            const BOOL done = WSASetEvent(event);
            if (g_afterSetEvent) g_afterSetEvent();
            return done;
        };
        functions->resetEvent = [](HANDLE event) {
            ++g_resets;
            return WSAResetEvent(event);
        };
        functions->closeEvent = [](HANDLE event) {
            ++g_closes;
            return WSACloseEvent(event);
        };
        functions->enumNetworkEvents = &WSAEnumNetworkEvents;
        return S_OK;
    }
};

class PoolTest : public ::testing::Test {
protected:
    void SetUp() override {
        corefake::manager();
        corefake::lines().Clear();
    }
    void TearDown() override {
        // An operation and its record hold each other until the record is closed.
        for (auto& op : m_operations) {
            mabrin::COverlappedex* record = mabrin::RecordOfOperation(op.get());
            record->Close();
            record->ReleaseContents();
        }
        m_operations.clear();
    }
    CInterfacePtr<IVeskIoOperation> NewOperation(IVeskMessageEvents* sink) {
        CInterfacePtr<IVeskIoOperation> op;
        EXPECT_EQ(mabrin::NewVeskIoOperation(&Owner(), sink, 0, nullptr, op.put()), S_OK);
        m_operations.push_back(op);
        return op;
    }
    static mabrin::CPoolCore& Core(IThreadPool* pool) {
        return static_cast<mabrin::CThreadPool*>(pool)->Core();
    }
    static size_t Threads(IThreadPool* pool) { return Core(pool).ThreadCount(); }

    // The engine the operations belong to (never pumped). A pool thread that missed its end at the pool's
    // destruction hands its records back to it later, after the test: it lives as long as the process.
    static mabrin::CIocp& Owner() {
        static auto* owner = new mabrin::CIocp();
        return *owner;
    }
    std::vector<CInterfacePtr<IVeskIoOperation>> m_operations;
};

}  // namespace pooltest
