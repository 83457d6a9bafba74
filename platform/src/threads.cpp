// Threads the layer starts, thread ids, names, priorities and Sleep.
//
// CreateThread asked for the id returns only once the new thread has published its kernel id, so the id it
// gives equals what GetCurrentThreadId says inside; asked for none it returns at once, and what needs the id
// of the handle waits for it. A thread handle is signalled by the reaper after it joined the thread: by
// then the thread ran its thread-local destructors and can run no code of any library, so a pool that waits
// for its threads may let a plug-in unload.

#include "pal/threads.h"

#include <limits.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <string>

#include "pal/exceptions.h"
#include "pal_internal.h"

namespace pal::detail {
namespace {

thread_local DWORD t_tid = 0;

// Joins the layer's ended threads, then signals their handles.
class Reaper {
public:
    static Reaper& Instance() noexcept {
        static Reaper* reaper = new Reaper;  // never destroyed: threads may end during exit
        return *reaper;
    }

    void Enqueue(pthread_t thread, ThreadContext* ctx) noexcept {
        ctx->AddRef();
        std::unique_lock<std::mutex> lock(m_lock);
        try {
            if (!m_started) {
                pthread_t reaper{};
                if (pthread_create(&reaper, nullptr, Run, this) != 0) throw std::bad_alloc();
                pthread_detach(reaper);
                m_started = true;
            }
            m_queue.push_back({thread, ctx});
        } catch (...) {
            // Without the reaper the thread is left detached and its handle is signalled now.
            lock.unlock();
            pthread_detach(thread);
            ctx->MarkEnded();
            ctx->Release();
            return;
        }
        m_cv.notify_one();
    }

private:
    struct Item {
        pthread_t thread;
        ThreadContext* ctx;
    };

    static void* Run(void* self) noexcept {
        pthread_setname_np(pthread_self(), "pal-reaper");
        auto* r = static_cast<Reaper*>(self);
        for (;;) {
            Item item{};
            {
                std::unique_lock<std::mutex> lock(r->m_lock);
                r->m_cv.wait(lock, [r] { return !r->m_queue.empty(); });
                item = r->m_queue.front();
                r->m_queue.pop_front();
            }
            pthread_join(item.thread, nullptr);
            item.ctx->MarkEnded();
            item.ctx->Release();
        }
        return nullptr;
    }

    std::mutex m_lock;
    std::condition_variable m_cv;
    std::deque<Item> m_queue;
    bool m_started = false;
};

struct StartBlock {
    LPTHREAD_START_ROUTINE routine;
    void* arg;
    ThreadContext* ctx;
    bool waited;  // the creator waits for the id (its block lives on its stack), else the thread frees it
    std::mutex lock;
    std::condition_variable cv;
    bool published = false;
};

void* ThreadMain(void* p) noexcept {
    auto* block = static_cast<StartBlock*>(p);
    const LPTHREAD_START_ROUTINE routine = block->routine;
    void* const arg = block->arg;
    ThreadContext* const ctx = block->ctx;
    AdoptContext(ctx, false);
    t_tid = static_cast<DWORD>(gettid());
    ctx->set_tid(t_tid);
    pal::SetupAlternateSignalStack();
    if (block->waited) {
        std::lock_guard<std::mutex> lock(block->lock);
        block->published = true;
        block->cv.notify_one();  // block is gone once the creator wakes
    } else {
        delete block;
        ctx->Release();  // the block's reference: the thread holds its own now
    }
    routine(arg);
    Reaper::Instance().Enqueue(pthread_self(), ctx);
    return nullptr;
}

void ForgetTidInChild() noexcept { t_tid = 0; }

[[maybe_unused]] const int kAtFork = pthread_atfork(nullptr, nullptr, ForgetTidInChild);

ThreadContext* ThreadOfHandle(HANDLE h, Ref<KernelObject>& keep) noexcept {
    if (h == GetCurrentThread()) return CurrentContext();
    keep = LookupHandle(h);
    ThreadContext* ctx = ThreadOfObject(keep.get());
    if (ctx == nullptr) SetError(ERROR_INVALID_HANDLE);
    return ctx;
}

}  // namespace
}  // namespace pal::detail

using namespace pal::detail;

