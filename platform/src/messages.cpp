// Thread message queues. A queue exists once its thread looked at it; its eventfd is kept readable exactly
// while a posted message or a quit is queued, so a message-aware wait returns at once for input left from
// before.

#include "pal/messages.h"

#include <unordered_map>

#include "pal/sysinfo.h"
#include "pal_internal.h"

namespace pal::detail {
namespace {

// Threads with a queue, by id; each entry holds a reference to the context.
struct Owners {
    std::mutex lock;
    std::unordered_map<DWORD, ThreadContext*> byTid;
};

Owners& TheOwners() noexcept {
    static Owners* owners = new Owners;  // never destroyed: threads may post during exit
    return *owners;
}

}  // namespace

// The map's reference is taken only after emplace has succeeded; if that throws, the context stays
// unregistered and its count is unchanged.
void RegisterQueueOwner(ThreadContext* ctx) noexcept {
    Owners& o = TheOwners();
    std::lock_guard<std::mutex> lock(o.lock);
    try {
        auto [it, added] = o.byTid.emplace(ctx->tid(), ctx);
        if (!added) {
            it->second->Release();
            it->second = ctx;
        }
        ctx->AddRef();
    } catch (...) {
    }
}

// The entry goes only if it still belongs to ctx, since the tid may have been registered again for
// another context. The release waits until the lock is gone, so whatever a last release triggers
// does not run under it.
void UnregisterQueueOwner(ThreadContext* ctx) noexcept {
    ThreadContext* found = nullptr;
    {
        Owners& o = TheOwners();
        std::lock_guard<std::mutex> lock(o.lock);
        auto it = o.byTid.find(ctx->tid());
        if (it != o.byTid.end() && it->second == ctx) {
            found = it->second;
            o.byTid.erase(it);
        }
    }
    if (found != nullptr) found->Release();
}

// Takes the reference under the lock, so the context cannot be unregistered and freed between the
// lookup and its use.
Ref<ThreadContext> FindQueueOwner(DWORD tid) noexcept {
    Owners& o = TheOwners();
    std::lock_guard<std::mutex> lock(o.lock);
    auto it = o.byTid.find(tid);
    if (it == o.byTid.end()) return {};
    return Ref<ThreadContext>::Share(it->second);
}

MessageQueue::MessageQueue() noexcept : m_fd(NewEventFd()) {}

MessageQueue::~MessageQueue() { CloseFd(m_fd); }

// Call with m_lock held after each change to m_queue or m_quit. The eventfd is touched only on a
// change of state: two posts signal it once, and it is drained when the last of them is removed
// with no quit pending.
void MessageQueue::UpdateSignalLocked() noexcept {
    const bool want = !m_queue.empty() || m_quit;
    if (want && !m_signalled) SignalEventFd(m_fd);
    if (!want && m_signalled) DrainEventFd(m_fd);
    m_signalled = want;
}

bool MessageQueue::Post(const Message& m) noexcept {
    std::lock_guard<std::mutex> lock(m_lock);
    try {
        m_queue.push_back(m);
    } catch (...) {
        return false;
    }
    UpdateSignalLocked();
    return true;
}

// A quit is a flag, not a queue entry, so it needs no allocation, and a second call before
// delivery only replaces the code.
void MessageQueue::PostQuit(int code) noexcept {
    std::lock_guard<std::mutex> lock(m_lock);
    m_quit = true;
    m_quitCode = code;
    UpdateSignalLocked();
}

// Posted messages come before the quit, even ones posted after it. Without remove the input stays
// queued and the eventfd stays readable.
bool MessageQueue::Peek(Message& out, bool remove) noexcept {
    std::lock_guard<std::mutex> lock(m_lock);
    if (!m_queue.empty()) {
        out = m_queue.front();
        if (remove) m_queue.pop_front();
    } else if (m_quit) {
        // Widened through intptr_t so that an exit code of -1 keeps its sign in the pointer-sized
        // wParam.
        out = {WM_QUIT, static_cast<uintptr_t>(static_cast<intptr_t>(m_quitCode)), 0};
        if (remove) m_quit = false;
    } else {
        return false;
    }
    UpdateSignalLocked();
    return true;
}

bool MessageQueue::HasInput() const noexcept {
    std::lock_guard<std::mutex> lock(m_lock);
    return !m_queue.empty() || m_quit;
}

}  // namespace pal::detail

using namespace pal::detail;

extern "C" {

PAL_API BOOL PeekMessageA(MSG* msg, HWND hwnd, UINT filterMin, UINT filterMax, UINT removeMessage) noexcept {
    if (msg == nullptr || hwnd != nullptr || filterMin != 0 || filterMax != 0) {
        SetError(ERROR_INVALID_PARAMETER);  // no windows, no filters
        return 0;
    }
    ThreadContext* ctx = CurrentContext();
    MessageQueue* queue = ctx == nullptr ? nullptr : ctx->messages(true);
    if (queue == nullptr) {
        SetError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
    MessageQueue::Message m{};
    // An empty queue is not treated as an error, so no error code is set here.
    if (!queue->Peek(m, (removeMessage & PM_REMOVE) != 0)) return 0;
    *msg = MSG{};
    msg->message = m.message;
    msg->wParam = m.wParam;
    msg->lParam = m.lParam;
    // The time of this peek, cut to 32 bits, not the time of posting.
    msg->time = static_cast<DWORD>(GetTickCount64());
    return 1;
}

// A thread without a registered queue is refused with ERROR_INVALID_THREAD_ID, so the receiver
// must have set up its queue before others post to it.
PAL_API BOOL PostThreadMessageA(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam) noexcept {
    Ref<ThreadContext> owner = FindQueueOwner(threadId);
    MessageQueue* queue = owner ? owner->messages(false) : nullptr;
    if (queue == nullptr) {
        SetError(ERROR_INVALID_THREAD_ID);
        return 0;
    }
    if (!queue->Post({message, wParam, lParam})) {
        SetError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
    return 1;
}

PAL_API void PostQuitMessage(int exitCode) noexcept {
    ThreadContext* ctx = CurrentContext();
    MessageQueue* queue = ctx == nullptr ? nullptr : ctx->messages(true);
    if (queue != nullptr) queue->PostQuit(exitCode);
}

PAL_API BOOL TranslateMessage(const MSG*) noexcept { return 0; }
PAL_API LRESULT DispatchMessageA(const MSG*) noexcept { return 0; }
PAL_API BOOL IsDialogMessageA(HWND, MSG*) noexcept { return 0; }
PAL_API HWND GetActiveWindow() noexcept { return nullptr; }

}  // extern "C"
