// Per-thread state: the APC queue, the timer routines a thread armed, its message queue and its exit signal.
//
// The queue is the truth and the eventfd only wakes: a producer writes it only when no wake is pending (one
// token per sleep), and a waiter drains it before taking its batch, so a token seen late costs one spurious
// loop and never hides an APC.

#include <pthread.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

#include "pal/synch.h"
#include "pal/threads.h"
#include "pal_internal.h"

namespace pal::detail {
namespace {

thread_local ThreadContext* t_context = nullptr;
std::atomic<uint64_t> g_apcWakeWrites{0};

void ContextKeyDestructor(void* value) noexcept {
    const auto bits = reinterpret_cast<uintptr_t>(value);
    auto* ctx = reinterpret_cast<ThreadContext*>(bits & ~uintptr_t{1});
    if (t_context == ctx) t_context = nullptr;
    // Foreign threads end here, after their thread-local destructors; the layer's own are ended by the
    // reaper.
    if ((bits & 1) != 0) ctx->MarkEnded();
    ctx->Release();
}

pthread_key_t ContextKey() noexcept {
    static const pthread_key_t key = [] {
        pthread_key_t k{};
        pthread_key_create(&k, ContextKeyDestructor);
        return k;
    }();
    return key;
}

void Bind(ThreadContext* ctx, bool signalExitOnThreadExit) noexcept {
    pal::SetFineTimerSlack();
    t_context = ctx;
    const uintptr_t tag = signalExitOnThreadExit ? 1 : 0;
    pthread_setspecific(ContextKey(), reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(ctx) | tag));
}

class ThreadObject final : public KernelObject {
public:
    explicit ThreadObject(ThreadContext* ctx) noexcept : KernelObject(ObjectKind::Thread) {
        ctx->AddRef();
        m_ctx = ctx;
    }
    ~ThreadObject() override { m_ctx->Release(); }
    int WaitFd() const noexcept override { return m_ctx->exit_fd(); }
    void ObserveSignal() const noexcept override { m_ctx->ObserveExit(); }
    ThreadContext* context() const noexcept { return m_ctx; }

private:
    ThreadContext* m_ctx;
};

}  // namespace

ThreadContext::ThreadContext() noexcept : m_apcFd(NewEventFd()), m_exitFd(NewEventFd()) {}

ThreadContext::~ThreadContext() {
    CloseFd(m_apcFd);
    CloseFd(m_exitFd);
    delete m_messages.load(std::memory_order_acquire);
    for (WaitableTimerObject* t : m_timers) t->Release();
}

bool ThreadContext::QueueApc(ApcRoutine fn, ULONG_PTR arg) noexcept {
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_ended) return false;
        try {
            m_apcs.push_back({fn, arg});
        } catch (...) {
            return false;
        }
        if (!m_wakePending) {
            m_wakePending = true;
            wake = true;
        }
    }
    if (wake) {
        g_apcWakeWrites.fetch_add(1, std::memory_order_relaxed);
        SignalEventFd(m_apcFd);
    }
    return true;
}

bool ThreadContext::HasApcs() const noexcept {
    std::lock_guard<std::mutex> lock(m_lock);
    return !m_apcs.empty();
}

size_t ThreadContext::RunApcBatch(std::span<const int> readyTimerFds) noexcept {
    // Drained before the batch is taken: a producer that writes after this finds its APC in this batch or
    // leaves a token for the next wait.
    DrainEventFd(m_apcFd);
    std::deque<Apc> batch;
    std::vector<WaitableTimerObject*> timers;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        batch.swap(m_apcs);
        m_wakePending = false;
        for (WaitableTimerObject* t : m_timers) {
            if (std::find(readyTimerFds.begin(), readyTimerFds.end(), t->WaitFd()) == readyTimerFds.end())
                continue;
            try {
                timers.push_back(t);
                t->AddRef();
            } catch (...) {
                break;  // the rest run in the next wait
            }
        }
    }
    size_t ran = 0;
    for (const Apc& apc : batch) {
        apc.fn(apc.arg);
        ++ran;
    }
    for (WaitableTimerObject* t : timers) {
        TimerRoutine routine = nullptr;
        void* arg = nullptr;
        if (t->TakeRoutine(this, routine, arg)) {
            // The routine gets the time it ran at, as a FILETIME split in two.
            const uint64_t now = CurrentFileTime();
            routine(arg, static_cast<DWORD>(now), static_cast<DWORD>(now >> 32));
            ++ran;
        }
        t->Release();
    }
    return ran;
}