extern "C" {

PAL_API HANDLE CreateThread(SECURITY_ATTRIBUTES*, size_t stackSize, LPTHREAD_START_ROUTINE routine, void* arg,
                            DWORD flags, DWORD* threadId) noexcept {
    if (routine == nullptr || (flags & ~STACK_SIZE_PARAM_IS_A_RESERVATION) != 0) {
        SetError(ERROR_INVALID_PARAMETER);  // no suspended start
        return nullptr;
    }
    Ref<ThreadContext> ctx = Ref<ThreadContext>::Adopt(new (std::nothrow) ThreadContext);
    if (!ctx || !ctx->valid()) {
        SetError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    Ref<KernelObject> object = MakeThreadObject(ctx.get());
    if (!object) {
        SetError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    const bool waited = threadId != nullptr;
    StartBlock stackBlock{routine, arg, ctx.get(), true, {}, {}, false};
    StartBlock* block = &stackBlock;
    if (!waited) {
        block = new (std::nothrow) StartBlock{routine, arg, ctx.get(), false, {}, {}, false};
        if (block == nullptr) {
            SetError(ERROR_NOT_ENOUGH_MEMORY);
            return nullptr;
        }
        ctx->AddRef();  // the handle may be closed before the thread holds its context
    }
    // Registered before the thread starts, so a thread that runs always has its handle.
    HANDLE handle = RegisterHandle(std::move(object));
    if (handle == nullptr) {
        if (!waited) {
            delete block;
            ctx->Release();
        }
        return nullptr;
    }
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    const auto minimum = static_cast<size_t>(PTHREAD_STACK_MIN);
    if (stackSize != 0) pthread_attr_setstacksize(&attr, stackSize < minimum ? minimum : stackSize);
    pthread_t thread{};
    const int rc = pthread_create(&thread, &attr, ThreadMain, block);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        if (!waited) {
            delete block;
            ctx->Release();
        }
        CloseHandle(handle);
        SetLastErrorFromErrno(rc == EAGAIN ? ENOMEM : rc);
        return nullptr;
    }
    if (waited) {
        std::unique_lock<std::mutex> lock(block->lock);
        block->cv.wait(lock, [&] { return block->published; });
        *threadId = ctx->tid();
    }
    return handle;
}

PAL_API DWORD GetCurrentThreadId() noexcept {
    if (t_tid == 0) t_tid = static_cast<DWORD>(gettid());
    return t_tid;
}

PAL_API void Sleep(DWORD milliseconds) noexcept {
    if (milliseconds == 0) {
        sched_yield();
        return;
    }
    if (milliseconds == INFINITE) {
        for (;;) pause();
    }
    timespec ts{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

PAL_API BOOL SetThreadPriority(HANDLE thread, int priority) noexcept {
    int nice = 0;
    switch (priority) {
        case THREAD_PRIORITY_IDLE:
            break;
        case THREAD_PRIORITY_LOWEST:
            nice = 10;
            break;
        case THREAD_PRIORITY_BELOW_NORMAL:
            nice = 5;
            break;
        case THREAD_PRIORITY_NORMAL:
            nice = 0;
            break;
        case THREAD_PRIORITY_ABOVE_NORMAL:
            nice = -5;
            break;
        case THREAD_PRIORITY_HIGHEST:
            nice = -10;
            break;
        case THREAD_PRIORITY_TIME_CRITICAL:
            nice = -20;
            break;
        default:
            SetError(ERROR_INVALID_PARAMETER);
            return 0;
    }
    Ref<KernelObject> keep;
    ThreadContext* ctx = ThreadOfHandle(thread, keep);
    if (ctx == nullptr) return 0;
    if (ctx->ended()) {
        SetError(ERROR_GEN_FAILURE);
        return 0;
    }
    const auto tid =
        static_cast<pid_t>(ctx->WaitTid());  // a thread started without waiting may not have it yet
    sched_param param{};
    if (priority == THREAD_PRIORITY_IDLE) {
        if (sched_setscheduler(tid, SCHED_IDLE, &param) != 0) {
            SetLastErrorFromErrno(errno);
            return 0;
        }
        return 1;
    }
    if (sched_getscheduler(tid) == SCHED_IDLE && sched_setscheduler(tid, SCHED_OTHER, &param) != 0) {
        SetLastErrorFromErrno(errno);
        return 0;
    }
    if (setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice) != 0) {
        SetLastErrorFromErrno(errno);  // EPERM without CAP_SYS_NICE: 5
        return 0;
    }
    return 1;
}

}  // extern "C"

namespace pal {

void SetThreadName(const char* name, const char* systemName) noexcept {
    if (name == nullptr || systemName == nullptr) return;
    ThreadContext* ctx = CurrentContext();
    if (ctx != nullptr) ctx->set_name(name);
    char shortName[16] = {};
    std::memcpy(shortName, systemName, std::min<size_t>(std::strlen(systemName), 15));
    pthread_setname_np(pthread_self(), shortName);
}

void SetThreadName(const char* name) noexcept {
    if (name == nullptr) return;
    ThreadContext* ctx = CurrentContext();
    if (ctx != nullptr) ctx->set_name(name);
    // The OS keeps 15 bytes: the head and the tail, where the distinguishing numbers are.
    const size_t length = std::strlen(name);
    char shortName[16] = {};
    if (length <= 15) {
        std::memcpy(shortName, name, length);
    } else {
        std::memcpy(shortName, name, 9);
        shortName[9] = '~';
        std::memcpy(shortName + 10, name + length - 5, 5);
    }
    pthread_setname_np(pthread_self(), shortName);
}

size_t GetThreadName(char* buffer, size_t size) noexcept {
    ThreadContext* ctx = CurrentContext();
    std::string name = ctx != nullptr ? ctx->name() : std::string();
    if (name.empty()) {
        char os[16] = {};
        pthread_getname_np(pthread_self(), os, sizeof os);
        name = os;
    }
    if (buffer != nullptr && size > 0) {
        const size_t n = name.size() < size - 1 ? name.size() : size - 1;
        std::memcpy(buffer, name.data(), n);
        buffer[n] = '\0';
    }
    return name.size();
}

}  // namespace pal
