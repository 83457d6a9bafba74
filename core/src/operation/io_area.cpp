/*
 * Keeps the list of memory pieces an I/O operation still has to work through, with the bytes left,
 * the minimum left and the bytes transferred so far. SetEntries, AddEntries and SetSingle fill the
 * list; Advance and WriteEntries consume it from the front, where a partly used entry stays with
 * its pointer moved and its length cut. The object owns the entry array and holds a reference on
 * its buffer, but the memory behind the entries is only pointed to. Advance and WriteEntries
 * return S_FALSE when nothing is left.
 */
#include "operation/io_area.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

namespace mabrin {

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
// FromArea steps back by the size of the base, so area must follow it directly, without padding or
// another member between them.
static_assert(offsetof(OSBUFFER_IOPARAM, area) == sizeof(vesksdk::CMultiThreadModelObject));
#pragma GCC diagnostic pop

namespace {

// Summed in 64 bits so that callers can refuse what a 32-bit size cannot hold: two entries of
// 0x80000000 bytes give 0x100000000 and not 0.
uint64_t TotalLength(const IoBufferEntry* entries, uint32_t count) noexcept {
    uint64_t total = 0;
    for (uint32_t i = 0; i < count; ++i) total += entries[i].length;
    return total;
}

// Moves entries [first, count) to the front.
void DropFront(IoBufferEntry* entries, uint32_t first, uint32_t count) noexcept {
    // With first 2 and count 5, three entries move to the front; the caller lowers the count
    // itself. When first equals count nothing is left to move.
    if (first != 0 && first < count)
        std::memmove(entries, entries + first, (count - first) * sizeof(IoBufferEntry));
}

char* Advanced(void* pointer, uint32_t bytes) noexcept {
    // An entry without a pointer stands for file bytes and stays without one.
    return pointer == nullptr ? nullptr : static_cast<char*>(pointer) + bytes;
}

}  // namespace

OSBUFFER_IOPARAM* OSBUFFER_IOPARAM::New(uint32_t room) noexcept {
    auto* param = new (std::nothrow) OSBUFFER_IOPARAM();
    if (param == nullptr) return nullptr;
    if (param->Reserve(room) != S_OK) {
        param->Release();
        return nullptr;
    }
    return param;
}

// The area must be the member of a living OSBUFFER_IOPARAM, because the address is stepped back
// without any check.
OSBUFFER_IOPARAM* OSBUFFER_IOPARAM::FromArea(tag_OSBUFFER_IOAREA* area) noexcept {
    if (area == nullptr) return nullptr;
    return reinterpret_cast<OSBUFFER_IOPARAM*>(reinterpret_cast<char*>(area) -
                                               sizeof(vesksdk::CMultiThreadModelObject));
}

OSBUFFER_IOPARAM::~OSBUFFER_IOPARAM() {
    std::free(area.entries);
    if (area.buffer != nullptr) area.buffer->Release();
}

// Never shrinks the array. When it grows, the entries move to a new block and pointers into the
// old array become stale; when the allocation fails, the old array stays in use.
HRESULT OSBUFFER_IOPARAM::Reserve(uint32_t room) noexcept {
    room = std::max(room, kMinimumRoom);
    if (area.entries != nullptr && room <= area.capacity) return S_OK;
    // Exact room from the C heap, so a memory checker sees any write past it.
    auto* entries = static_cast<IoBufferEntry*>(std::malloc(size_t{room} * sizeof(IoBufferEntry)));
    if (entries == nullptr) return E_OUTOFMEMORY;
    if (area.entries != nullptr) {
        std::memcpy(entries, area.entries, size_t{area.count} * sizeof(IoBufferEntry));
        std::free(area.entries);
    }
    area.entries = entries;
    area.capacity = room;
    return S_OK;
}

void OSBUFFER_IOPARAM::Empty() noexcept {
    area.transferred = 0;
    MarkDone();
}

// Leaves transferred alone, so the total can still be read after the last byte; Empty clears it
// too. Both keep the array and the buffer for reuse.
void OSBUFFER_IOPARAM::MarkDone() noexcept {
    area.size = 0;
    area.minimum = 0;
    area.count = 0;
}

void OSBUFFER_IOPARAM::SetBuffer(IBuffer* buffer) noexcept {
    // Taking the new reference before dropping the old one keeps the buffer alive when the same
    // one is set again. Entries that point into the old buffer are not adjusted.
    if (buffer != nullptr) buffer->AddRef();
    IBuffer* old = area.buffer;
    area.buffer = buffer;
    if (old != nullptr) old->Release();
}

HRESULT OSBUFFER_IOPARAM::SetEntries(const IoBufferEntry* entries, uint32_t count,
                                     uint32_t minimum) noexcept {
    if (entries == nullptr || count == 0) return E_INVALIDARG;
    const uint64_t total = TotalLength(entries, count);
    if (total > UINT32_MAX) return E_INVALIDARG;
    if (const HRESULT hr = Reserve(count); hr != S_OK) return hr;
    // The source may be part of this object's own array: its count then fits the capacity, so
    // Reserve moves nothing, and memmove copes with the overlap.
    std::memmove(area.entries, entries, size_t{count} * sizeof(IoBufferEntry));
    area.transferred = 0;
    area.size = static_cast<uint32_t>(total);
    area.count = count;
    // A minimum above the size could not be reached: 200 for a list of 100 bytes becomes 100.
    area.minimum = std::min(area.size, minimum);
    return S_OK;
}

HRESULT OSBUFFER_IOPARAM::AddEntries(const IoBufferEntry* entries, uint32_t count,
                                     uint32_t minimum) noexcept {
    if (entries == nullptr || count == 0) return E_INVALIDARG;
    const uint64_t size = area.size + TotalLength(entries, count);
    const uint64_t room = uint64_t{area.count} + count;
    const uint64_t least = uint64_t{area.minimum} + minimum;
    // All three sums are checked before anything changes, so a refused call leaves the list as it
    // was.
    if (size > UINT32_MAX || room > UINT32_MAX || least > UINT32_MAX) return E_INVALIDARG;
    if (area.entries != nullptr && entries >= area.entries && entries < area.entries + area.capacity) {
        return E_INVALIDARG;  // its own entries: growing would free them under the copy
    }
    if (const HRESULT hr = Reserve(static_cast<uint32_t>(room)); hr != S_OK) return hr;
    std::memcpy(area.entries + area.count, entries, size_t{count} * sizeof(IoBufferEntry));
    area.count = static_cast<uint32_t>(room);
    area.size = static_cast<uint32_t>(size);
    area.minimum = static_cast<uint32_t>(least);
    return S_OK;
}

// Books bytes as transferred and takes them off the front of the list. With entries of 100 and 50
// bytes, Advance(120) drops the first, moves the second on by 20 and leaves one entry of 30, with
// size 30. *fromFile receives how many of the bytes fell on entries without a pointer.
HRESULT OSBUFFER_IOPARAM::Advance(uint32_t bytes, uint32_t* fromFile) noexcept {
    if (fromFile != nullptr) *fromFile = 0;
    if (bytes == 0) return E_INVALIDARG;
    if (uint64_t{area.transferred} + bytes > UINT32_MAX) return E_INVALIDARG;
    area.transferred += bytes;
    uint32_t left = bytes;
    uint32_t first = 0;
    uint32_t file = 0;
    // Whole entries that fit are dropped; the first one only partly consumed moves to the front.
    while (first < area.count && left != 0) {
        IoBufferEntry& entry = area.entries[first];
        const uint32_t take = std::min(entry.length, left);
        if (entry.pointer == nullptr) file += take;
        left -= take;
        if (take == entry.length) {
            ++first;
        } else {
            entry.pointer = Advanced(entry.pointer, take);
            entry.length -= take;
        }
    }
    if (fromFile != nullptr) *fromFile = file;
    // More bytes than the list holds also finish it, while transferred has already grown by the
    // full number.
    if (bytes >= area.size) {
        MarkDone();
        return S_FALSE;
    }
    area.size -= bytes;
    area.minimum -= std::min(area.minimum, bytes);
    DropFront(area.entries, first, area.count);
    area.count -= std::min(first, area.count);
    return S_OK;
}

// Makes the list one entry over the buffer's block, growing the block when needed: offset 10 and
// size 20 on a block of 16 bytes enlarge it to 30.
HRESULT OSBUFFER_IOPARAM::SetSingle(uint32_t offset, uint32_t size, uint32_t minimum) noexcept {
    IBuffer* buffer = area.buffer;
    if (buffer == nullptr) return E_POINTER;
    void* data = nullptr;
    uint32_t length = 0;
    const bool hasBlock = buffer->GetData(&data, &length) == S_OK;
    // An offset equal to the length is accepted and gives one entry of 0 bytes.
    if (size == 0 || size == UINT32_MAX) {
        // The rest of the data after offset.
        if (!hasBlock || offset > length) return E_INVALIDARG;
        size = length - offset;
    } else {
        const uint64_t end = uint64_t{offset} + size;
        if (end > UINT32_MAX) return E_INVALIDARG;
        if (!hasBlock || end > length) {
            // A larger block keeps the bytes the old one held.
            const HRESULT hr = hasBlock ? buffer->Write(data, 0, length, static_cast<uint32_t>(end))
                                        : buffer->Write(nullptr, 0, 0, static_cast<uint32_t>(end));
            if (hr != S_OK) return hr;
            // The block may have moved while growing, so its pointer is fetched again before the
            // entry is built on it.
            if (buffer->GetData(&data, &length) != S_OK || length < end) return E_UNEXPECTED;
        }
    }
    if (const HRESULT hr = Reserve(1); hr != S_OK) return hr;
    area.entries[0].length = size;
    area.entries[0].pointer = static_cast<char*>(data) + offset;
    // The bytes before offset count as already transferred.
    area.transferred = offset;
    area.size = size;
    area.count = 1;
    area.minimum = std::min(size, minimum);
    return S_OK;
}

// Copies the caller's entries into this list and uses up both sides, so the caller's array is
// changed too and *count receives the number of entries left in it; a null count stands for one
// entry. With own entries of 10 and 10 and one of theirs of 15, it copies 10 and then 5, leaving
// one own entry of 5 bytes, *count 0 and *written 15.
HRESULT OSBUFFER_IOPARAM::WriteEntries(IoBufferEntry* entries, uint32_t* count, uint32_t* written,
                                       uint32_t* minimumLeft) noexcept {
    if (entries == nullptr) return E_INVALIDARG;
    const uint32_t theirCount = count != nullptr ? *count : 1;
    if (area.count == 0) {
        // Nothing to copy into yet: one entry over a new block of the whole length.
        const uint64_t total = TotalLength(entries, theirCount);
        if (total > UINT32_MAX) return E_INVALIDARG;
        if (total != 0) {
            IBuffer* buffer = area.buffer;
            if (buffer == nullptr) return E_POINTER;
            if (const HRESULT hr = buffer->Write(nullptr, 0, 0, static_cast<uint32_t>(total)); hr != S_OK)
                return hr;
            void* data = nullptr;
            uint32_t length = 0;
            if (buffer->GetData(&data, &length) != S_OK || length < total) return E_UNEXPECTED;
            if (const HRESULT hr = Reserve(1); hr != S_OK) return hr;
            area.entries[0].length = static_cast<uint32_t>(total);
            area.entries[0].pointer = data;
            area.count = 1;
            area.transferred = 0;
            area.size = static_cast<uint32_t>(total);
            area.minimum = 0;
        }
    }
    // Pairwise copy; entries without a pointer stand for file bytes and are never touched.
    uint32_t mine = 0;
    uint32_t theirs = 0;
    uint64_t sum = 0;
    while (mine < area.count && theirs < theirCount) {
        IoBufferEntry& to = area.entries[mine];
        IoBufferEntry& from = entries[theirs];
        // Empty entries are skipped before the pointer test, so one without a pointer does not end
        // the copy.
        if (to.length == 0) {
            ++mine;
            continue;
        }
        if (from.length == 0) {
            ++theirs;
            continue;
        }
        // What was copied up to here still counts and is booked below.
        if (to.pointer == nullptr || from.pointer == nullptr) break;
        const uint32_t n = std::min(to.length, from.length);
        std::memmove(to.pointer, from.pointer, n);
        to.pointer = Advanced(to.pointer, n);
        to.length -= n;
        from.pointer = Advanced(from.pointer, n);
        from.length -= n;
        sum += n;
    }
    while (mine < area.count && area.entries[mine].length == 0) ++mine;
    while (theirs < theirCount && entries[theirs].length == 0) ++theirs;
    const auto copied = static_cast<uint32_t>(std::min<uint64_t>(sum, UINT32_MAX));
    area.transferred += copied;
    area.size -= std::min(area.size, copied);
    area.minimum -= std::min(area.minimum, copied);
    DropFront(area.entries, mine, area.count);
    // Lowered only after the move, which needs the old count.
    area.count -= mine;
    DropFront(entries, theirs, theirCount);
    if (count != nullptr) *count = theirCount - theirs;
    if (written != nullptr) *written = copied;
    if (minimumLeft != nullptr) *minimumLeft = area.minimum;
    // An empty list given nothing but empty entries also ends here with S_FALSE.
    return area.size == 0 ? S_FALSE : S_OK;
}

}  // namespace mabrin
