#pragma once

// A frame thread with a frame on it, and ways to run code on that thread, for the frame, step and bind tests.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core_fakes.h"
#include "engine/message_pump.h"
#include "engine/tavrin_thread.h"
#include "engine/thread_factory.h"
#include "operation/overlapped_record.h"
#include "operation/vesk_io_operation.h"
#include "tavrin/codes.h"
#include "tavrin/results.h"
#include "test_sink.h"

namespace frametest {

using corefake::NewSink;
using corefake::Sink;

constexpr uint32_t kPort = ENGINE_COMPLETION_PORT;
constexpr uint32_t kApc = ENGINE_APC;
constexpr uint32_t kMarker = 9990;  // a message that tells a test everything before it was delivered

inline std::string EngineName(const ::testing::TestParamInfo<uint32_t>& info) {
    return info.param == kPort ? "Port" : "Apc";
}

class FrameThread {
public:
    explicit FrameThread(uint32_t engine) {
        corefake::manager();
        EXPECT_EQ(vesksdk::CreateObject<mabrin::CTavrinThreadFactory>(factory.put(), &corefake::manager()),
                  S_OK);
        EXPECT_EQ(factory->CreateTavrinThread(nullptr, nullptr, engine, threadSink.get(), thread.put()),
                  S_OK);
        EXPECT_TRUE(threadSink->WaitCount(MSG_STATE, 1));
        runner->SetHandler([this](uint32_t, uint64_t, uint64_t, IUnknown**) {
            job();
            return S_OK;
        });
    }
    // Runs fn on the frame thread and returns when it ran.
    void Run(std::function<void()> fn) {
        job = std::move(fn);
        EXPECT_EQ(thread->Dispatch(nullptr, runner.get(), 9991, 0, 0, nullptr), ERROR_CANCELLED);
        job = nullptr;
    }
    CInterfacePtr<ITavrin> NewFrame(IVeskMessageEvents* sink, uint32_t cachesize) {
        CInterfacePtr<ITavrin> frame;
        EXPECT_EQ(thread->CreateTavrin(sink, cachesize, frame.put()), S_OK);
        return frame;
    }
    mabrin::CTavrinThread* Impl() { return static_cast<mabrin::CTavrinThread*>(thread.get()); }
    uint32_t ThreadId() { return Impl()->Pump()->Engine()->ThreadId(); }

    CInterfacePtr<ITavrinThreadFactory> factory;
    CInterfacePtr<Sink> threadSink = NewSink();
    CInterfacePtr<Sink> runner = NewSink();
    CInterfacePtr<ITavrinThread> thread;
    std::function<void()> job;
};

inline mabrin::COverlappedex* RecordOf(IVeskIoOperation* op) { return mabrin::RecordOfOperation(op); }

// An operation no frame closes any more (its frame is gone): closed here so it and its record part.
inline void CloseOrphan(IVeskIoOperation* op) {
    mabrin::COverlappedex* record = RecordOf(op);
    record->Close();
    record->ReleaseContents();
}

// 1 once the operation is closed.
inline bool IsClosed(IVeskIoOperation* op) { return op->GetOwnerThread(nullptr) == S_FALSE; }

inline uint32_t ErrorOf(IVeskIoOperation* op) {
    uint32_t error = 0;
    op->GetCompletedResult(&error, nullptr, nullptr);
    return error;
}

// Messages of that number delivered after the last marker.
inline size_t CountAfterMarker(Sink* sink, uint32_t message) {
    const auto got = sink->All();
    size_t n = 0;
    for (auto it = got.rbegin(); it != got.rend() && it->message != kMarker; ++it)
        n += it->message == message;
    return n;
}

}  // namespace frametest
