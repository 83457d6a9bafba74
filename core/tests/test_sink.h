/*
 * Gives a test an events sink whose traffic it can steer and inspect. A message goes first to the
 * handler, if one is set, then into the record, and after that the waiters are woken. Handler and
 * record share one mutex, so a test thread can swap the handler or read the record while another
 * thread delivers.
 */
#pragma once

// An events sink that records what it is given and can answer through a test's handler.

#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include "core_fakes.h"
#include "pal/kernel.h"
#include "tavrin/codes.h"
#include "tavrin/sdk/com_object.h"
#include "tavrin/sdk/interface_ptr.h"

namespace corefake {

struct Received {
    uint32_t message;
    uint64_t lparam1, lparam2;
    uint32_t threadId;
    // Taken after the handler ran and held without a reference, so use it for comparing, not for
    // calls.
    IUnknown* object;  // what the object argument pointed at
};

class Sink final : public vesksdk::CComObject<Sink, vesksdk::CMultiThreadModelObject, IVeskMessageEvents> {
public:
    using Handler = std::function<HRESULT(uint32_t, uint64_t, uint64_t, IUnknown**)>;

    HRESULT OnMessage(uint32_t message, uint64_t lparam1, uint64_t lparam2,
                      IUnknown** object) noexcept override {
        Handler current;
        {
            std::lock_guard lock(mutex);
            current = handler;
        }
        // Called with the mutex free, on a copy: the handler may block for long, or call
        // SetHandler, Count or All, without locking the sink up.
        const HRESULT answer = current ? current(message, lparam1, lparam2, object) : S_OK;
        {
            std::lock_guard lock(mutex);
            got.push_back(
                {message, lparam1, lparam2, GetCurrentThreadId(), object != nullptr ? *object : nullptr});
        }
        cv.notify_all();
        return answer;
    }

    void SetHandler(Handler h) {
        std::lock_guard lock(mutex);
        handler = std::move(h);
    }
    size_t Count(uint32_t message) {
        std::lock_guard lock(mutex);
        size_t n = 0;
        for (const Received& r : got) n += r.message == message;
        return n;
    }
    // Waits (generously) until `n` messages of that number arrived.
    bool WaitCount(uint32_t message, size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        std::unique_lock lock(mutex);
        // Counts inline because Count would lock the same non-recursive mutex again.
        return cv.wait_for(lock, limit, [&] {
            size_t count = 0;
            for (const Received& r : got) count += r.message == message;
            return count >= n;
        });
    }
    std::vector<Received> All() {
        std::lock_guard lock(mutex);
        return got;
    }

    std::mutex mutex;
    std::condition_variable cv;
    std::vector<Received> got;
    Handler handler;
};

inline CInterfacePtr<Sink> NewSink() {
    CInterfacePtr<Sink> sink;
    vesksdk::CreateObject<Sink>(sink.put());
    return sink;
}

}  // namespace corefake
