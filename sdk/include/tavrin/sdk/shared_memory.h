#pragma once

// Named or anonymous shared memory over the layer's sections, which are private to the user. No lock: the
// owner guards it.

#include <cstdint>
#include <string>

#include "tavrin/types.h"

namespace common::ipc {

class CSharedMemory {
public:
    // Adopts an existing mapping handle (may be null).
    explicit CSharedMemory(HANDLE mapping = nullptr, bool bReadOnly = false) noexcept
        : m_mapping(mapping), m_bReadOnly(bReadOnly) {}
    CSharedMemory(const CSharedMemory&) = delete;
    CSharedMemory& operator=(const CSharedMemory&) = delete;
    virtual ~CSharedMemory() { Close(); }

    // An empty name makes an anonymous section. A name that exists already fails unless bOpenExisting, and
    // then nothing is held.
    bool Create(const std::string& name, bool bReadOnly, bool bOpenExisting, uint32_t size) noexcept;
    bool Open(const std::string& name, bool bReadOnly) noexcept;
    // bytes 0 maps the whole section.
    bool Map(uint64_t bytes) noexcept;
    bool Unmap() noexcept;
    void Close() noexcept;

    void* view() const noexcept { return m_view; }
    HANDLE mapping() const noexcept { return m_mapping; }
    uint64_t size() const noexcept { return m_size; }
    const std::string& name() const noexcept { return m_name; }

private:
    bool Keep(HANDLE mapping, const std::string& name, bool bReadOnly) noexcept;

    std::string m_name;
    void* m_view = nullptr;
    HANDLE m_mapping;
    uint64_t m_size = 0;
    bool m_bReadOnly;
};

}  // namespace common::ipc
