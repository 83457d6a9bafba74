#pragma once

#include <cstdint>

#include "tavrin/interfaces.h"
#include "tavrin/io_area.h"
#include "tavrin/results.h"
#include "tavrin/sdk/model_object.h"

namespace mabrin {

// The shared holder of an operation's buffer area; the public area follows its header directly, so the
// holder is found again from the address devices are given. Counters are u32 on the wire: every sum is made
// in 64 bits and what does not fit is refused with nothing changed.
class OSBUFFER_IOPARAM final : public vesksdk::CMultiThreadModelObject {
public:
    static constexpr uint32_t kMinimumRoom = 3;

    // Count 1 and room for max(room, 3) entries; null when memory runs out.
    static OSBUFFER_IOPARAM* New(uint32_t room) noexcept;
    static OSBUFFER_IOPARAM* FromArea(tag_OSBUFFER_IOAREA* area) noexcept;
    ~OSBUFFER_IOPARAM() override;

    // Grows the entry array to the exact room max(room, 3), keeping its entries; it never shrinks.
    HRESULT Reserve(uint32_t room) noexcept;
    // transferred, size, minimum and count 0.
    void Empty() noexcept;
    // Everything requested is done: size, minimum and count 0.
    void MarkDone() noexcept;
    // Replaces the data buffer object (null lets it go).
    void SetBuffer(IBuffer* buffer) noexcept;

    HRESULT SetEntries(const IoBufferEntry* entries, uint32_t count, uint32_t minimum) noexcept;
    HRESULT AddEntries(const IoBufferEntry* entries, uint32_t count, uint32_t minimum) noexcept;
    // 1 when nothing is left requested, else 0. fromFile, when given, receives the bytes consumed from
    // entries without a pointer.
    HRESULT Advance(uint32_t bytes, uint32_t* fromFile = nullptr) noexcept;
    // One entry over the buffer object's data from offset: size 0 or 0xFFFFFFFF takes the rest of the
    // data; a larger size grows the block and keeps its bytes. The buffer object must exist.
    HRESULT SetSingle(uint32_t offset, uint32_t size, uint32_t minimum) noexcept;
    // Copies from the caller's entries into this area's, updating both arrays; see WriteIoBuffers. The
    // buffer object must exist when the area has no entries.
    HRESULT WriteEntries(IoBufferEntry* entries, uint32_t* count, uint32_t* written,
                         uint32_t* minimumLeft) noexcept;

    // The public part; first member, so it sits right behind the count.
    tag_OSBUFFER_IOAREA area{};

private:
    OSBUFFER_IOPARAM() noexcept : vesksdk::CMultiThreadModelObject(1) {}
};

}  // namespace mabrin
