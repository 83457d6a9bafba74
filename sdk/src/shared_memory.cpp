/*
 * Wraps one shared memory section, named or not, and at most one mapped view of it. Create or Open
 * must supply the section handle before Map can give a view. Keep closes the old view and handle
 * before it stores a new one.
 */
#include "tavrin/sdk/shared_memory.h"

#include "pal/base.h"
#include "pal/handles.h"
#include "pal/sections.h"

namespace common::ipc {

bool CSharedMemory::Keep(HANDLE mapping, const std::string& name, bool bReadOnly) noexcept {
    Close();
    m_mapping = mapping;
    m_bReadOnly = bReadOnly;
    try {
        m_name = name;
    } catch (...) {
        // Losing the name to a failed allocation does not lose the mapping.
        m_name.clear();
    }
    return true;
}

bool CSharedMemory::Create(const std::string& name, bool bReadOnly, bool bOpenExisting,
                           uint32_t size) noexcept {
    HANDLE mapping =
        CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, bReadOnly ? PAGE_READONLY : PAGE_READWRITE, 0, size,
                           name.empty() ? nullptr : name.c_str());
    if (mapping == nullptr) return false;
    // An existing name still yields a valid handle, and only GetLastError tells the cases apart,
    // so it must be read before another call changes it. A refusal also closes whatever the object
    // held before.
    if (GetLastError() == ERROR_ALREADY_EXISTS && !bOpenExisting) {
        CloseHandle(mapping);
        Close();
        return false;
    }
    Keep(mapping, name, bReadOnly);
    // This must follow Keep, whose Close resets m_size to 0. After Open it stays 0.
    m_size = size;
    return true;
}

bool CSharedMemory::Open(const std::string& name, bool bReadOnly) noexcept {
    HANDLE mapping = OpenFileMappingA(bReadOnly ? FILE_MAP_READ : FILE_MAP_ALL_ACCESS, FALSE, name.c_str());
    if (mapping == nullptr) return false;
    return Keep(mapping, name, bReadOnly);
}

bool CSharedMemory::Map(uint64_t bytes) noexcept {
    if (m_mapping == nullptr) return false;
    // The old view goes first, so a failed mapping leaves none.
    Unmap();
    m_view = MapViewOfFile(m_mapping, m_bReadOnly ? FILE_MAP_READ : FILE_MAP_ALL_ACCESS, 0, 0,
                           static_cast<size_t>(bytes));
    return m_view != nullptr;
}

bool CSharedMemory::Unmap() noexcept {
    if (m_view == nullptr) return false;
    UnmapViewOfFile(m_view);
    m_view = nullptr;
    return true;
}

void CSharedMemory::Close() noexcept {
    Unmap();
    if (m_mapping != nullptr) CloseHandle(m_mapping);
    m_mapping = nullptr;
    m_size = 0;
}

}  // namespace common::ipc
