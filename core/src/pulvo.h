#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pool_lock.h"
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
class CPulvo {
public:
    static constexpr uint32_t kHeaderSize = 8;
    // Byte limit of the core's pools.
    static constexpr uint64_t kCoreByteLimit = 0x2000000;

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

private:
    struct SizeClass;
    struct BlockList {
        SizeClass* owner;
        void* freeHead;  // idle blocks, linked through their first word
        char* chunk;     // null for blocks made one by one
        uint32_t inUse;  // blocks of a single-block list not given back to the heap
        uint32_t idle;
    };
    struct SizeClass {
        uint32_t size;
        uint32_t imax = 0;
        uint32_t idle = 0;
        BlockList* singles = nullptr;
        // Ordered by chunk address; the single-block list (address null) comes first.
        std::vector<std::unique_ptr<BlockList>> lists;
    };

    // Block sizes answered by the direct table: every request up to 64 KiB.
    static constexpr uint32_t kTableMaxBlock = 65536 + kHeaderSize;

    SizeClass* FindClassLocked(uint32_t blockSize) const noexcept;
    SizeClass* FindOrCreateClassLocked(uint32_t blockSize) noexcept;
    SizeClass* CreateClassLocked(uint32_t blockSize) noexcept;
    static void* TakeIdleLocked(SizeClass* sizeClass) noexcept;
    std::string ReportLocked() const;

    HeapHooks m_heap;
    mutable CPoolLock m_lock;
    std::map<uint32_t, std::unique_ptr<SizeClass>> m_classes;
    // Block size / 8 -> the class an allocation of that block size uses, or null when one must be made.
    std::unique_ptr<SizeClass*[]> m_table;
    uint64_t m_byteLimit;
    uint64_t m_bytesHeld = 0;
    uint64_t m_pooled = 0;
    uint64_t m_served = 0;
    uint64_t m_acquires = 0;
    uint64_t m_releases = 0;
};

}  // namespace common::mem
