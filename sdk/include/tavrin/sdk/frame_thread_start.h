#pragma once

// A frame thread on a thread of its own, handed out once it runs. Until the new thread has registered with
// the frame-thread factory, an operation made on one of its frames has no owner thread and cannot be posted
// back to it; hosts and tests that start a thread and use it at once need the wait.
//
//   CInterfacePtr<ITavrinThread> thread;
//   if (vesksdk::StartFrameThread(manager, engine, nullptr, thread.put()) != 0) return;
//   thread->CreateTavrin(events, 8, frame.put());
//   vesksdk::RunOnThread(thread.get(), events, kStop, 0);  // events sees MSG_EXECUTE on the thread

#include <cstdint>

#include "tavrin/interfaces.h"

namespace vesksdk {

// How long StartFrameThread waits for the new thread's start by default.
inline constexpr uint32_t kFrameThreadStartWaitMs = 60000;

// Makes a frame thread on a new OS thread through the manager's "threadfactory" (engine as the factory's
// CreateTavrinThread takes it: 0 lets the "mabrin_apc_val" setting decide) and returns once its start
// message was delivered. events, when given, receives every message of the thread's sink (the start and the
// stop included), with a reference held while the thread lives. Answers 0 with the thread in *ppThread;
// E_POINTER without manager or ppThread; the factory's answer when it is missing or refuses; E_ABORT when the
// thread stopped before it started; ERROR_TIMEOUT when it did not start within timeoutMs (the thread is
// released, which waits for its OS thread).
HRESULT StartFrameThread(InstancesManager* manager, uint32_t engine, IVeskMessageEvents* events,
                         ITavrinThread** ppThread, uint32_t timeoutMs = kFrameThreadStartWaitMs) noexcept;

// Has sink take MSG_EXECUTE(lparam1, lparam2) on thread's loop (at once when called there) and returns once
// it ran, exactly once. A refused Dispatch (it may need a descriptor the process has not got) becomes a post
// and a wait of its own. Answers
// 0 once it ran; E_POINTER without thread or sink; the post's answer when the post is refused as well;
// ERROR_TIMEOUT when the posted request did not run within timeoutMs (it may still run later: the request
// keeps its own reference to sink).
HRESULT RunOnThread(ITavrinThread* thread, IVeskMessageEvents* sink, uint64_t lparam1, uint64_t lparam2,
                    uint32_t timeoutMs = kFrameThreadStartWaitMs) noexcept;

}  // namespace vesksdk
