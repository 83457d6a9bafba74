#pragma once

// A host with a real frame thread of either engine and a frame whose sink collects completed operations, for
// the socket tests that move data.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "tavrin/codes.h"
#include "tavrin/sdk/frame_thread_start.h"
#include "telvor_host.h"

namespace telvor_test {

inline constexpr uint32_t kEnginePort = ENGINE_COMPLETION_PORT;
inline constexpr uint32_t kEngineApc = ENGINE_APC;

// A device step the core refuses comes back as E_NOTIMPL from the first request.
inline constexpr const char* kNoSteps = "the core refused the device step";

inline std::string EngineName(const ::testing::TestParamInfo<uint32_t>& info) {
    return info.param == kEnginePort ? "Port" : "Apc";
}

struct Completion {
    uint64_t action = 0;
    CInterfacePtr<IVeskIoOperation> operation;
};

// The frame's sink: keeps every completed operation in arrival order.
class CCompletions final
    : public vesksdk::CComObject<CCompletions, vesksdk::CMultiThreadModelObject, IVeskMessageEvents> {
public:
    HRESULT OnMessage(uint32_t message, uint64_t, uint64_t lparam2, IUnknown** object) noexcept override {
        if (message != MSG_IOCOMPLETE) return message == MSG_STATE ? S_OK : E_NOTIMPL;
        CInterfaceQIPtr<IVeskIoOperation> op(object != nullptr ? *object : nullptr);
        std::scoped_lock lock(m_mutex);
        m_done.push_back(Completion{lparam2, CInterfacePtr<IVeskIoOperation>(op.get())});
        m_changed.notify_all();
        return S_OK;
    }
    bool Wait(Completion* out, std::chrono::seconds limit = std::chrono::seconds(60)) {
        std::unique_lock lock(m_mutex);
        if (!m_changed.wait_for(lock, limit, [&] { return !m_done.empty(); })) return false;
        *out = std::move(m_done.front());
        m_done.pop_front();
        return true;
    }
    size_t Count() {
        std::scoped_lock lock(m_mutex);
        return m_done.size();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<Completion> m_done;
};

inline uint32_t ErrorOf(IVeskIoOperation* op, uint32_t* transferred = nullptr) {
    uint32_t error = 0;
    op->GetCompletedResult(&error, transferred, nullptr);
    return error;
}

// Gives op a private copy of data as its single buffer entry, to be moved at least minimum bytes at a time.
inline void Fill(IVeskIoOperation* op, const std::string& data, uint32_t minimum = UINT32_MAX) {
    const auto size = static_cast<uint32_t>(data.size());
    ASSERT_EQ(op->AllocIoBuffer(0, data.data(), 0, size, size, nullptr), 0);
    ASSERT_EQ(op->SetIoBuffer(0, size, minimum), 0);
}

inline std::string Received(IVeskIoOperation* op) {
    uint32_t transferred = 0;
    op->GetCompletedResult(nullptr, &transferred, nullptr);
    void* data = nullptr;
    if (op->GetIoBufferObject(0, nullptr, &data) != 0 || data == nullptr) return "<no buffer>";
    return std::string(static_cast<const char*>(data), transferred);
}

class FrameHost : public TelvorHost, public ::testing::WithParamInterface<uint32_t> {
protected:
    void SetUp() override {
        TelvorHost::SetUp();
        ASSERT_NO_FATAL_FAILURE(Start());
        sink = Make<CCompletions, IVeskMessageEvents>();
        // Handed out running: an operation made on its frame already names it as owner thread.
        ASSERT_EQ(vesksdk::StartFrameThread(manager, GetParam(), sink.get(), thread.put()), 0);
        ASSERT_EQ(thread->CreateTavrin(sink.get(), 8, frame.put()), 0);
    }
    void TearDown() override {
        if (HasFailure() && log) {
            for (const auto& line : log->Texts()) std::cerr << line;
        }
        CloseDevices();
        if (frame) frame->Shutdown();
        frame = CInterfacePtr<ITavrin>();
        thread = CInterfacePtr<ITavrinThread>();
        TelvorHost::TearDown();
    }
    // The test's own devices, closed before the frame goes.
    virtual void CloseDevices() {}

    CInterfacePtr<IVeskNetIoOperation> NewOp(uint32_t flags = 0, uint32_t family = 0) {
        CInterfacePtr<IVeskNetIoOperation> op;
        EXPECT_EQ(network->CreateVeskIoOperation(frame.get(), family, flags, IID_IVeskNetIoOperation,
                                                 reinterpret_cast<void**>(op.put())),
                  0);
        return op;
    }
    // The next completion, which must be op's with action and error.
    void ExpectDone(IVeskIoOperation* op, uint64_t action, uint32_t error, uint32_t* transferred = nullptr) {
        Completion done;
        ASSERT_TRUE(sink->Wait(&done)) << "no completion";
        EXPECT_EQ(done.operation.get(), op);
        EXPECT_EQ(done.action, action);
        EXPECT_EQ(ErrorOf(done.operation.get(), transferred), error);
    }

    CInterfacePtr<CCompletions> sink;
    CInterfacePtr<ITavrinThread> thread;
    CInterfacePtr<ITavrin> frame;
};

}  // namespace telvor_test