void ThreadContext::AddTimerRoutine(WaitableTimerObject* timer) noexcept {
    std::lock_guard<std::mutex> lock(m_lock);
    if (std::find(m_timers.begin(), m_timers.end(), timer) != m_timers.end()) return;
    try {
        m_timers.push_back(timer);
        timer->AddRef();
    } catch (...) {
    }
}

void ThreadContext::RemoveTimerRoutine(WaitableTimerObject* timer) noexcept {
    bool found = false;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        auto it = std::find(m_timers.begin(), m_timers.end(), timer);
        if (it != m_timers.end()) {
            m_timers.erase(it);
            found = true;
        }
    }
    if (found) timer->Release();
}

void ThreadContext::CollectTimers(std::vector<Ref<WaitableTimerObject>>& out) const {
    std::lock_guard<std::mutex> lock(m_lock);
    for (WaitableTimerObject* t : m_timers) out.push_back(Ref<WaitableTimerObject>::Share(t));
}

MessageQueue* ThreadContext::messages(bool create) noexcept {
    MessageQueue* q = m_messages.load(std::memory_order_acquire);
    if (q != nullptr || !create) return q;
    q = new (std::nothrow) MessageQueue;
    if (q == nullptr || !q->valid()) {
        delete q;
        return nullptr;
    }
    MessageQueue* expected = nullptr;
    if (!m_messages.compare_exchange_strong(expected, q, std::memory_order_acq_rel)) {
        delete q;
        return expected;
    }
    RegisterQueueOwner(this);
    return q;
}

void ThreadContext::MarkEnded() noexcept {
    std::vector<WaitableTimerObject*> timers;
    std::deque<Apc> dropped;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_ended) return;
        m_ended = true;
        dropped.swap(m_apcs);
        timers.swap(m_timers);
    }
    for (WaitableTimerObject* t : timers) {
        TimerRoutine routine = nullptr;
        void* arg = nullptr;
        t->TakeRoutine(this, routine, arg);  // dropped, never run
        t->Release();
    }
    if (m_messages.load(std::memory_order_acquire) != nullptr) UnregisterQueueOwner(this);
    m_exitEpoch.fetch_add(1, std::memory_order_release);
    SignalEventFd(m_exitFd);
}

bool ThreadContext::ended() const noexcept {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_ended;
}

ThreadContext* CurrentContext() noexcept {
    if (t_context != nullptr) return t_context;
    auto* ctx = new (std::nothrow) ThreadContext;
    if (ctx == nullptr || !ctx->valid()) {
        delete ctx;
        SetError(8);
        return nullptr;
    }
    ctx->set_tid(static_cast<DWORD>(gettid()));
    Bind(ctx, true);
    return ctx;
}

void AdoptContext(ThreadContext* ctx, bool signalExitOnThreadExit) noexcept {
    ctx->AddRef();
    Bind(ctx, signalExitOnThreadExit);
}

Ref<KernelObject> MakeThreadObject(ThreadContext* ctx) noexcept {
    if (ctx == nullptr) return {};
    return Ref<KernelObject>::Adopt(new (std::nothrow) ThreadObject(ctx));
}

ThreadContext* ThreadOfObject(KernelObject* obj) noexcept {
    if (obj == nullptr || obj->kind() != ObjectKind::Thread) return nullptr;
    return static_cast<ThreadObject*>(obj)->context();
}

}  // namespace pal::detail

namespace pal {

// Timer wake-ups of the engines are sub-millisecond; the default 50 us slack would dominate them.
void SetFineTimerSlack() noexcept { prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL); }

uint64_t ApcWakeWrites() noexcept { return detail::g_apcWakeWrites.load(std::memory_order_relaxed); }
}  // namespace pal
