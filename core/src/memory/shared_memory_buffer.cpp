/*
 * Holds a byte buffer in a shared memory section that is either made by Write when room is lacking
 * or taken over from a peer by Attach. Both prepare the new section and view completely before
 * Destroy drops the old pair, so a failure leaves the buffer as it was. Data is addressed from a
 * base offset, which stays in force when the section is replaced.
 */
#include "memory/shared_memory_buffer.h"

#include <cstring>

#include "memory/buffer_base.h"
#include "pal/handles.h"
#include "pal/sections.h"

namespace mabrin {
namespace {

// A section handle taken from a peer must name a section of the layer that holds at least size bytes and
// cannot shrink under our view: a seal against shrinking is added when the file allows sealing.
bool SafePeerSection(HANDLE section, uint32_t size) noexcept {
    // The test for more than 0 bytes matters when size is 0, which asks for the whole section and
    // would pass the second test with an empty one.
    uint64_t have = 0;
    return pal::GetSectionSize(section, &have) && have > 0 && have >= size && pal::SealSectionSize(section);
}

}  // namespace

CSharedMemoryBuffer::~CSharedMemoryBuffer() { Destroy(); }

void CSharedMemoryBuffer::Destroy() noexcept {
    if (m_view != nullptr) UnmapViewOfFile(m_view);
    if (m_section != nullptr) CloseHandle(m_section);
    m_view = nullptr;
    m_section = nullptr;
    m_size = 0;
}

// The handle still belongs to this buffer and is closed when Attach or a growing Write replaces
// the section, so the caller must not close it.
HRESULT CSharedMemoryBuffer::GetHandle(void** handle, uint64_t* size) noexcept {
    if (m_section == nullptr) return E_POINTER;
    if (handle != nullptr) *handle = m_section;
    if (size != nullptr) *size = m_size;
    return S_OK;
}

HRESULT CSharedMemoryBuffer::Attach(void* handle, uint32_t size) noexcept {
    // The section already held is refused because Destroy would close the very handle being taken
    // over.
    if (handle == nullptr || handle == m_section || !SafePeerSection(handle, size)) return E_UNEXPECTED;
    bool readOnly = false;
    void* view = MapViewOfFile(handle, FILE_MAP_ALL_ACCESS, 0, 0, size);
    // A handle that does not allow writing still gets a view, and m_readOnly then makes Write
    // refuse to copy into it.
    if (view == nullptr) {
        view = MapViewOfFile(handle, FILE_MAP_READ, 0, 0, size);
        readOnly = true;
    }
    if (view == nullptr) return E_UNEXPECTED;
    uint64_t mapped = size;
    if (size == 0) {
        // The whole section.
        if (!pal::GetSectionSize(handle, &mapped)) {
            UnmapViewOfFile(view);
            return E_UNEXPECTED;
        }
    }
    Destroy();
    m_section = handle;
    m_view = view;
    m_size = mapped;
    m_readOnly = readOnly;
    return S_OK;
}

HRESULT CSharedMemoryBuffer::Write(const void* src, uint32_t offset, uint32_t length,
                                   uint32_t size) noexcept {
    uint32_t needed = 0;
    if (!NeededRoom(m_base, offset, length, size, &needed)) return E_INVALIDARG;
    if (m_view == nullptr || m_size < needed) {
        // Only a buffer without a view gets here with nothing needed, and it stays without a
        // section.
        if (needed == 0) return S_OK;
        HANDLE section =
            CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, needed, nullptr);
        if (section == nullptr) return E_OUTOFMEMORY;
        void* view = MapViewOfFile(section, FILE_MAP_ALL_ACCESS, 0, 0, needed);
        if (view == nullptr) {
            CloseHandle(section);
            return E_OUTOFMEMORY;
        }
        // The old contents are not carried over; src may still point into the old view.
        if (length != 0 && src != nullptr)
            std::memcpy(static_cast<char*>(view) + m_base + offset, src, length);
        Destroy();
        m_section = section;
        m_view = view;
        m_size = needed;
        m_readOnly = false;
        return S_OK;
    }
    // A call with length 0 or without src copies nothing, so it passes on a read-only view. A
    // read-only section that is too small never gets here: it was replaced above by a writable
    // one.
    if (m_readOnly && length != 0 && src != nullptr) return E_ACCESSDENIED;
    char* to = static_cast<char*>(m_view) + m_base + offset;
    // src may overlap the target inside the same view, hence memmove.
    if (length != 0 && src != nullptr && src != to) std::memmove(to, src, length);
    return S_OK;
}

HRESULT CSharedMemoryBuffer::GetData(void** data, uint32_t* length) noexcept {
    if (m_view == nullptr) return E_HANDLE;
    const auto size = static_cast<uint32_t>(m_size > UINT32_MAX ? UINT32_MAX : m_size);
    const uint32_t above = LengthAbove(m_base, size);
    // Counting back from the end makes pointer plus length stop exactly at size: with 100 bytes,
    // 84 of them above the base, the data starts at byte 16.
    if (data != nullptr) *data = static_cast<char*>(m_view) + (size - above);
    if (length != nullptr) *length = above;
    return S_OK;
}

HRESULT CSharedMemoryBuffer::GetOffset(uint32_t* offset) noexcept {
    if (offset == nullptr) return E_POINTER;
    *offset = m_base;
    return S_OK;
}

HRESULT CSharedMemoryBuffer::SetOffset(uint32_t offset) noexcept {
    m_base = offset;
    return S_OK;
}

HRESULT CSharedMemoryBuffer::AddOffset(int32_t delta) noexcept { return MovedBase(m_base, delta, &m_base); }

HRESULT CSharedMemoryBuffer::GetObject(uint32_t key, void** ppBuffer) noexcept {
    if (ppBuffer == nullptr) return E_POINTER;
    return m_objects.Get(key, ppBuffer);
}

HRESULT CSharedMemoryBuffer::SetObject(uint32_t key, IUnknown* object) noexcept {
    return m_objects.Set(key, object);
}

HRESULT CSharedMemoryBuffer::ClearObjects() noexcept { return m_objects.Clear(); }

HRESULT NewSharedMemoryBuffer(IBuffer** ppBuffer) noexcept {
    return vesksdk::CreateObject<CSharedMemoryBuffer>(ppBuffer);
}

}  // namespace mabrin
