/*
 * Recycles 256-byte blocks so that taking and giving them back seldom reaches the heap. Each
 * thread pops and pushes on a private list without a lock; an empty list is refilled in a batch
 * from one shared list behind a mutex, and one grown too long spills a batch there. Builds with
 * address or thread sanitizer replace both calls with plain heap calls.
 */
#include "memory/record_cache.h"

#include <mutex>
#include <new>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define MABRIN_RECORD_CACHE 0
#else
#define MABRIN_RECORD_CACHE 1
#endif

namespace mabrin {

#if MABRIN_RECORD_CACHE
namespace {

constexpr size_t kBlockSize = 256;  // room for a record; larger requests go to the heap
constexpr int kLocal = 64;          // blocks a thread keeps
constexpr int kMove = 32;           // blocks moved to or from the shared list at once
constexpr int kSharedMax = 4096;    // beyond this, blocks go back to the heap

// The link lies in the idle block's own first bytes, so giving a block back overwrites the start
// of its contents.
struct FreeBlock {
    FreeBlock* next;
};

struct Shared {
    std::mutex mutex;
    FreeBlock* head = nullptr;
    int count = 0;
};

Shared& SharedList() {
    static Shared* shared = new Shared;  // never destroyed: threads may end after static destructors ran
    return *shared;
}

struct LocalCache {
    FreeBlock* head = nullptr;
    int count = 0;

    ~LocalCache() {
        while (head != nullptr) {
            FreeBlock* block = head;
            head = block->next;
            ::operator delete(block);
        }
    }

    // Cuts off the kMove blocks given last as one chain. The walk has no null test, so the list
    // must hold more than kMove blocks; GiveRecordBlock calls at 65, which leaves 33.
    void Spill() noexcept {
        FreeBlock* first = head;
        FreeBlock* last = head;
        for (int i = 1; i < kMove; ++i) last = last->next;
        head = last->next;
        count -= kMove;
        Shared& shared = SharedList();
        {
            std::lock_guard lock(shared.mutex);
            // Tested before adding: a count of 4064 still takes the batch and ends at 4096.
            if (shared.count < kSharedMax) {
                last->next = shared.head;
                shared.head = first;
                shared.count += kMove;
                return;
            }
        }
        // Ends the chain, which still points at the blocks the thread keeps; the frees run after
        // the lock is dropped.
        last->next = nullptr;
        while (first != nullptr) {
            FreeBlock* block = first;
            first = block->next;
            ::operator delete(block);
        }
    }

    void Refill() noexcept {
        Shared& shared = SharedList();
        std::lock_guard lock(shared.mutex);
        for (int i = 0; i < kMove && shared.head != nullptr; ++i) {
            FreeBlock* block = shared.head;
            shared.head = block->next;
            --shared.count;
            block->next = head;
            head = block;
            ++count;
        }
    }
};

thread_local LocalCache t_cache;

}  // namespace

void* TakeRecordBlock(size_t size) {
    if (size > kBlockSize) return ::operator new(size);
    LocalCache& cache = t_cache;
    if (cache.head == nullptr) cache.Refill();
    if (FreeBlock* block = cache.head) {
        cache.head = block->next;
        --cache.count;
        return block;
    }
    // Full size whatever was asked, because the block may later serve any request up to
    // kBlockSize.
    return ::operator new(kBlockSize);
}

void GiveRecordBlock(void* block) noexcept {
    if (block == nullptr) return;
    LocalCache& cache = t_cache;
    auto* free = static_cast<FreeBlock*>(block);
    free->next = cache.head;
    cache.head = free;
    if (++cache.count > kLocal) cache.Spill();
}

#else

void* TakeRecordBlock(size_t size) { return ::operator new(size); }
void GiveRecordBlock(void* block) noexcept { ::operator delete(block); }

#endif

}  // namespace mabrin
