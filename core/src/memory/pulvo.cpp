/*
 * Hands out blocks by size class and keeps freed ones for reuse in two layers: a cache per thread,
 * used without a lock, and shards shared by the threads, each with its own lock. Acquire tries the
 * cache, then the shards, then the heap; Release tries the cache, then a shard, and gives a block
 * to the heap only when a limit is reached. A block's first word points to its BlockList while it
 * is in use or cached, and is the free-list link while it lies in a shard. Locks nest as class
 * map, registry, shard.
 */
#include "memory/pulvo.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <new>
#include <vector>

#include "tavrin/results.h"

namespace common::mem {

namespace {

// How far a class may exceed the block size it serves; a size with no class that close above it
// gets one of its own.
constexpr uint32_t kMaxClassMargin = 32;

void* HeapAllocate(size_t bytes) noexcept { return std::malloc(bytes); }
void HeapRelease(void* block) noexcept { std::free(block); }

// n + header rounded up to 8, or 0 when that does not fit 32 bits.
uint32_t BlockSizeFor(uint32_t wanted) noexcept {
    // The sum is made in 64 bits so that a huge wanted cannot wrap. Adding 7 and clearing the low
    // three bits rounds up: 17 bytes with the header become 24, while 16 stay 16.
    const uint64_t size = (static_cast<uint64_t>(wanted) + CPulvo::kHeaderSize + 7) & ~uint64_t{7};
    // Callers take 0 as failure: AcquireSlow answers it with a null block, SetMaxMemSize with
    // E_INVALIDARG.
    return size > UINT32_MAX ? 0 : static_cast<uint32_t>(size);
}

// Whoever takes a block off a free list must overwrite the link with the BlockList pointer,
// because Release reads this word to find the block's class.
void*& NextOf(void* block) noexcept { return *static_cast<void**>(block); }

// Only the lock holder writes a shard's idle count, so a load and a store suffice.
void AddIdle(std::atomic<uint32_t>& idle, int32_t delta) noexcept {
    // A delta of -1 becomes the largest unsigned value, and the wrapping sum then subtracts one.
    idle.store(idle.load(std::memory_order_relaxed) + static_cast<uint32_t>(delta),
               std::memory_order_relaxed);
}

// A thread cache's counters have one writer, its thread; others only read them.
void Bump(std::atomic<uint64_t>& counter, uint64_t by = 1) noexcept {
    counter.store(counter.load(std::memory_order_relaxed) + by, std::memory_order_relaxed);
}

// A cached block keeps its header (the list it came from) and is linked through its next word.
void*& CachedNextOf(void* block) noexcept {
    // This word lies in the caller's bytes, so a cached block must have room for a pointer behind
    // its header.
    return *reinterpret_cast<void**>(static_cast<char*>(block) + CPulvo::kHeaderSize);
}

// Guards every pool's list of attached caches and each cache's pool pointer. Taken before any lock of a pool
// except the class map's. Constant-initialised and with nothing to destroy, so threads that end after the
// static destructors ran still find it, and no block is left behind when the library is unloaded.
constinit std::mutex g_cacheRegistry;

std::mutex& CacheRegistry() { return g_cacheRegistry; }

uint64_t NextPoolId() noexcept {
    // Starts at 1 because 0 in a CacheSlot means no pool. Ids are not reused, so a slot left from
    // a destroyed pool cannot match a new pool at the same address.
    static std::atomic<uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

// One thread's idle blocks of one pool, in bins by class index, with pages of bins made on first
// use. While the pool lives only the owning thread changes the bins. The destructor frees the
// pages but no blocks, so those must have been flushed or freed before.
struct CPulvo::ThreadCache {
    static constexpr uint32_t kPageBins = 64;
    static constexpr uint32_t kPages = 64;
    // Classes made later than this many go past the cache.
    static constexpr uint32_t kClasses = kPageBins * kPages;

    struct Bin {
        void* head = nullptr;
        std::atomic<uint32_t> count{0};  // written by the owning thread only
    };

    uint64_t poolId = 0;     // the owning thread's key, read by it only
    CPulvo* pool = nullptr;  // null once the pool is gone; guarded by the registry
    ThreadCache* prev = nullptr;
    ThreadCache* next = nullptr;
    // The shard that SpillCache fills and where RefillCache starts its search.
    uint32_t home = 0;
    // Full sizes, headers included, of the blocks in all bins; the release paths hold it against
    // kThreadCacheBytes.
    uint64_t bytes = 0;
    // One counter per outcome keeps the common ones at one store: a hit is an acquire and a served one,
    // a kept release a release and a pooled one.
    std::atomic<uint64_t> hits{0};    // acquires answered by the cache
    std::atomic<uint64_t> misses{0};  // acquires that went on to the shards or the heap
    std::atomic<uint64_t> kept{0};    // releases into the cache
    std::atomic<Bin*> pages[kPages] = {};

    ~ThreadCache() {
        for (auto& page : pages) delete[] page.load(std::memory_order_relaxed);
    }

    // Owner only; null while the class's page is missing.
    Bin* FindBin(uint32_t index) noexcept {
        if (index >= kClasses) return nullptr;
        // Class index 130, for example, is bin 2 of page 2.
        Bin* page = pages[index / kPageBins].load(std::memory_order_relaxed);
        return page == nullptr ? nullptr : &page[index % kPageBins];
    }

    // Owner only; null when a page cannot be made.
    Bin* BinOf(uint32_t index) noexcept {
        // The index is not checked here as it is in FindBin, so callers must make sure it is below
        // kClasses.
        std::atomic<Bin*>& slot = pages[index / kPageBins];
        Bin* page = slot.load(std::memory_order_relaxed);
        if (page == nullptr) {
            page = new (std::nothrow) Bin[kPageBins];
            if (page == nullptr) return nullptr;
            // Pairs with the acquire load in CountOf: another thread that sees the page also sees
            // its bins initialised.
            slot.store(page, std::memory_order_release);
        }
        return &page[index % kPageBins];
    }

    // Any thread, with the registry locked.
    uint32_t CountOf(uint32_t index) const noexcept {
        const Bin* page = pages[index / kPageBins].load(std::memory_order_acquire);
        return page == nullptr ? 0 : page[index % kPageBins].count.load(std::memory_order_relaxed);
    }

    // Expects the header to name the block's BlockList already. No cap is checked here; the
    // release paths test theirs before they call.
    void Push(Bin& bin, void* block, uint32_t size) noexcept {
        CachedNextOf(block) = bin.head;
        bin.head = block;
        bin.count.store(bin.count.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        bytes += size;
    }

    // Hands back the block pushed last. The size must be the one given to Push, or bytes drifts
    // away from what the bins hold.
    void* Pop(Bin& bin, uint32_t size) noexcept {
        void* block = bin.head;
        if (block == nullptr) return nullptr;
        bin.head = CachedNextOf(block);
        bin.count.store(bin.count.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
        bytes -= size;
        return block;
    }
};

namespace {

// The calling thread's cache of the pool it used last; trivially destructible, so valid through thread exit.
struct CacheSlot {
    // When this equals the id of a live pool, cache is not null; the quick paths in Acquire and
    // Release rely on that.
    uint64_t poolId = 0;
    CPulvo::ThreadCache* cache = nullptr;
    bool ended = false;  // the thread's caches were handed back: no new one is made
};
constinit thread_local CacheSlot t_slot{};

// Every cache the thread made; handed back to their pools when the thread ends.
struct ThreadCaches {
    std::vector<CPulvo::ThreadCache*> caches;
    ~ThreadCaches() { CPulvo::EndThreadCaches(caches); }
};
thread_local ThreadCaches t_caches;

}  // namespace

const HeapHooks& CHeap() noexcept {
    static constexpr HeapHooks kHeap{&HeapAllocate, &HeapRelease};
    return kHeap;
}

void CPulvo::EndThreadCaches(std::vector<ThreadCache*>& caches) noexcept {
    // Set before anything else, because other objects of the thread may still release blocks while
    // they are destroyed. LocalCache then yields null and those blocks go to the shards.
    t_slot = CacheSlot{0, nullptr, true};
    {
        // No pool can finish its destructor while this is held, so a pool pointer that is not null
        // stays usable throughout the loop.
        std::lock_guard registry(CacheRegistry());
        for (ThreadCache* cache : caches) {
            CPulvo* pool = cache->pool;
            // The pool's destructor has already freed this cache's blocks, and the list its links
            // belonged to is gone.
            if (pool == nullptr) continue;
            pool->FlushCacheLocked(*cache);
            if (cache->prev != nullptr)
                cache->prev->next = cache->next;
            else
                pool->m_caches = cache->next;
            if (cache->next != nullptr) cache->next->prev = cache->prev;
        }
    }
    // Needs no lock: after the unlinking no pool can reach these caches.
    for (ThreadCache* cache : caches) delete cache;
    caches.clear();
}

uint32_t CPulvo::SizeClass::Idle() const noexcept {
    uint32_t idle = 0;
    // Read without the shard locks, so the sum can be slightly out of date while other threads
    // work. Blocks in thread caches are not included.
    for (const ClassShard& shard : shards) idle += shard.idle.load(std::memory_order_relaxed);
    return idle;
}

uint32_t CPulvo::HomeShard() noexcept {
    // Threads are spread over the shards in the order they first use a pool.
    static std::atomic<uint32_t> next{0};
    // Chosen once per thread and the same for every pool. The remainder wraps, so with more
    // threads than shards some share a lock.
    thread_local const uint32_t home = next.fetch_add(1, std::memory_order_relaxed) % kShards;
    return home;
}

CPulvo::CPulvo(uint64_t byteLimit, const HeapHooks& heap)
    : m_id(NextPoolId()),
      m_heap(heap),
      m_table(new std::atomic<SizeClass*>[kTableMaxBlock / 8 + 1]()),
      m_byteLimit(byteLimit) {
    std::lock_guard guard(m_classesLock);
    // Block sizes 8 and 16 are served by the first of these classes, 24 and 32 by the second.
    CreateClassLocked(16);
    CreateClassLocked(32);
}

CPulvo::~CPulvo() {
    {
        // A thread that ends now waits for this lock in EndThreadCaches and then finds its pool
        // pointer null.
        std::lock_guard registry(CacheRegistry());
        try {
            // ReportLocked walks the class map, yet m_classesLock is not taken: no other thread
            // may call into the pool once its destructor runs.
            const std::string report = ReportLocked();
            std::fwrite(report.data(), 1, report.size(), stdout);
            std::fflush(stdout);
        } catch (const std::bad_alloc&) {
            // The blocks are still freed below.
        }
        // The caches' threads may live on: their blocks are freed here, the caches themselves by their
        // threads.
        for (ThreadCache* cache = m_caches; cache != nullptr; cache = cache->next) {
            for (auto& slot : cache->pages) {
                ThreadCache::Bin* page = slot.load(std::memory_order_relaxed);
                if (page == nullptr) continue;
                for (uint32_t index = 0; index < ThreadCache::kPageBins; ++index) {
                    while (void* block = page[index].head) {
                        page[index].head = CachedNextOf(block);
                        m_heap.release(block);
                    }
                    page[index].count.store(0, std::memory_order_relaxed);
                }
            }
            // Tells the owning thread that the cache is dead: EndThreadCaches then skips the
            // flush, and AttachCache deletes it at its next clean-up.
            cache->pool = nullptr;
        }
        m_caches = nullptr;
    }
    for (auto& [size, sizeClass] : m_classes) {
        for (ClassShard& shard : sizeClass->shards) {
            for (auto& list : shard.lists) {
                // A chunk is one heap allocation, so it is freed once by its base and never block
                // by block. Blocks of it that are still in use go with it.
                if (list->chunk != nullptr) {
                    m_heap.release(list->chunk);
                    continue;
                }
                // This reaches idle blocks only. Those still with callers have a header pointing
                // to a BlockList that dies with the pool, so they must be released before the pool
                // goes.
                for (void* block = list->freeHead; block != nullptr;) {
                    void* next = NextOf(block);
                    m_heap.release(block);
                    block = next;
                }
            }
        }
    }
}

CPulvo::SizeClass* CPulvo::FindClassLocked(uint32_t blockSize) const noexcept {
    // Block sizes are multiples of 8, so each slot stands for exactly one size.
    if (blockSize <= kTableMaxBlock) return m_table[blockSize / 8].load(std::memory_order_acquire);
    auto it = m_classes.lower_bound(blockSize);
    // Above the table, a block size N accepts a class of N + 32 but not one of N + 40. The sum is
    // made in 64 bits so that sizes near the 32-bit top do not wrap.
    if (it == m_classes.end() || static_cast<uint64_t>(blockSize) + kMaxClassMargin < it->first) {
        return nullptr;
    }
    return it->second.get();
}

CPulvo::SizeClass* CPulvo::FindClass(uint32_t blockSize) noexcept {
    if (blockSize <= kTableMaxBlock) {
        if (SizeClass* found = m_table[blockSize / 8].load(std::memory_order_acquire)) return found;
    }
    std::lock_guard guard(m_classesLock);
    // Looked up again under the lock, since another thread may have made the class after the
    // unlocked read.
    SizeClass* found = FindClassLocked(blockSize);
    return found != nullptr ? found : CreateClassLocked(blockSize);
}

// Passes over larger classes nearby, because the limit or chunk that SetMaxMemSize sets must
// belong to this very size.
CPulvo::SizeClass* CPulvo::ExactClassLocked(uint32_t blockSize) noexcept {
    auto it = m_classes.find(blockSize);
    return it != m_classes.end() ? it->second.get() : CreateClassLocked(blockSize);
}

// Needs m_classesLock and returns null when memory runs out. Classes stay until the pool dies, so
// the plain pointers in m_table and in BlockList::owner remain valid.
CPulvo::SizeClass* CPulvo::CreateClassLocked(uint32_t blockSize) noexcept {
    try {
        auto sizeClass = std::make_unique<SizeClass>();
        sizeClass->size = blockSize;
        sizeClass->index = m_nextClassIndex;
        // One class may fill about a quarter of a cache's byte budget. Large classes still get two
        // places, and the byte test on release then decides whether they are used.
        sizeClass->cacheBlocks = static_cast<uint32_t>(
            std::clamp<uint64_t>(kThreadCacheBytes / 4 / blockSize, 2, kThreadCacheBlocks));
        // Each shard starts with one list for blocks allocated singly. Its chunk is null, which is
        // how the release code tells these blocks from chunk blocks.
        for (uint32_t index = 0; index < kShards; ++index) {
            auto singles = std::make_unique<BlockList>();
            singles->owner = sizeClass.get();
            singles->shard = index;
            sizeClass->shards[index].singles = singles.get();
            sizeClass->shards[index].lists.push_back(std::move(singles));
        }
        SizeClass* made = sizeClass.get();
        auto [it, inserted] = m_classes.emplace(blockSize, std::move(sizeClass));
        if (!inserted) return it->second.get();
        // Raised only after the insert, so a failed attempt uses up no index.
        ++m_nextClassIndex;
        // Every block size this class now serves best: those up to 32 bytes below it.
        const uint32_t low = blockSize > kMaxClassMargin ? blockSize - kMaxClassMargin : 8;
        // Class 72 takes the slots 40 to 72 that are empty or hold a larger class. If class 48 is
        // made later, it takes over 40 and 48, while 56 to 72 stay with 72.
        for (uint32_t size = low; size <= blockSize && size <= kTableMaxBlock; size += 8) {
            std::atomic<SizeClass*>& slot = m_table[size / 8];
            SizeClass* current = slot.load(std::memory_order_relaxed);
            // The release store lets Acquire, which reads the slot without a lock, see a finished
            // class behind the pointer.
            if (current == nullptr || current->size > blockSize) slot.store(made, std::memory_order_release);
        }
        return made;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

// The caller must hold the lock of the m_shards entry with the same index as this class shard.
// Lists are tried in their order, single blocks first and then chunks by address.
void* CPulvo::TakeIdleLocked(ClassShard& shard) noexcept {
    if (shard.idle.load(std::memory_order_relaxed) == 0) return nullptr;
    for (auto& list : shard.lists) {
        if (list->idle == 0) continue;
        void* block = list->freeHead;
        list->freeHead = NextOf(block);
        --list->idle;
        AddIdle(shard.idle, -1);
        NextOf(block) = list.get();
        return block;
    }
    return nullptr;
}

CPulvo::ThreadCache* CPulvo::LocalCache() noexcept {
    const CacheSlot& slot = t_slot;
    // The slot remembers one pool only, so a thread that alternates between pools goes through the
    // search in AttachCache at each switch.
    return slot.poolId == m_id ? slot.cache : AttachCache();
}

CPulvo::ThreadCache* CPulvo::AttachCache() noexcept {
    // Tested before t_caches is touched, as that object may already be destroyed.
    if (t_slot.ended) return nullptr;
    std::vector<ThreadCache*>& caches = t_caches.caches;
    for (ThreadCache* cache : caches) {
        if (cache->poolId == m_id) {
            t_slot = CacheSlot{m_id, cache, false};
            return cache;
        }
    }
    auto* made = new (std::nothrow) ThreadCache;
    if (made == nullptr) return nullptr;
    made->poolId = m_id;
    made->home = HomeShard();
    {
        // A pool's destructor may be clearing the pool pointers of this thread's other caches, so
        // they are read with the registry locked.
        std::lock_guard registry(CacheRegistry());
        // Caches of pools that are gone hold no blocks any more.
        std::erase_if(caches, [](ThreadCache* cache) {
            if (cache->pool != nullptr) return false;
            delete cache;
            return true;
        });
        try {
            // Recorded with the thread before it joins the pool's list, so a failed push_back
            // leaves nothing to unlink.
            caches.push_back(made);
        } catch (const std::bad_alloc&) {
            delete made;
            return nullptr;
        }
        made->pool = this;
        // The new cache becomes the head and its prev stays null, which tells EndThreadCaches to
        // move m_caches when it unlinks it.
        made->next = m_caches;
        if (m_caches != nullptr) m_caches->prev = made;
        m_caches = made;
    }
    t_slot = CacheSlot{m_id, made, false};
    return made;
}

// Gives an idle block from the shards, or null when none is found. countAcquire is true only for a
// thread without a usable bin; otherwise the cache's misses counter already holds this acquire.
void* CPulvo::TakeShared(SizeClass& sizeClass, bool countAcquire) noexcept {
    const uint32_t home = HomeShard();
    void* block = nullptr;
    {
        Shard& shard = m_shards[home];
        std::lock_guard guard(shard.lock);
        if (countAcquire) ++shard.acquires;
        block = TakeIdleLocked(sizeClass.shards[home]);
        if (block != nullptr) ++shard.served;
    }
    // Idle blocks of the other shards before the heap.
    for (uint32_t step = 1; block == nullptr && step < kShards; ++step) {
        const uint32_t index = (home + step) % kShards;
        // An unlocked peek that spares the lock of an empty shard. A stale value costs at most a
        // needless heap block or a needless lock, since TakeIdleLocked tests again.
        if (sizeClass.shards[index].idle.load(std::memory_order_relaxed) == 0) continue;
        Shard& shard = m_shards[index];
        std::lock_guard guard(shard.lock);
        block = TakeIdleLocked(sizeClass.shards[index]);
        if (block != nullptr) ++shard.served;
    }
    return block;
}

void* CPulvo::MakeBlock(SizeClass& sizeClass) noexcept {
    const uint32_t size = sizeClass.size;
    BlockList* singles = sizeClass.shards[HomeShard()].singles;
    // The byte limit is not consulted here: it never refuses a block, it only decides what happens
    // on release. Both counts are raised before the heap call and taken back if that fails.
    m_bytesHeld.fetch_add(size, std::memory_order_relaxed);
    // For single blocks inUse counts all that belong to the list, idle ones too. It falls only
    // when a block moves to another list or returns to the heap.
    singles->inUse.fetch_add(1, std::memory_order_relaxed);
    void* block = m_heap.allocate(size);
    if (block == nullptr) {
        m_bytesHeld.fetch_sub(size, std::memory_order_relaxed);
        singles->inUse.fetch_sub(1, std::memory_order_relaxed);
        return nullptr;
    }
    NextOf(block) = singles;
    return block;
}

// Moves up to half the class's cache allowance from the first shard that has single blocks, under
// one lock, and returns one of them. With cacheBlocks 8 and ten idle blocks, four move, six stay,
// and three are left in the cache after the Pop.
void* CPulvo::RefillCache(ThreadCache& cache, SizeClass& sizeClass) noexcept {
    ThreadCache::Bin* bin = cache.BinOf(sizeClass.index);
    if (bin == nullptr) return nullptr;
    const uint32_t wanted = std::max<uint32_t>(sizeClass.cacheBlocks / 2, 1);
    for (uint32_t step = 0; step < kShards; ++step) {
        const uint32_t index = (cache.home + step) % kShards;
        ClassShard& classShard = sizeClass.shards[index];
        if (classShard.idle.load(std::memory_order_relaxed) == 0) continue;
        BlockList* singles = classShard.singles;
        void* taken = nullptr;
        uint32_t count = 0;
        {
            std::lock_guard guard(m_shards[index].lock);
            // Classes the cache serves have no chunks: their idle blocks are all in the single-block list.
            taken = singles->freeHead;
            void* last = nullptr;
            for (void* block = taken; block != nullptr && count < wanted; block = NextOf(block), ++count) {
                last = block;
            }
            if (count == 0) continue;
            // Cuts the chain behind last. The taken part now belongs to this thread alone, so its
            // headers can be rewritten after the lock is dropped.
            singles->freeHead = NextOf(last);
            NextOf(last) = nullptr;
            singles->idle -= count;
            AddIdle(classShard.idle, -static_cast<int32_t>(count));
        }
        for (void* block = taken; block != nullptr;) {
            // Read before the next write, because the link and the list pointer share the block's
            // first word.
            void* next = NextOf(block);
            NextOf(block) = singles;
            cache.Push(*bin, block, sizeClass.size);
            block = next;
        }
        return cache.Pop(*bin, sizeClass.size);
    }
    return nullptr;
}

// Moves up to count blocks to the cache's home shard, chaining them first so that one short lock
// is enough to splice them in. Blocks counted in another shard's list change over to the target's
// inUse.
void CPulvo::SpillCache(ThreadCache& cache, SizeClass& sizeClass, uint32_t count) noexcept {
    ThreadCache::Bin* bin = cache.BinOf(sizeClass.index);
    if (bin == nullptr) return;
    const uint32_t home = cache.home;
    ClassShard& classShard = sizeClass.shards[home];
    BlockList* target = classShard.singles;
    void* first = nullptr;
    void* last = nullptr;
    uint32_t moved = 0;
    uint32_t taken = 0;
    for (; taken < count; ++taken) {
        void* block = cache.Pop(*bin, sizeClass.size);
        if (block == nullptr) break;
        auto* list = static_cast<BlockList*>(NextOf(block));
        if (list != target) {
            list->inUse.fetch_sub(1, std::memory_order_relaxed);
            ++moved;
        }
        // Popping a, b and c builds the chain c, b, a. last stays at a, whose link is joined to
        // the old free list below.
        NextOf(block) = first;
        if (last == nullptr) last = block;
        first = block;
    }
    if (taken == 0) return;
    if (moved != 0) target->inUse.fetch_add(moved, std::memory_order_relaxed);
    std::lock_guard guard(m_shards[home].lock);
    NextOf(last) = target->freeHead;
    target->freeHead = first;
    target->idle += taken;
    AddIdle(classShard.idle, static_cast<int32_t>(taken));
}

void CPulvo::FlushCacheLocked(ThreadCache& cache) noexcept {
    for (auto& slot : cache.pages) {
        ThreadCache::Bin* page = slot.load(std::memory_order_relaxed);
        if (page == nullptr) continue;
        for (uint32_t index = 0; index < ThreadCache::kPageBins; ++index) {
            ThreadCache::Bin& bin = page[index];
            if (bin.head == nullptr) continue;
            // The cache does not store its classes, so the class is found through the header of
            // the bin's first block.
            SizeClass& sizeClass = *static_cast<BlockList*>(NextOf(bin.head))->owner;
            SpillCache(cache, sizeClass, bin.count.load(std::memory_order_relaxed));
        }
    }
    Shard& shard = m_shards[cache.home];
    std::lock_guard guard(shard.lock);
    // The totals pass to the home shard so that they outlive the cache. Statistics locks the
    // registry too and so cannot see them in both places.
    const uint64_t hits = cache.hits.exchange(0, std::memory_order_relaxed);
    const uint64_t kept = cache.kept.exchange(0, std::memory_order_relaxed);
    shard.acquires += hits + cache.misses.exchange(0, std::memory_order_relaxed);
    shard.served += hits;
    shard.releases += kept;
    shard.pooled += kept;
}

void* CPulvo::Acquire(uint32_t wanted, uint32_t* usable) noexcept {
    // The common case inline: a table class and a block in this thread's cache.
    const uint32_t blockSize = BlockSizeFor(wanted);
    if (blockSize != 0 && blockSize <= kTableMaxBlock) {
        SizeClass* sizeClass = m_table[blockSize / 8].load(std::memory_order_acquire);
        const CacheSlot& slot = t_slot;
        if (sizeClass != nullptr && slot.poolId == m_id) {
            ThreadCache* cache = slot.cache;
            // FindBin makes no page; a class this thread has not cached yet is left to
            // AcquireSlow, which does.
            ThreadCache::Bin* bin = cache->FindBin(sizeClass->index);
            if (bin != nullptr) {
                if (void* block = cache->Pop(*bin, sizeClass->size)) {
                    Bump(cache->hits);
                    // This is the room in the class, not the wanted size, and can be up to 39
                    // bytes more: 7 from the rounding and 32 from the class margin.
                    if (usable != nullptr) *usable = sizeClass->size - kHeaderSize;
                    return static_cast<char*>(block) + kHeaderSize;
                }
            }
        }
    }
    return AcquireSlow(blockSize, usable);
}

void* CPulvo::AcquireSlow(uint32_t blockSize, uint32_t* usable) noexcept {
    SizeClass* sizeClass = blockSize != 0 ? FindClass(blockSize) : nullptr;
    if (sizeClass == nullptr) {
        if (usable != nullptr) *usable = 0;
        return nullptr;
    }
    const uint32_t size = sizeClass->size;
    void* block = nullptr;
    // Classes beyond the cache's index range work on the shards alone, and so does a thread that
    // is ending or could get no cache.
    ThreadCache* cache = sizeClass->index < ThreadCache::kClasses ? LocalCache() : nullptr;
    ThreadCache::Bin* bin = cache != nullptr ? cache->BinOf(sizeClass->index) : nullptr;
    if (bin != nullptr) {
        block = cache->Pop(*bin, size);
        // A class with an idle limit keeps its idle blocks in the shards, where the limit is checked.
        if (block == nullptr && sizeClass->imax.load(std::memory_order_relaxed) == 0) {
            block = RefillCache(*cache, *sizeClass);
        }
        if (block != nullptr) {
            // A refill from a shard counts as a hit as well, which is why RefillCache leaves the
            // shard's served counter alone.
            Bump(cache->hits);
        } else {
            Bump(cache->misses);
            block = TakeShared(*sizeClass, false);
        }
    } else {
        block = TakeShared(*sizeClass, true);
    }
    if (block == nullptr) block = MakeBlock(*sizeClass);
    if (block == nullptr) {
        if (usable != nullptr) *usable = 0;
        return nullptr;
    }
    if (usable != nullptr) *usable = size - kHeaderSize;
    return static_cast<char*>(block) + kHeaderSize;
}

bool CPulvo::Cacheable(const BlockList& list) const noexcept {
    // Chunk blocks go home to their chunk, and blocks of a class with an idle limit to the shards, where the
    // limit is checked; a release that finds the byte limit reached goes on to the heap.
    const SizeClass& sizeClass = *list.owner;
    if (list.chunk != nullptr || sizeClass.imax.load(std::memory_order_relaxed) != 0) return false;
    const uint64_t byteLimit = m_byteLimit.load(std::memory_order_relaxed);
    // A limit of 0 means none. The bytes held include blocks in use, so caching can stop even when
    // little lies idle.
    return byteLimit == 0 || m_bytesHeld.load(std::memory_order_relaxed) < byteLimit;
}

void CPulvo::Release(void* p) noexcept {
    if (p == nullptr) return;
    // The pointer must come from Acquire of this pool and its header must be untouched, since list
    // and class are found through that header alone.
    void* block = static_cast<char*>(p) - kHeaderSize;
    auto* list = static_cast<BlockList*>(NextOf(block));
    if (list == nullptr) return;
    // The common case inline: room in this thread's cache.
    const CacheSlot& slot = t_slot;
    if (slot.poolId == m_id && Cacheable(*list)) {
        ThreadCache* cache = slot.cache;
        const SizeClass& sizeClass = *list->owner;
        ThreadCache::Bin* bin = cache->FindBin(sizeClass.index);
        if (bin != nullptr && bin->count.load(std::memory_order_relaxed) < sizeClass.cacheBlocks &&
            cache->bytes + sizeClass.size <= kThreadCacheBytes) {
            cache->Push(*bin, block, sizeClass.size);
            Bump(cache->kept);
            return;
        }
    }
    ReleaseSlow(block);
}

void CPulvo::ReleaseSlow(void* block) noexcept {
    auto* list = static_cast<BlockList*>(NextOf(block));
    SizeClass& sizeClass = *list->owner;
    ThreadCache* cache = nullptr;
    ThreadCache::Bin* bin = nullptr;
    // The order of the tests matters: BinOf needs an index in range, and LocalCache may allocate,
    // so it is asked only for a block that may be cached.
    if (sizeClass.index < ThreadCache::kClasses && Cacheable(*list) && (cache = LocalCache()) != nullptr &&
        (bin = cache->BinOf(sizeClass.index)) != nullptr) {
        const uint32_t size = sizeClass.size;
        const uint32_t count = bin->count.load(std::memory_order_relaxed);
        if (count >= sizeClass.cacheBlocks) {
            // Giving back just over half leaves room for the next releases without a lock: of 8
            // cached blocks 5 go, and with this one 4 remain.
            SpillCache(*cache, sizeClass, count / 2 + 1);
        } else if (cache->bytes + size > kThreadCacheBytes) {
            // The byte budget is used up, perhaps by other classes. This class's whole bin goes,
            // and if that makes too little room the block itself goes to a shard.
            SpillCache(*cache, sizeClass, count);
        }
        if (cache->bytes + size <= kThreadCacheBytes) {
            cache->Push(*bin, block, size);
            Bump(cache->kept);
            return;
        }
    }
    ReleaseShared(block);
}

void CPulvo::ReleaseShared(void* block) noexcept {
    auto* list = static_cast<BlockList*>(NextOf(block));
    SizeClass* sizeClass = list->owner;
    // A single block joins the releasing thread's shard, so a thread that frees what another made works
    // under its own lock; a chunk block goes back to its chunk.
    const uint32_t index = list->chunk == nullptr ? HomeShard() : list->shard;
    ClassShard& classShard = sizeClass->shards[index];
    BlockList* target = list->chunk == nullptr ? classShard.singles : list;
    {
        Shard& shard = m_shards[index];
        std::lock_guard guard(shard.lock);
        ++shard.releases;
        bool toHeap = false;
        if (list->chunk == nullptr) {
            const uint32_t imax = sizeClass->imax.load(std::memory_order_relaxed);
            const uint64_t byteLimit = m_byteLimit.load(std::memory_order_relaxed);
            // Tested before this block is counted: with an imax of 4 and four blocks idle, the
            // fifth goes to the heap. Chunk blocks skip the test because they cannot be freed on
            // their own.
            toHeap = (imax != 0 && sizeClass->Idle() >= imax) ||
                     (byteLimit != 0 && m_bytesHeld.load(std::memory_order_relaxed) >= byteLimit);
        }
        if (!toHeap) {
            NextOf(block) = target->freeHead;
            target->freeHead = block;
            ++target->idle;
            AddIdle(classShard.idle, 1);
            ++shard.pooled;
            if (target != list) {
                list->inUse.fetch_sub(1, std::memory_order_relaxed);
                target->inUse.fetch_add(1, std::memory_order_relaxed);
            }
            return;
        }
    }
    // The shard lock is already dropped here, so a slow heap call holds up no other thread.
    m_bytesHeld.fetch_sub(sizeClass->size, std::memory_order_relaxed);
    list->inUse.fetch_sub(1, std::memory_order_relaxed);
    m_heap.release(block);
}

// A blockSize of 0 sets the byte limit; otherwise amount sets the idle limit of the class of
// exactly that size, and with bit 63 set the blocks are also allocated ahead in one chunk.
HRESULT CPulvo::SetMaxMemSize(uint32_t perThread, uint32_t blockSize, uint64_t amount) noexcept {
    // No pool of its own is ever attached to a thread.
    if (perThread != 0) return S_OK;
    if (blockSize == 0) {
        // An amount of 0 switches the limit off here, whereas the CMemoryPool constructor replaces
        // 0 with a default.
        m_byteLimit.store(amount, std::memory_order_relaxed);
        return S_OK;
    }
    const uint32_t size = BlockSizeFor(blockSize);
    if (size == 0) return E_INVALIDARG;
    // Only the low 32 bits of amount count as bytes, which also drops the flag in bit 63. With a
    // size of 72, 1000 gives 13 blocks; 50 gives 0, raised to 1 because an imax of 0 would mean no
    // limit.
    const uint32_t count = std::max<uint32_t>(static_cast<uint32_t>(amount) / size, 1);

    if ((amount & (uint64_t{1} << 63)) == 0) {
        std::lock_guard guard(m_classesLock);
        SizeClass* sizeClass = ExactClassLocked(size);
        if (sizeClass == nullptr) return E_OUTOFMEMORY;
        // Acts on later releases only; blocks already idle beyond the limit are not trimmed.
        sizeClass->imax.store(count, std::memory_order_relaxed);
        return S_OK;
    }

    const uint64_t bytes = static_cast<uint64_t>(count) * size;
    // Allocated before any lock is taken. If the class or the list cannot be made, the release at
    // the end gives the chunk back.
    auto* chunk = static_cast<char*>(m_heap.allocate(bytes));
    if (chunk == nullptr) return E_OUTOFMEMORY;
    SizeClass* sizeClass = nullptr;
    {
        std::lock_guard guard(m_classesLock);
        sizeClass = ExactClassLocked(size);
    }
    if (sizeClass != nullptr) {
        try {
            const uint32_t home = HomeShard();
            auto list = std::make_unique<BlockList>();
            list->owner = sizeClass;
            list->shard = home;
            list->chunk = chunk;
            list->idle = count;
            // Chain the blocks in address order so they are handed out front to back.
            for (uint32_t i = 0; i < count; ++i) {
                char* block = chunk + static_cast<uint64_t>(i) * size;
                NextOf(block) = i + 1 < count ? block + size : nullptr;
            }
            list->freeHead = chunk;
            ClassShard& classShard = sizeClass->shards[home];
            std::lock_guard guard(m_shards[home].lock);
            auto& lists = classShard.lists;
            // Places the list behind the single-block list, whose chunk is null, and keeps the
            // chunks in address order. std::less orders pointers of separate allocations, which a
            // plain < does not promise.
            auto at = std::upper_bound(lists.begin(), lists.end(), chunk, [](char* base, const auto& entry) {
                return std::less<char*>()(base, entry->chunk);
            });
            // The last step that can throw, so the counts below change only once the list is in
            // place.
            lists.insert(at, std::move(list));
            // An imax above 0 also makes Cacheable refuse the class, so blocks released from now
            // on stay out of the thread caches.
            sizeClass->imax.store(count, std::memory_order_relaxed);
            AddIdle(classShard.idle, static_cast<int32_t>(count));
            // Stays counted until the pool dies, since chunk blocks do not go back to the heap
            // singly.
            m_bytesHeld.fetch_add(bytes, std::memory_order_relaxed);
            return S_OK;
        } catch (const std::bad_alloc&) {
        }
    }
    m_heap.release(chunk);
    return E_OUTOFMEMORY;
}

PulvoStatistics CPulvo::Statistics() const noexcept {
    std::lock_guard registry(CacheRegistry());
    return StatisticsLocked();
}

PulvoStatistics CPulvo::StatisticsLocked() const noexcept {
    PulvoStatistics statistics;
    // The shards are locked one after another, so the totals under load are close but not a
    // picture of one moment. The caller's registry lock keeps the list of caches below from
    // changing.
    for (const Shard& shard : m_shards) {
        std::lock_guard guard(shard.lock);
        statistics.acquires += shard.acquires;
        statistics.served += shard.served;
        statistics.releases += shard.releases;
        statistics.pooled += shard.pooled;
    }
    for (const ThreadCache* cache = m_caches; cache != nullptr; cache = cache->next) {
        const uint64_t hits = cache->hits.load(std::memory_order_relaxed);
        const uint64_t kept = cache->kept.load(std::memory_order_relaxed);
        statistics.acquires += hits + cache->misses.load(std::memory_order_relaxed);
        statistics.served += hits;
        statistics.releases += kept;
        statistics.pooled += kept;
    }
    statistics.bytesHeld = m_bytesHeld.load(std::memory_order_relaxed);
    statistics.byteLimit = m_byteLimit.load(std::memory_order_relaxed);
    return statistics;
}

uint32_t CPulvo::CachedIdleLocked(const SizeClass& sizeClass) const noexcept {
    // CountOf does not check the index, so this test must come first.
    if (sizeClass.index >= ThreadCache::kClasses) return 0;
    uint32_t idle = 0;
    for (const ThreadCache* cache = m_caches; cache != nullptr; cache = cache->next) {
        idle += cache->CountOf(sizeClass.index);
    }
    return idle;
}

std::vector<PulvoClassInfo> CPulvo::Classes() const {
    std::vector<PulvoClassInfo> classes;
    // Report takes these two locks in the same order; reversing them in one place could deadlock
    // the two.
    std::lock_guard guard(m_classesLock);
    std::lock_guard registry(CacheRegistry());
    classes.reserve(m_classes.size());
    for (const auto& [size, sizeClass] : m_classes) {
        classes.push_back({size, sizeClass->Idle() + CachedIdleLocked(*sizeClass),
                           sizeClass->imax.load(std::memory_order_relaxed)});
    }
    return classes;
}

std::string CPulvo::Report() const {
    std::lock_guard guard(m_classesLock);
    std::lock_guard registry(CacheRegistry());
    return ReportLocked();
}

std::string CPulvo::ReportLocked() const {
    const PulvoStatistics counts = StatisticsLocked();
    const auto percent = [](uint64_t part, uint64_t whole) {
        // An unused pool has a whole of 0, and dividing by 1 instead prints 0.00%. With 150 of 200
        // acquires served the line shows 75.00%.
        return static_cast<double>(part) * 100.0 / static_cast<double>(whole == 0 ? 1 : whole);
    };
    char line[160];
    std::snprintf(line, sizeof(line), "\nprint acquire: %llu[%.2f%%], release: %llu[%.2f%%]\n",
                  static_cast<unsigned long long>(counts.acquires), percent(counts.served, counts.acquires),
                  static_cast<unsigned long long>(counts.releases), percent(counts.pooled, counts.releases));
    std::string text = line;
    for (const auto& [size, sizeClass] : m_classes) {
        // The size printed is that of the whole block, so it is larger than the usable size
        // Acquire reports by the header.
        std::snprintf(line, sizeof(line), "[%5u]idle: %2u, imax: %u\n", size,
                      sizeClass->Idle() + CachedIdleLocked(*sizeClass),
                      sizeClass->imax.load(std::memory_order_relaxed));
        text += line;
    }
    return text;
}

}  // namespace common::mem
