/*
 * Keeps released memory blocks by size class so that later requests can reuse them. Acquire rounds
 * a request to a block size, finds or makes its class, and takes an idle block or calls the heap
 * outside the lock. A block's first word names its BlockList while a caller has it and links to
 * the next idle block while it waits, so Release needs only the pointer. Helpers ending in Locked
 * expect m_lock held, except in the constructor and destructor. SetMaxMemSize sets when released
 * blocks go back to the heap, and can stock a class from one chunk.
 */
#include "pulvo.h"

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
    // The sum is taken in 64 bits so a wrap cannot pass as a small size: 20 wanted gives 32, while
    // 0xFFFFFFF1 reaches 0x100000000 and gives 0.
    const uint64_t size = (static_cast<uint64_t>(wanted) + CPulvo::kHeaderSize + 7) & ~uint64_t{7};
    return size > UINT32_MAX ? 0 : static_cast<uint32_t>(size);
}

void*& NextOf(void* block) noexcept { return *static_cast<void**>(block); }

}  // namespace

const HeapHooks& CHeap() noexcept {
    static constexpr HeapHooks kHeap{&HeapAllocate, &HeapRelease};
    return kHeap;
}

CPulvo::CPulvo(uint64_t byteLimit, const HeapHooks& heap)
    : m_heap(heap), m_table(new SizeClass*[kTableMaxBlock / 8 + 1]()), m_byteLimit(byteLimit) {
    // Block sizes 8 and 16 go to the first class, 24 and 32 to the second, so small requests find
    // a class ready.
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
        for (auto& list : sizeClass->lists) {
            // A chunk is a single heap allocation, so it is released whole and its blocks are not
            // walked.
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

CPulvo::SizeClass* CPulvo::FindClassLocked(uint32_t blockSize) const noexcept {
    if (blockSize <= kTableMaxBlock) return m_table[blockSize / 8];
    // Larger sizes have no table slot. The smallest class that fits is taken unless it wastes more
    // than 32 bytes: 70000 accepts a class of 70032 but not one of 70040.
    auto it = m_classes.lower_bound(blockSize);
    if (it == m_classes.end() || static_cast<uint64_t>(blockSize) + kMaxClassMargin < it->first) {
        return nullptr;
    }
    return it->second.get();
}

CPulvo::SizeClass* CPulvo::FindOrCreateClassLocked(uint32_t blockSize) noexcept {
    SizeClass* found = FindClassLocked(blockSize);
    return found != nullptr ? found : CreateClassLocked(blockSize);
}

CPulvo::SizeClass* CPulvo::CreateClassLocked(uint32_t blockSize) noexcept {
    try {
        auto sizeClass = std::make_unique<SizeClass>();
        sizeClass->size = blockSize;
        auto singles = std::make_unique<BlockList>(BlockList{sizeClass.get(), nullptr, nullptr, 0, 0});
        sizeClass->singles = singles.get();
        sizeClass->lists.push_back(std::move(singles));
        SizeClass* made = sizeClass.get();
        auto [it, inserted] = m_classes.emplace(blockSize, std::move(sizeClass));
        if (!inserted) return it->second.get();
        // Every block size this class now serves best: those up to 32 bytes below it.
        const uint32_t low = blockSize > kMaxClassMargin ? blockSize - kMaxClassMargin : 8;
        // Class 72 claims the slots for 40 to 72, but a slot held by a smaller class keeps it,
        // since that class wastes less.
        for (uint32_t size = low; size <= blockSize && size <= kTableMaxBlock; size += 8) {
            SizeClass*& slot = m_table[size / 8];
            if (slot == nullptr || slot->size > blockSize) slot = made;
        }
        return made;
    } catch (const std::bad_alloc&) {
        // Nothing after the emplace can throw, so a failure leaves no half-registered class
        // behind.
        return nullptr;
    }
}

void* CPulvo::TakeIdleLocked(SizeClass* sizeClass) noexcept {
    for (auto& list : sizeClass->lists) {
        if (list->idle == 0) continue;
        void* block = list->freeHead;
        list->freeHead = NextOf(block);
        --list->idle;
        --sizeClass->idle;
        NextOf(block) = list.get();
        return block;
    }
    return nullptr;
}

void* CPulvo::Acquire(uint32_t wanted, uint32_t* usable) noexcept {
    const uint32_t blockSize = BlockSizeFor(wanted);
    if (blockSize == 0) {
        if (usable != nullptr) *usable = 0;
        return nullptr;
    }
    SizeClass* sizeClass = nullptr;
    BlockList* singles = nullptr;
    uint32_t classSize = 0;
    {
        std::lock_guard guard(m_lock);
        sizeClass = FindOrCreateClassLocked(blockSize);
        if (sizeClass != nullptr) {
            ++m_acquires;
            classSize = sizeClass->size;
            if (sizeClass->idle != 0) {
                void* block = TakeIdleLocked(sizeClass);
                ++m_served;
                // The class may be larger than the request: 20 wanted takes a 32-byte block, of
                // which 24 are usable.
                if (usable != nullptr) *usable = classSize - kHeaderSize;
                return static_cast<char*>(block) + kHeaderSize;
            }
            singles = sizeClass->singles;
            // Charged before the heap call, so threads releasing meanwhile already see these
            // bytes; the failure path below takes the charge back.
            m_bytesHeld += classSize;
            ++singles->inUse;
        }
    }
    void* block = sizeClass != nullptr ? m_heap.allocate(classSize) : nullptr;
    if (block == nullptr) {
        if (sizeClass != nullptr) {
            std::lock_guard guard(m_lock);
            m_bytesHeld -= classSize;
            --singles->inUse;
        }
        if (usable != nullptr) *usable = 0;
        return nullptr;
    }
    // No lock is needed: no other thread knows the block yet, and its list lives as long as the
    // engine.
    NextOf(block) = singles;
    if (usable != nullptr) *usable = classSize - kHeaderSize;
    return static_cast<char*>(block) + kHeaderSize;
}

void CPulvo::Release(void* p) noexcept {
    if (p == nullptr) return;
    void* block = static_cast<char*>(p) - kHeaderSize;
    auto* list = static_cast<BlockList*>(NextOf(block));
    if (list == nullptr) return;
    {
        std::lock_guard guard(m_lock);
        ++m_releases;
        SizeClass* sizeClass = list->owner;
        // Chunk blocks are not heap allocations of their own and always return to their list. A
        // single block leaves when its class already has imax idle or the held bytes have reached
        // the limit; zero in either means no such limit. With imax 2 and two idle, a third goes to
        // the heap.
        const bool toHeap =
            list->chunk == nullptr && ((sizeClass->imax != 0 && sizeClass->idle >= sizeClass->imax) ||
                                       (m_byteLimit != 0 && m_bytesHeld >= m_byteLimit));
        if (!toHeap) {
            NextOf(block) = list->freeHead;
            list->freeHead = block;
            ++list->idle;
            ++sizeClass->idle;
            ++m_pooled;
            return;
        }
        m_bytesHeld -= sizeClass->size;
        --list->inUse;
    }
    m_heap.release(block);
}

HRESULT CPulvo::SetMaxMemSize(uint32_t perThread, uint32_t blockSize, uint64_t amount) noexcept {
    // No pool of its own is ever attached to a thread.
    if (perThread != 0) return S_OK;
    if (blockSize == 0) {
        std::lock_guard guard(m_lock);
        m_byteLimit = amount;
        return S_OK;
    }
    const uint32_t size = BlockSizeFor(blockSize);
    if (size == 0) return E_INVALIDARG;
    // Only the low 32 bits of amount count as bytes, and the result is at least one block. A
    // blockSize of 100 makes 112-byte blocks, so an amount of 1000 gives 8.
    const uint32_t count = std::max<uint32_t>(static_cast<uint32_t>(amount) / size, 1);

    // The top bit of amount selects the mode: clear only sets the idle limit of the class, set
    // also allocates the blocks at once as one chunk.
    if ((amount & (uint64_t{1} << 63)) == 0) {
        std::lock_guard guard(m_lock);
        // Looks for the exact size, because FindClassLocked could return a class up to 32 bytes
        // larger.
        SizeClass* sizeClass = m_classes.contains(size) ? m_classes[size].get() : CreateClassLocked(size);
        if (sizeClass == nullptr) return E_OUTOFMEMORY;
        sizeClass->imax = count;
        return S_OK;
    }

    const uint64_t bytes = static_cast<uint64_t>(count) * size;
    auto* chunk = static_cast<char*>(m_heap.allocate(bytes));
    if (chunk == nullptr) return E_OUTOFMEMORY;
    std::unique_ptr<BlockList> list;
    try {
        list = std::make_unique<BlockList>(BlockList{nullptr, nullptr, chunk, 0, count});
    } catch (const std::bad_alloc&) {
        m_heap.release(chunk);
        return E_OUTOFMEMORY;
    }
    // Chain the blocks in address order so they are handed out front to back.
    for (uint32_t i = 0; i < count; ++i) {
        char* block = chunk + static_cast<uint64_t>(i) * size;
        NextOf(block) = i + 1 < count ? block + size : nullptr;
    }
    list->freeHead = chunk;

    std::unique_lock guard(m_lock);
    SizeClass* sizeClass = m_classes.contains(size) ? m_classes[size].get() : CreateClassLocked(size);
    if (sizeClass != nullptr) {
        try {
            list->owner = sizeClass;
            auto& lists = sizeClass->lists;
            // std::less gives unrelated pointers a consistent order, and the null chunk of the
            // single-block list keeps it first. TakeIdleLocked scans in this order, so idle single
            // blocks are reused before chunk blocks.
            auto at = std::upper_bound(lists.begin(), lists.end(), chunk, [](char* base, const auto& entry) {
                return std::less<char*>()(base, entry->chunk);
            });
            lists.insert(at, std::move(list));
            sizeClass->imax = count;
            sizeClass->idle += count;
            m_bytesHeld += bytes;
            return S_OK;
        } catch (const std::bad_alloc&) {
        }
    }
    guard.unlock();
    m_heap.release(chunk);
    return E_OUTOFMEMORY;
}

PulvoStatistics CPulvo::Statistics() const noexcept {
    // One lock covers all the values, so they belong to the same moment.
    std::lock_guard guard(m_lock);
    return {m_acquires, m_served, m_releases, m_pooled, m_bytesHeld, m_byteLimit};
}

std::vector<PulvoClassInfo> CPulvo::Classes() const {
    std::vector<PulvoClassInfo> classes;
    std::lock_guard guard(m_lock);
    classes.reserve(m_classes.size());
    for (const auto& [size, sizeClass] : m_classes) {
        classes.push_back({size, sizeClass->idle, sizeClass->imax});
    }
    return classes;
}

std::string CPulvo::Report() const {
    std::lock_guard guard(m_lock);
    return ReportLocked();
}

std::string CPulvo::ReportLocked() const {
    const auto percent = [](uint64_t part, uint64_t whole) {
        // With nothing counted yet both numbers are zero, and dividing by 1 prints 0.00.
        return static_cast<double>(part) * 100.0 / static_cast<double>(whole == 0 ? 1 : whole);
    };
    char line[160];
    std::snprintf(line, sizeof(line), "\nprint acquire: %llu[%.2f%%], release: %llu[%.2f%%]\n",
                  static_cast<unsigned long long>(m_acquires), percent(m_served, m_acquires),
                  static_cast<unsigned long long>(m_releases), percent(m_pooled, m_releases));
    std::string text = line;
    for (const auto& [size, sizeClass] : m_classes) {
        std::snprintf(line, sizeof(line), "[%5u]idle: %2u, imax: %u\n", size, sizeClass->idle,
                      sizeClass->imax);
        text += line;
    }
    return text;
}

}  // namespace common::mem
