#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pool/pool_lock.h"
#include "tavrin/types.h"

namespace common::mem {

// Where the engine takes single blocks and chunks from; the C heap unless a test counts or fails calls.
struct HeapHooks {
    void* (*allocate)(size_t bytes) noexcept;
    void (*release)(void* block) noexcept;
};

const HeapHooks& CHeap() noexcept;

// Counters of one engine.
struct PulvoStatistics {
    uint64_t acquires = 0;
    uint64_t served = 0;  // acquires answered from idle blocks
    uint64_t releases = 0;
    uint64_t pooled = 0;  // releases kept for reuse
    uint64_t bytesHeld = 0;
    uint64_t byteLimit = 0;
};

struct PulvoClassInfo {
    uint32_t size = 0;
    uint32_t idle = 0;
    uint32_t imax = 0;
    friend bool operator==(const PulvoClassInfo&, const PulvoClassInfo&) = default;
};

// Size classes with free lists. Each block starts with an 8-byte header naming the list it belongs to;
// callers see the bytes behind it.
//
// The lists are striped over shards, each with its own lock, so threads sharing one pool do not all queue on
// one lock. A thread works in its own shard first and takes idle blocks from the others before it goes to
// the heap; a released single block joins the releasing thread's shard, a chunk block its chunk's list.
// Idle counts, limits, bytes held and the counters stay per class and per pool.
//
// In front of the shards each thread keeps a small cache of idle single blocks per pool and class, used
// without locks or atomic read-modify-writes; it moves blocks to and from its shard in batches, stays under
// a byte limit per thread, and is handed back to the pool when its thread ends. Its blocks and counters
// are part of the pool's idle counts, report and statistics. Classes with an idle limit bypass it, so the
// limit is kept exactly.
class CPulvo {
public:
    static constexpr uint32_t kHeaderSize = 8;
    // Byte limit of the core's pools.
    static constexpr uint64_t kCoreByteLimit = 0x2000000;
    static constexpr uint32_t kShards = 8;
    // Bytes of idle blocks one thread keeps for one pool.
    static constexpr uint64_t kThreadCacheBytes = 256 * 1024;
    // Blocks one thread keeps for one class at most.
    static constexpr uint32_t kThreadCacheBlocks = 64;

    explicit CPulvo(uint64_t byteLimit = 0, const HeapHooks& heap = CHeap());
    // Prints the statistics and frees every idle block and chunk; blocks still in use are left alone.
    ~CPulvo();
    CPulvo(const CPulvo&) = delete;
    CPulvo& operator=(const CPulvo&) = delete;

    // Null when the request cannot be met; *usable receives the usable size (0 with a null block).
    void* Acquire(uint32_t wanted, uint32_t* usable) noexcept;
    // p must come from this engine's Acquire, or be null.
    void Release(void* p) noexcept;
    // perThread is accepted and ignored; blockSize 0 sets the byte limit to amount.
    HRESULT SetMaxMemSize(uint32_t perThread, uint32_t blockSize, uint64_t amount) noexcept;

    PulvoStatistics Statistics() const noexcept;
    std::vector<PulvoClassInfo> Classes() const;
    // The text the destructor prints.
    std::string Report() const;

    struct ThreadCache;
    // Hands a thread's caches back to their pools as the thread ends.
    static void EndThreadCaches(std::vector<ThreadCache*>& caches) noexcept;

private:
    struct SizeClass;
    struct alignas(64) Shard {
        mutable CPoolLock lock;
        uint64_t acquires = 0;
        uint64_t served = 0;
        uint64_t releases = 0;
        uint64_t pooled = 0;
    };
    struct alignas(64) BlockList {
        SizeClass* owner;
        uint32_t shard;
        void* freeHead = nullptr;        // idle blocks, linked through their first word
        char* chunk = nullptr;           // null for blocks made one by one
        std::atomic<uint32_t> inUse{0};  // blocks of a single-block list not given back to the heap
        uint32_t idle = 0;
    };
    // A class's lists in one shard, guarded by that shard's lock.
    struct alignas(64) ClassShard {
        // Ordered by chunk address; the single-block list (address null) comes first.
        std::vector<std::unique_ptr<BlockList>> lists;
        BlockList* singles = nullptr;
        std::atomic<uint32_t> idle{0};  // written under the shard's lock, summed without it
    };
    struct SizeClass {
        uint32_t size = 0;
        uint32_t index = 0;        // order of creation: the class's slot in the thread caches
        uint32_t cacheBlocks = 0;  // blocks a thread cache keeps of this class
        std::atomic<uint32_t> imax{0};
        ClassShard shards[kShards];
        // Idle blocks in the shards; those in thread caches are not counted.
        uint32_t Idle() const noexcept;
    };

    // Block sizes answered by the direct table: every request up to 64 KiB.
    static constexpr uint32_t kTableMaxBlock = 65536 + kHeaderSize;

    static uint32_t HomeShard() noexcept;
    SizeClass* FindClass(uint32_t blockSize) noexcept;
    SizeClass* FindClassLocked(uint32_t blockSize) const noexcept;
    SizeClass* ExactClassLocked(uint32_t blockSize) noexcept;
    SizeClass* CreateClassLocked(uint32_t blockSize) noexcept;
    static void* TakeIdleLocked(ClassShard& shard) noexcept;
    // With the class map and the cache registry locked.
    std::string ReportLocked() const;

    void* AcquireSlow(uint32_t blockSize, uint32_t* usable) noexcept;
    void ReleaseSlow(void* block) noexcept;
    // A released block may join the thread's cache: a single block of a class without an idle limit, while
    // the byte limit is not reached.
    bool Cacheable(const BlockList& list) const noexcept;
    ThreadCache* LocalCache() noexcept;
    ThreadCache* AttachCache() noexcept;
    // The shards' idle blocks of the class, counting the acquire there when asked; null when none is idle.
    void* TakeShared(SizeClass& sizeClass, bool countAcquire) noexcept;
    // A new block from the heap, or null.
    void* MakeBlock(SizeClass& sizeClass) noexcept;
    void ReleaseShared(void* block) noexcept;
    void* RefillCache(ThreadCache& cache, SizeClass& sizeClass) noexcept;
    void SpillCache(ThreadCache& cache, SizeClass& sizeClass, uint32_t count) noexcept;
    // With the cache registry locked: the cache's blocks and counters go to its thread's shard.
    void FlushCacheLocked(ThreadCache& cache) noexcept;
    // With the cache registry locked: idle blocks of the class held by thread caches.
    uint32_t CachedIdleLocked(const SizeClass& sizeClass) const noexcept;
    PulvoStatistics StatisticsLocked() const noexcept;

    // Identifies the pool to the threads' caches; never reused, unlike its address.
    const uint64_t m_id;

    HeapHooks m_heap;
    Shard m_shards[kShards];
    // Guards the class map and writes to the table; taken before any shard lock.
    mutable CPoolLock m_classesLock;
    std::map<uint32_t, std::unique_ptr<SizeClass>> m_classes;
    // Block size / 8 -> the class an allocation of that block size uses, or null when one must be made.
    std::unique_ptr<std::atomic<SizeClass*>[]> m_table;
    std::atomic<uint64_t> m_byteLimit;
    std::atomic<uint64_t> m_bytesHeld{0};
    uint32_t m_nextClassIndex = 0;
    // Caches attached to this pool, linked through them; guarded by the process-wide cache registry lock.
    ThreadCache* m_caches = nullptr;
};

}  // namespace common::mem
