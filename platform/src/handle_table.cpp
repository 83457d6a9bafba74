// The process-wide handle table. A value is (generation << 32) | (index << 2): never 0, -1 or -2, a multiple
// of 4 (bits 0-1 are ignored on lookup, so tagged values resolve too) and far above any fd number.
//
// Entries live in fixed chunks that never move, so a lookup takes no lock: it pins the entry by adding to the
// count packed with its generation, takes a reference to the object and unpins. Closing clears the live bit,
// waits for the pins of lookups already past the generation check, and frees the entry; the object itself
// lives until the last Ref is gone.

#include <sched.h>

#include <array>
#include <mutex>
#include <new>
#include <vector>

#include "pal_internal.h"

namespace pal::detail {
namespace {

constexpr uint32_t kChunkBits = 10;
constexpr uint32_t kChunkSize = 1u << kChunkBits;
constexpr uint32_t kMaxChunks = 1024;  // a million handles
constexpr uint32_t kMaxGeneration = 0x7FFFFFFFu;

// Word layout: generation (31 bits) << 32 | live (bit 31) | pins (bits 0-30).
constexpr uint64_t kLive = 1ull << 31;
constexpr uint64_t kPinMask = kLive - 1;

struct Entry {
    std::atomic<uint64_t> word{1ull << 32};  // generation 1, not live
    std::atomic<KernelObject*> object{nullptr};
};

struct Chunk {
    std::array<Entry, kChunkSize> entries;
};

class Table {
public:
    HANDLE Register(Ref<KernelObject> obj) noexcept {
        uint32_t index = 0;
        {
            std::lock_guard<std::mutex> lock(m_lock);
            if (!m_free.empty()) {
                index = m_free.back();
                m_free.pop_back();
            } else {
                index = m_next;
                if (index >= kChunkSize * kMaxChunks) return nullptr;
                std::atomic<Chunk*>& slot = m_chunks[index >> kChunkBits];
                if (slot.load(std::memory_order_relaxed) == nullptr) {
                    Chunk* chunk = new (std::nothrow) Chunk;
                    if (chunk == nullptr) return nullptr;
                    slot.store(chunk, std::memory_order_release);
                }
                ++m_next;
            }
        }
        Entry& e = At(index);
        const uint64_t generation = e.word.load(std::memory_order_relaxed) >> 32;
        obj->AddHandle();
        e.object.store(obj.Detach(), std::memory_order_relaxed);
        e.word.store((generation << 32) | kLive, std::memory_order_release);
        return reinterpret_cast<HANDLE>(static_cast<uintptr_t>((generation << 32) | (uint64_t{index} << 2)));
    }

    Ref<KernelObject> Lookup(HANDLE h) noexcept {
        Entry* e = nullptr;
        uint64_t generation = 0;
        if (!Decode(h, e, generation)) return {};
        uint64_t w = e->word.load(std::memory_order_acquire);
        for (;;) {
            if ((w >> 32) != generation || (w & kLive) == 0) return {};
            if (e->word.compare_exchange_weak(w, w + 1, std::memory_order_acquire)) break;
        }
        Ref<KernelObject> obj = Ref<KernelObject>::Share(e->object.load(std::memory_order_acquire));
        e->word.fetch_sub(1, std::memory_order_release);
        return obj;
    }

    bool Close(HANDLE h) noexcept {
        Entry* e = nullptr;
        uint64_t generation = 0;
        if (!Decode(h, e, generation)) return false;
        uint64_t w = e->word.load(std::memory_order_acquire);
        for (;;) {
            if ((w >> 32) != generation || (w & kLive) == 0) return false;
            if (e->word.compare_exchange_weak(w, w & ~kLive, std::memory_order_acq_rel)) break;
        }
        // Lookups that passed the generation check finish in a few instructions.
        while ((e->word.load(std::memory_order_acquire) & kPinMask) != 0) sched_yield();
        KernelObject* obj = e->object.exchange(nullptr, std::memory_order_acq_rel);
        const uint64_t next = generation >= kMaxGeneration ? 1 : generation + 1;
        e->word.store(next << 32, std::memory_order_release);
        {
            std::lock_guard<std::mutex> lock(m_lock);
            try {
                m_free.push_back(IndexOf(h));
            } catch (...) {
                // The entry is lost for reuse; the table stays consistent.
            }
        }
        obj->DropHandle();
        obj->Release();
        return true;
    }

private:
    static uint32_t IndexOf(HANDLE h) noexcept {
        return static_cast<uint32_t>((reinterpret_cast<uintptr_t>(h) & 0xFFFFFFFFu) >> 2);
    }

    bool Decode(HANDLE h, Entry*& e, uint64_t& generation) const noexcept {
        const uint64_t v = reinterpret_cast<uintptr_t>(h);
        generation = v >> 32;
        if (generation == 0 || generation > kMaxGeneration) return false;
        const uint32_t index = IndexOf(h);
        if (index == 0 || index >= kChunkSize * kMaxChunks) return false;
        Chunk* chunk = m_chunks[index >> kChunkBits].load(std::memory_order_acquire);
        if (chunk == nullptr) return false;
        e = &chunk->entries[index & (kChunkSize - 1)];
        return true;
    }

    Entry& At(uint32_t index) noexcept {
        return m_chunks[index >> kChunkBits]
            .load(std::memory_order_acquire)
            ->entries[index & (kChunkSize - 1)];
    }

    std::array<std::atomic<Chunk*>, kMaxChunks> m_chunks{};
    std::mutex m_lock;  // guards allocation only
    std::vector<uint32_t> m_free;
    uint32_t m_next = 1;  // index 0 is never used
};

Table& TheTable() noexcept {
    // Never destroyed: handles may be closed from threads still running at exit.
    static Table* table = new Table;
    return *table;
}

}  // namespace

HANDLE RegisterHandle(Ref<KernelObject> obj) noexcept {
    if (!obj) {
        SetError(8);
        return nullptr;
    }
    HANDLE h = TheTable().Register(std::move(obj));
    if (h == nullptr) SetError(8);
    return h;
}

Ref<KernelObject> LookupHandle(HANDLE h) noexcept { return TheTable().Lookup(h); }

bool CloseHandleEntry(HANDLE h) noexcept { return TheTable().Close(h); }

}  // namespace pal::detail
