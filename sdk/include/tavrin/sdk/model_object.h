#pragma once

#include <atomic>
#include <cstdint>

namespace vesksdk {

// g++ 12 reads the deleting destructor reached through a derived class's this-adjusting thunks as deleting an
// inner pointer; every object here is deleted through its own complete address.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wfree-nonheap-object"

// Count for objects that live on one thread or on the stack.
class CSingleThreadModelObject {
public:
    explicit CSingleThreadModelObject(int32_t initial = 0) noexcept : m_count(initial) {}
    CSingleThreadModelObject(const CSingleThreadModelObject&) = delete;
    CSingleThreadModelObject& operator=(const CSingleThreadModelObject&) = delete;
    virtual ~CSingleThreadModelObject() = default;

    uint32_t AddRef() noexcept { return static_cast<uint32_t>(++m_count); }
    uint32_t Release() noexcept {
        const int32_t now = --m_count;
        if (now == 0) delete this;
        return static_cast<uint32_t>(now);
    }

private:
    int32_t m_count;
};

// Count for objects that cross threads.
class CMultiThreadModelObject {
public:
    explicit CMultiThreadModelObject(int32_t initial = 0) noexcept : m_count(initial) {}
    CMultiThreadModelObject(const CMultiThreadModelObject&) = delete;
    CMultiThreadModelObject& operator=(const CMultiThreadModelObject&) = delete;
    virtual ~CMultiThreadModelObject() = default;

    uint32_t AddRef() noexcept {
        return static_cast<uint32_t>(m_count.fetch_add(1, std::memory_order_relaxed) + 1);
    }
    uint32_t Release() noexcept {
        // acq_rel: every write made under earlier references is visible to the destructor.
        const int32_t old = m_count.fetch_sub(1, std::memory_order_acq_rel);
        if (old == 1) delete this;
        return static_cast<uint32_t>(old - 1);
    }

private:
    std::atomic<int32_t> m_count;
};

#pragma GCC diagnostic pop

inline uint32_t InterlockedIncrement32(uint32_t& value) noexcept {
    return std::atomic_ref<uint32_t>(value).fetch_add(1, std::memory_order_acq_rel) + 1;
}

inline uint32_t InterlockedDecrement32(uint32_t& value) noexcept {
    return std::atomic_ref<uint32_t>(value).fetch_sub(1, std::memory_order_acq_rel) - 1;
}

}  // namespace vesksdk
