#pragma once

#include <atomic>
#include <cstddef>

namespace mabrin {

// The link a record is queued to an engine's post list by. null while it is in no list.
struct PostLink {
    PostLink* next = nullptr;
};

// Records posted to an engine without the OS queue. Other threads push onto a lock-free stack (one
// compare-and-swap, no lock, no allocation); the engine's thread takes the stack whole and keeps the records
// in post order in a private FIFO, where its own posts join them directly. A pusher wakes the engine only
// when the engine may be asleep on the list: after Idle, until its next Collect.
class CPostList {
public:
    enum class Result {
        kQueued,  // listed; the engine looks at the list before it sleeps
        kWake,    // listed while the engine may sleep: the pusher wakes it
        kListed,  // the link is already in a list (a record posted twice): use the OS queue
        kClosed,  // no post is taken any more
    };

    CPostList() noexcept = default;
    CPostList(const CPostList&) = delete;
    CPostList& operator=(const CPostList&) = delete;

    // Any thread.
    Result Push(PostLink* link) noexcept;
    // The engine's thread: its own posts go straight to the FIFO.
    Result Append(PostLink* link) noexcept;
    // The engine's thread: moves what other threads pushed to the FIFO, in push order.
    void Collect() noexcept;
    // The engine's thread: the FIFO's first link, free for its next post, or null.
    PostLink* Pop() noexcept;
    bool Empty() const noexcept { return m_head == nullptr; }
    // The engine's thread, before a wait that may block: true when nothing came since the last Collect.
    // Pushers wake the engine from now on.
    bool Idle() noexcept;
    // No push is taken any more; what was pushed goes to the FIFO. The engine's thread, or once none runs.
    void Close() noexcept;

private:
    void AppendChain(PostLink* top) noexcept;

    // Pushers write the top, the engine's thread the FIFO: each on a line of its own.
    alignas(64) std::atomic<PostLink*> m_top{nullptr};
    alignas(64) PostLink* m_head = nullptr;
    PostLink* m_tail = nullptr;
};

}  // namespace mabrin
