/*
 * Keeps one engine's posted records in two places: a shared stack headed by m_top, and a FIFO
 * (m_head, m_tail) that needs no synchronisation because one thread works on it. m_top is also the
 * state word: Push puts a record there, Collect swaps in kCollecting, Idle turns kCollecting into
 * null, and Close sets kClosed for good. Idle therefore follows a Collect, and a record pushed in
 * between makes it fail.
 */
#include "engine/post_list.h"

#include <cstdint>

namespace mabrin {
namespace {

// The next link of the last one in a chain: a listed link is never null.
PostLink* const kLast = reinterpret_cast<PostLink*>(uintptr_t{1});
// Tops without records: the engine looks at the list before it sleeps, or the list is closed.
PostLink* const kCollecting = reinterpret_cast<PostLink*>(uintptr_t{2});
PostLink* const kClosed = reinterpret_cast<PostLink*>(uintptr_t{3});

std::atomic_ref<PostLink*> Next(PostLink* link) noexcept { return std::atomic_ref<PostLink*>(link->next); }

// Takes the link for one list; false when it is in one already.
bool Claim(PostLink* link) noexcept {
    // Null is the one value that means unlisted, so of two threads posting the same link just one
    // wins. The acquire pairs with the release stores of null in Pop and Push.
    PostLink* free = nullptr;
    return Next(link).compare_exchange_strong(free, kLast, std::memory_order_acquire,
                                              std::memory_order_relaxed);
}

}  // namespace

CPostList::Result CPostList::Push(PostLink* link) noexcept {
    if (!Claim(link)) return Result::kListed;
    PostLink* top = m_top.load(std::memory_order_relaxed);
    for (;;) {
        if (top == kClosed) {
            // Gives the claim back, so the refused record can still be queued another way.
            Next(link).store(nullptr, std::memory_order_release);
            return Result::kClosed;
        }
        // A marker must not end up as a next link, so the first record over null or kCollecting
        // ends the chain. Pushing A then B gives B -> A -> kLast.
        Next(link).store(top == nullptr || top == kCollecting ? kLast : top, std::memory_order_relaxed);
        if (m_top.compare_exchange_weak(top, link, std::memory_order_release, std::memory_order_relaxed))
            return top == nullptr ? Result::kWake : Result::kQueued;
    }
}

CPostList::Result CPostList::Append(PostLink* link) noexcept {
    if (m_top.load(std::memory_order_relaxed) == kClosed) return Result::kClosed;
    if (!Claim(link)) return Result::kListed;
    if (m_tail == nullptr) {
        m_head = link;
    } else {
        Next(m_tail).store(link, std::memory_order_relaxed);
    }
    m_tail = link;
    return Result::kQueued;
}

void CPostList::AppendChain(PostLink* top) noexcept {
    // The stack holds the newest first: reversed, it goes behind the FIFO's last link.
    PostLink* reversed = kLast;
    // C -> B -> A becomes A -> B -> C; top, the newest, ends up as the tail.
    for (PostLink* link = top; link != kLast;) {
        PostLink* next = Next(link).load(std::memory_order_relaxed);
        Next(link).store(reversed, std::memory_order_relaxed);
        reversed = link;
        link = next;
    }
    if (m_tail == nullptr) {
        m_head = reversed;
    } else {
        Next(m_tail).store(reversed, std::memory_order_relaxed);
    }
    m_tail = top;
}

void CPostList::Collect() noexcept {
    PostLink* top = m_top.load(std::memory_order_relaxed);
    for (;;) {
        if (top == kCollecting || top == kClosed) return;
        if (m_top.compare_exchange_weak(top, kCollecting, std::memory_order_acquire,
                                        std::memory_order_relaxed))
            break;
    }
    if (top != nullptr) AppendChain(top);
}

PostLink* CPostList::Pop() noexcept {
    PostLink* link = m_head;
    if (link == nullptr) return nullptr;
    PostLink* next = Next(link).load(std::memory_order_relaxed);
    m_head = next == kLast ? nullptr : next;
    if (m_head == nullptr) m_tail = nullptr;
    // Comes last: once null is visible another thread may claim the link and overwrite next.
    Next(link).store(nullptr, std::memory_order_release);
    return link;
}

bool CPostList::Idle() noexcept {
    PostLink* top = kCollecting;
    if (m_top.compare_exchange_strong(top, nullptr, std::memory_order_acq_rel, std::memory_order_acquire))
        return true;
    // Null means pushers already wake the engine. With a record on top the answer is false, and
    // the caller has to collect again before it sleeps.
    return top == nullptr || top == kClosed;
}

void CPostList::Close() noexcept {
    PostLink* top = m_top.exchange(kClosed, std::memory_order_acquire);
    if (top != nullptr && top != kCollecting && top != kClosed) AppendChain(top);
}

}  // namespace mabrin
