#include "memory/pulvo.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <new>

#include "tavrin/results.h"

namespace common::mem {

namespace {

constexpr uint32_t kMaxClassMargin = 32;

void* HeapAllocate(size_t bytes) noexcept { return std::malloc(bytes); }
void HeapRelease(void* block) noexcept { std::free(block); }

// n + header rounded up to 8, or 0 when that does not fit 32 bits.
uint32_t BlockSizeFor(uint32_t wanted) noexcept {
    const uint64_t size = (static_cast<uint64_t>(wanted) + CPulvo::kHeaderSize + 7) & ~uint64_t{7};
    return size > UINT32_MAX ? 0 : static_cast<uint32_t>(size);
}

void*& NextOf(void* block) noexcept { return *static_cast<void**>(block); }

// Only the lock holder writes a shard's idle count, so a load and a store suffice.
void AddIdle(std::atomic<uint32_t>& idle, int32_t delta) noexcept {
    idle.store(idle.load(std::memory_order_relaxed) + static_cast<uint32_t>(delta),
               std::memory_order_relaxed);
}

}  // namespace

const HeapHooks& CHeap() noexcept {
    static constexpr HeapHooks kHeap{&HeapAllocate, &HeapRelease};
    return kHeap;
}

uint32_t CPulvo::SizeClass::Idle() const noexcept {
    uint32_t idle = 0;
    for (const ClassShard& shard : shards) idle += shard.idle.load(std::memory_order_relaxed);
    return idle;
}

uint32_t CPulvo::HomeShard() noexcept {
    // Threads are spread over the shards in the order they first use a pool.
    static std::atomic<uint32_t> next{0};
    thread_local const uint32_t home = next.fetch_add(1, std::memory_order_relaxed) % kShards;
    return home;
}

CPulvo::CPulvo(uint64_t byteLimit, const HeapHooks& heap)
    : m_heap(heap), m_table(new std::atomic<SizeClass*>[kTableMaxBlock / 8 + 1]()), m_byteLimit(byteLimit) {
    std::lock_guard guard(m_classesLock);
    CreateClassLocked(16);
    CreateClassLocked(32);
}

CPulvo::~CPulvo() {
    try {
        const std::string report = ReportLocked();
        std::fwrite(report.data(), 1, report.size(), stdout);
        std::fflush(stdout);
    } catch (const std::bad_alloc&) {
        // The blocks are still freed below.
    }
    for (auto& [size, sizeClass] : m_classes) {
        for (ClassShard& shard : sizeClass->shards) {
            for (auto& list : shard.lists) {
                if (list->chunk != nullptr) {
                    m_heap.release(list->chunk);
                    continue;
                }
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
    if (blockSize <= kTableMaxBlock) return m_table[blockSize / 8].load(std::memory_order_acquire);
    auto it = m_classes.lower_bound(blockSize);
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
    SizeClass* found = FindClassLocked(blockSize);
    return found != nullptr ? found : CreateClassLocked(blockSize);
}

CPulvo::SizeClass* CPulvo::ExactClassLocked(uint32_t blockSize) noexcept {
    auto it = m_classes.find(blockSize);
    return it != m_classes.end() ? it->second.get() : CreateClassLocked(blockSize);
}

CPulvo::SizeClass* CPulvo::CreateClassLocked(uint32_t blockSize) noexcept {
    try {
        auto sizeClass = std::make_unique<SizeClass>();
        sizeClass->size = blockSize;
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
        // Every block size this class now serves best: those up to 32 bytes below it.
        const uint32_t low = blockSize > kMaxClassMargin ? blockSize - kMaxClassMargin : 8;
        for (uint32_t size = low; size <= blockSize && size <= kTableMaxBlock; size += 8) {
            std::atomic<SizeClass*>& slot = m_table[size / 8];
            SizeClass* current = slot.load(std::memory_order_relaxed);
            if (current == nullptr || current->size > blockSize) slot.store(made, std::memory_order_release);
        }
        return made;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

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

void* CPulvo::Acquire(uint32_t wanted, uint32_t* usable) noexcept {
    const uint32_t blockSize = BlockSizeFor(wanted);
    SizeClass* sizeClass = blockSize != 0 ? FindClass(blockSize) : nullptr;
    if (sizeClass == nullptr) {
        if (usable != nullptr) *usable = 0;
        return nullptr;
    }
    const uint32_t size = sizeClass->size;
    const uint32_t home = HomeShard();
    void* block = nullptr;
    {
        Shard& shard = m_shards[home];
        std::lock_guard guard(shard.lock);
        ++shard.acquires;
        block = TakeIdleLocked(sizeClass->shards[home]);
        if (block != nullptr) ++shard.served;
    }
    // Idle blocks of the other shards before the heap.
    for (uint32_t step = 1; block == nullptr && step < kShards; ++step) {
        const uint32_t index = (home + step) % kShards;
        if (sizeClass->shards[index].idle.load(std::memory_order_relaxed) == 0) continue;
        Shard& shard = m_shards[index];
        std::lock_guard guard(shard.lock);
        block = TakeIdleLocked(sizeClass->shards[index]);
        if (block != nullptr) ++shard.served;
    }
    if (block == nullptr) {
        BlockList* singles = sizeClass->shards[home].singles;
        m_bytesHeld.fetch_add(size, std::memory_order_relaxed);
        singles->inUse.fetch_add(1, std::memory_order_relaxed);
        block = m_heap.allocate(size);
        if (block == nullptr) {
            m_bytesHeld.fetch_sub(size, std::memory_order_relaxed);
            singles->inUse.fetch_sub(1, std::memory_order_relaxed);
            if (usable != nullptr) *usable = 0;
            return nullptr;
        }
        NextOf(block) = singles;
    }
    if (usable != nullptr) *usable = size - kHeaderSize;
    return static_cast<char*>(block) + kHeaderSize;
}

void CPulvo::Release(void* p) noexcept {
    if (p == nullptr) return;
    void* block = static_cast<char*>(p) - kHeaderSize;
    auto* list = static_cast<BlockList*>(NextOf(block));
    if (list == nullptr) return;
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
    m_bytesHeld.fetch_sub(sizeClass->size, std::memory_order_relaxed);
    list->inUse.fetch_sub(1, std::memory_order_relaxed);
    m_heap.release(block);
}

HRESULT CPulvo::SetMaxMemSize(uint32_t perThread, uint32_t blockSize, uint64_t amount) noexcept {
    // No pool of its own is ever attached to a thread.
    if (perThread != 0) return S_OK;
    if (blockSize == 0) {
        m_byteLimit.store(amount, std::memory_order_relaxed);
        return S_OK;
    }
    const uint32_t size = BlockSizeFor(blockSize);
    if (size == 0) return E_INVALIDARG;
    const uint32_t count = std::max<uint32_t>(static_cast<uint32_t>(amount) / size, 1);

    if ((amount & (uint64_t{1} << 63)) == 0) {
        std::lock_guard guard(m_classesLock);
        SizeClass* sizeClass = ExactClassLocked(size);
        if (sizeClass == nullptr) return E_OUTOFMEMORY;
        sizeClass->imax.store(count, std::memory_order_relaxed);
        return S_OK;
    }

    const uint64_t bytes = static_cast<uint64_t>(count) * size;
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
            auto at = std::upper_bound(lists.begin(), lists.end(), chunk, [](char* base, const auto& entry) {
                return std::less<char*>()(base, entry->chunk);
            });
            lists.insert(at, std::move(list));
            sizeClass->imax.store(count, std::memory_order_relaxed);
            AddIdle(classShard.idle, static_cast<int32_t>(count));
            m_bytesHeld.fetch_add(bytes, std::memory_order_relaxed);
            return S_OK;
        } catch (const std::bad_alloc&) {
        }
    }
    m_heap.release(chunk);
    return E_OUTOFMEMORY;
}

PulvoStatistics CPulvo::Statistics() const noexcept {
    PulvoStatistics statistics;
    for (const Shard& shard : m_shards) {
        std::lock_guard guard(shard.lock);
        statistics.acquires += shard.acquires;
        statistics.served += shard.served;
        statistics.releases += shard.releases;
        statistics.pooled += shard.pooled;
    }
    statistics.bytesHeld = m_bytesHeld.load(std::memory_order_relaxed);
    statistics.byteLimit = m_byteLimit.load(std::memory_order_relaxed);
    return statistics;
}

std::vector<PulvoClassInfo> CPulvo::Classes() const {
    std::vector<PulvoClassInfo> classes;
    std::lock_guard guard(m_classesLock);
    classes.reserve(m_classes.size());
    for (const auto& [size, sizeClass] : m_classes) {
        classes.push_back({size, sizeClass->Idle(), sizeClass->imax.load(std::memory_order_relaxed)});
    }
    return classes;
}

std::string CPulvo::Report() const {
    std::lock_guard guard(m_classesLock);
    return ReportLocked();
}

std::string CPulvo::ReportLocked() const {
    const PulvoStatistics counts = Statistics();
    const auto percent = [](uint64_t part, uint64_t whole) {
        return static_cast<double>(part) * 100.0 / static_cast<double>(whole == 0 ? 1 : whole);
    };
    char line[160];
    std::snprintf(line, sizeof(line), "\nprint acquire: %llu[%.2f%%], release: %llu[%.2f%%]\n",
                  static_cast<unsigned long long>(counts.acquires), percent(counts.served, counts.acquires),
                  static_cast<unsigned long long>(counts.releases), percent(counts.pooled, counts.releases));
    std::string text = line;
    for (const auto& [size, sizeClass] : m_classes) {
        std::snprintf(line, sizeof(line), "[%5u]idle: %2u, imax: %u\n", size, sizeClass->Idle(),
                      sizeClass->imax.load(std::memory_order_relaxed));
        text += line;
    }
    return text;
}

}  // namespace common::mem
