#pragma once

// The module's memory-pool stub: every allocation of a deliverable passes through it with the module's tag.
// The memory always comes from the C heap, so blocks may be freed by libstdc++ or by another module; the
// external pool library, when present, only receives the tuning calls.

#include <atomic>
#include <cstdint>
#include <cstdlib>

namespace vesksdk {

// Sees every allocation of the module (tag, size); for diagnostics and tests.
using AllocObserver = void (*)(const char* tag, uint32_t size);

class CPulvo_stub {
public:
    constexpr CPulvo_stub() noexcept = default;
    CPulvo_stub(const CPulvo_stub&) = delete;
    CPulvo_stub& operator=(const CPulvo_stub&) = delete;

    // malloc(*size); the tag is carried, not used. Never depends on the binding.
    void* Alloc(uint32_t* size, const char* tag, int32_t /*reserved*/) noexcept {
        if (const AllocObserver observer = m_observer.load(std::memory_order_relaxed)) observer(tag, *size);
        return std::malloc(*size == 0 ? 1 : *size);
    }
    static void Free(void* block) noexcept {
        if (block != nullptr) std::free(block);
    }

    // Forwarded to the pool library when it is bound; otherwise nothing happens.
    void SetMaxMemSize(bool flag, uint32_t value, uint64_t amount) noexcept;
    int32_t Sync(bool flag) noexcept;
    void Work() noexcept;
    bool IsLoaded() const noexcept { return m_module != nullptr; }

    // Loads libpulvo.so by absolute path: first from moduleFolder (may be null), then from the system's
    // library folders. Called once from the module's init function.
    void Bind(const char* moduleFolder) noexcept;
    // Drops this module's reference to the library. Called from the module's fini function.
    void Unbind() noexcept;

    void SetObserver(AllocObserver observer) noexcept {
        m_observer.store(observer, std::memory_order_relaxed);
    }

private:
    using SetMaxMemSizeFn = void (*)(uint8_t, uint32_t, uint64_t);
    using SyncFn = int32_t (*)(uint8_t);
    using WorkFn = void (*)();

    SetMaxMemSizeFn m_setMaxMemSize = nullptr;
    void* m_acquireBuffer = nullptr;  // bound, never called
    void* m_releaseBuffer = nullptr;  // bound, never called
    SyncFn m_sync = nullptr;
    WorkFn m_work = nullptr;
    void* m_module = nullptr;
    std::atomic<AllocObserver> m_observer{nullptr};
};

// The module's one stub, usable before any static initialiser has run.
CPulvo_stub& PulvoStub() noexcept;

}  // namespace vesksdk
