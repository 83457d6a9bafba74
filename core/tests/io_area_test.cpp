/*
 * Checks how the entry list of an I/O operation is filled, extended, consumed, pointed at an
 * IBuffer block and copied into from a caller's list. The tests own the area through an Area,
 * change it through param, and read the outcome back from its size, minimum, transferred, count
 * and entries. Where only the bookkeeping matters, entries are slices of one static array and are
 * compared by address and length. Tests that need a real block call WithBuffer before the first
 * call that uses it.
 */
#include "operation/io_area.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "memory/memory_buffer.h"
#include "tavrin/sdk/interface_ptr.h"

namespace {

using mabrin::OSBUFFER_IOPARAM;

// Holds one area for a test; the count it starts with is the holder's.
struct Area {
    // A room of 0 still gives a capacity of 3 entries, while 7 gives exactly 7.
    explicit Area(uint32_t room = 0) : param(OSBUFFER_IOPARAM::New(room)) {}
    ~Area() { param->Release(); }
    // A copy would share param without a reference of its own, and the two destructors would
    // release it twice.
    Area(const Area&) = delete;
    Area& operator=(const Area&) = delete;
    tag_OSBUFFER_IOAREA& operator*() const { return param->area; }
    tag_OSBUFFER_IOAREA* operator->() const { return &param->area; }
    // The local pointer drops its reference on return, and the tests go on using the buffer
    // through the area. A failed ASSERT leaves only this helper, not the calling test.
    void WithBuffer() {
        CInterfacePtr<IBuffer> buffer;
        ASSERT_EQ(mabrin::NewMemoryBuffer(nullptr, buffer.put()), S_OK);
        param->SetBuffer(buffer.get());
    }
    OSBUFFER_IOPARAM* param;
};

char g_bytes[64];

// The arguments are in the opposite order to the entry's members: At(4, 6) is 6 bytes starting at
// g_bytes + 4.
IoBufferEntry At(uint32_t offset, uint32_t length) { return {length, g_bytes + offset}; }

// Packed members are read by value: a reference to one would be misaligned.
void* PointerOf(const IoBufferEntry& entry) { return entry.pointer; }
uint32_t LengthOf(const IoBufferEntry& entry) { return entry.length; }

TEST(IoArea, LayoutAndRoundTrip) {
    Area area(7);
    EXPECT_EQ(area->capacity, 7u);
    // Taking the address of the dereferenced holder gives the embedded area, from which FromArea
    // must find the enclosing object again.
    EXPECT_EQ(OSBUFFER_IOPARAM::FromArea(&*area), area.param);
    Area small;
    EXPECT_EQ(small->capacity, 3u);
}

// One row of the table: entries and minimum set up the area, bytes is passed to Advance, and the
// remaining fields are what must be found afterwards.
struct AdvanceCase {
    const char* name;
    std::vector<IoBufferEntry> entries;
    uint32_t minimum;
    uint32_t bytes;
    HRESULT result;
    uint32_t size, minimumAfter;
    std::vector<IoBufferEntry> left;
};

TEST(IoArea, AdvanceTable) {
    // Taking 3 of 4 + 6 bytes leaves 1 byte at offset 3 and the whole second entry, with size and
    // minimum both down from 10 to 7. Taking 11 of 4 + 6 + 5 drops two entries and cuts the third
    // to 4 bytes at offset 11. A minimum of 3 less 10 bytes stops at 0 instead of wrapping. For a
    // null entry only the length shrinks, since moving the pointer would turn it into a bogus
    // memory address.
    const AdvanceCase cases[] = {
        {"exact size", {At(0, 4), At(4, 6)}, 10, 10, S_FALSE, 0, 0, {}},
        {"more than the size", {At(0, 4)}, 2, 9, S_FALSE, 0, 0, {}},
        {"partial front entry", {At(0, 4), At(4, 6)}, 10, 3, S_OK, 7, 7, {At(3, 1), At(4, 6)}},
        {"across whole entries", {At(0, 4), At(4, 6), At(10, 5)}, 0, 11, S_OK, 4, 0, {At(11, 4)}},
        {"exactly the first entries", {At(0, 4), At(4, 6), At(10, 5)}, 3, 10, S_OK, 5, 0, {At(10, 5)}},
        {"zero is refused", {At(0, 4)}, 4, 0, E_INVALIDARG, 4, 4, {At(0, 4)}},
        {"file bytes keep a null pointer",
         {{8, nullptr}, At(0, 2)},
         1,
         5,
         S_OK,
         5,
         0,
         {{3, nullptr}, At(0, 2)}},
    };
    for (const AdvanceCase& c : cases) {
        SCOPED_TRACE(c.name);
        Area area;
        ASSERT_EQ(
            area.param->SetEntries(c.entries.data(), static_cast<uint32_t>(c.entries.size()), c.minimum),
            S_OK);
        const uint32_t before = area->transferred;
        EXPECT_EQ(area.param->Advance(c.bytes), c.result);
        EXPECT_EQ(area->size, c.size);
        EXPECT_EQ(area->minimum, c.minimumAfter);
        // The full byte count is added even when it exceeds the size: 9 bytes against a size of 4
        // raise transferred by 9. A refused call leaves it alone.
        EXPECT_EQ(area->transferred, c.result == E_INVALIDARG ? before : before + c.bytes);
        // Stops the test on a mismatch, because the loop below indexes the area's entries by the
        // expected count.
        ASSERT_EQ(area->count, c.left.size());
        for (size_t i = 0; i < c.left.size(); ++i) {
            const IoBufferEntry got = area->entries[i];
            EXPECT_EQ(LengthOf(got), LengthOf(c.left[i])) << i;
            EXPECT_EQ(PointerOf(got), PointerOf(c.left[i])) << i;
        }
    }
}

// Of the 7 bytes, 2 come from the memory entry and 5 from the null one, so the optional out
// parameter reports 5.
TEST(IoArea, AdvanceCountsFileBytes) {
    Area area;
    const IoBufferEntry entries[] = {At(0, 2), {8, nullptr}, At(2, 4)};
    ASSERT_EQ(area.param->SetEntries(entries, 3, 0), S_OK);
    uint32_t fromFile = 0;
    EXPECT_EQ(area.param->Advance(7, &fromFile), S_OK);
    EXPECT_EQ(fromFile, 5u);
}

// SetEntries replaces the list and AddEntries appends to it. The minimum goes from 100 down to 15,
// then to 15 + 4 = 19; the size goes from 15 to 15 + 6 = 21.
TEST(IoArea, SetAndAddEntriesKeepSizesRoomAndMinimum) {
    Area area;
    const IoBufferEntry two[] = {At(0, 10), At(10, 5)};
    ASSERT_EQ(area.param->SetEntries(two, 2, 100), S_OK);
    EXPECT_EQ(area->minimum, 15u);  // capped at the size
    EXPECT_EQ(area->size, 15u);
    EXPECT_EQ(area->capacity, 3u);
    const IoBufferEntry three[] = {At(20, 1), At(21, 2), At(23, 3)};
    ASSERT_EQ(area.param->AddEntries(three, 3, 4), S_OK);
    EXPECT_EQ(area->minimum, 19u);  // added, not capped
    EXPECT_EQ(area->size, 21u);
    EXPECT_EQ(area->count, 5u);
    EXPECT_EQ(area->capacity, 5u);  // grown to the exact total
    const IoBufferEntry tail = area->entries[4];
    EXPECT_EQ(PointerOf(tail), g_bytes + 23);
    ASSERT_EQ(area.param->SetEntries(two, 1, 0), S_OK);
    EXPECT_EQ(area->capacity, 5u);  // never shrinks
    EXPECT_EQ(area.param->SetEntries(nullptr, 1, 0), E_INVALIDARG);
    EXPECT_EQ(area.param->SetEntries(two, 0, 0), E_INVALIDARG);
    EXPECT_EQ(area.param->AddEntries(nullptr, 1, 0), E_INVALIDARG);
}

// Each sum wraps in 32 bits to a small, plausible value: 0xFFFFFFF0 + 0x20 is 0x10, a size of 10 +
// 0xFFFFFFF8 is 2, and a minimum of 5 + 0xFFFFFFFF is 4.
TEST(IoArea, TotalsThatWrapAreRefusedWithTheAreaUnchanged) {
    Area area;
    const IoBufferEntry one[] = {At(0, 10)};
    ASSERT_EQ(area.param->SetEntries(one, 1, 5), S_OK);
    const IoBufferEntry huge[] = {{0xFFFFFFF0u, nullptr}, {0x20, nullptr}};
    EXPECT_EQ(area.param->SetEntries(huge, 2, 0), E_INVALIDARG);
    const IoBufferEntry big[] = {{0xFFFFFFF8u, nullptr}};
    EXPECT_EQ(area.param->AddEntries(big, 1, 0), E_INVALIDARG);
    const IoBufferEntry small[] = {At(0, 1)};
    EXPECT_EQ(area.param->AddEntries(small, 1, 0xFFFFFFFFu), E_INVALIDARG);
    EXPECT_EQ(area->size, 10u);
    EXPECT_EQ(area->minimum, 5u);
    EXPECT_EQ(area->count, 1u);
    IoBufferEntry theirs[] = {{0xFFFFFFF0u, nullptr}, {0x20, nullptr}};
    uint32_t count = 2;
    Area fresh;
    fresh.WithBuffer();
    EXPECT_EQ(fresh.param->WriteEntries(theirs, &count, nullptr, nullptr), E_INVALIDARG);
    EXPECT_EQ(fresh->count, 0u);
}

TEST(IoArea, SetSingleStaysInsideTheBlock) {
    Area area;
    area.WithBuffer();
    IBuffer* buffer = area->buffer;
    ASSERT_EQ(buffer->Write("0123456789", 0, 10, 10), S_OK);
    void* data = nullptr;
    ASSERT_EQ(buffer->GetData(&data, nullptr), S_OK);

    // The arguments are offset, size and minimum. With 10 bytes in the block, offset 4 counts as
    // already transferred and 6 bytes remain.
    ASSERT_EQ(area.param->SetSingle(4, 0, 0), S_OK);  // the rest of the data after offset 4
    EXPECT_EQ(area->count, 1u);
    EXPECT_EQ(area->transferred, 4u);
    EXPECT_EQ(area->size, 6u);
    EXPECT_EQ(area->minimum, 0u);
    IoBufferEntry entry = area->entries[0];
    EXPECT_EQ(LengthOf(entry), 6u);
    EXPECT_EQ(PointerOf(entry), static_cast<char*>(data) + 4);
    // A size of 0xFFFFFFFF also ends at the 6 bytes left, and the minimum of 9 is capped to them.
    EXPECT_EQ(area.param->SetSingle(4, 0xFFFFFFFFu, 9), S_OK);
    EXPECT_EQ(area->minimum, 6u);
    EXPECT_EQ(area.param->SetSingle(11, 0, 0), E_INVALIDARG);

    // An explicit size grows the block and keeps its bytes; the entry never runs past it.
    ASSERT_EQ(area.param->SetSingle(0, 1500, 1), S_OK);
    uint32_t length = 0;
    // The data pointer is fetched again because growing the block may have moved it.
    ASSERT_EQ(buffer->GetData(&data, &length), S_OK);
    EXPECT_EQ(length, 1500u);
    EXPECT_EQ(std::string(static_cast<char*>(data), 10), "0123456789");
    entry = area->entries[0];
    EXPECT_EQ(LengthOf(entry), 1500u);
    std::memset(PointerOf(entry), 'r',
                LengthOf(entry));  // a receive filling the entry (ASan checks the bounds)
    // The end wraps to 0x10, which would seem to fit in the 1500-byte block.
    EXPECT_EQ(area.param->SetSingle(0xFFFFFFF0u, 0x20, 0), E_INVALIDARG);
}

TEST(IoArea, SetSingleWithoutBlockMakesOne) {
    Area area;
    area.WithBuffer();
    EXPECT_EQ(area.param->SetSingle(0, 0, 0), E_INVALIDARG);  // nothing to take the rest of
    // The new block has to cover the skipped offset as well: 8 + 100 = 108 bytes.
    ASSERT_EQ(area.param->SetSingle(8, 100, 0), S_OK);
    uint32_t length = 0;
    ASSERT_EQ(area->buffer->GetData(nullptr, &length), S_OK);
    EXPECT_EQ(length, 108u);
    IoBufferEntry entry = area->entries[0];
    std::memset(PointerOf(entry), 0, LengthOf(entry));
}

// The area's 4 + 6 bytes meet the caller's 3 + 2 + 3, so the copy runs in steps of 3, 1, 1 and 3
// bytes, each ending where an entry of either side does.
TEST(IoArea, WriteEntriesCopiesPairwiseAndCompactsBothArrays) {
    char mine[10] = {};
    Area area;
    const IoBufferEntry own[] = {{4, mine}, {6, mine + 4}};
    ASSERT_EQ(area.param->SetEntries(own, 2, 8), S_OK);
    const char* text = "abcdefgh";
    IoBufferEntry theirs[3] = {
        {3, const_cast<char*>(text)}, {2, const_cast<char*>(text) + 3}, {3, const_cast<char*>(text) + 5}};
    uint32_t count = 3, written = 0, minimumLeft = 0;
    EXPECT_EQ(area.param->WriteEntries(theirs, &count, &written, &minimumLeft), S_OK);
    EXPECT_EQ(written, 8u);
    EXPECT_EQ(minimumLeft, 0u);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(std::string(mine, 8), "abcdefgh");
    EXPECT_EQ(area->transferred, 8u);
    EXPECT_EQ(area->size, 2u);
    ASSERT_EQ(area->count, 1u);  // the emptied first entry is gone, the second is cut
    const IoBufferEntry rest = area->entries[0];
    EXPECT_EQ(LengthOf(rest), 2u);
    EXPECT_EQ(PointerOf(rest), mine + 8);

    // Only 2 bytes of room are left, so "VW" is taken and the caller keeps "XYZ" and "!". The
    // array and count are updated in place, which lets the caller pass them on as the unsent rest.
    IoBufferEntry more[2] = {{5, const_cast<char*>("VWXYZ")}, {1, const_cast<char*>("!")}};
    count = 2;
    EXPECT_EQ(area.param->WriteEntries(more, &count, &written, &minimumLeft), S_FALSE);  // size reached 0
    EXPECT_EQ(written, 2u);
    ASSERT_EQ(count, 2u);  // the rest of the caller's entries, compacted to the front
    const IoBufferEntry first = more[0];
    EXPECT_EQ(LengthOf(first), 3u);
    EXPECT_EQ(std::string(static_cast<char*>(PointerOf(first)), 3), "XYZ");
    EXPECT_EQ(std::string(mine, 10), "abcdefghVW");
}

// With no entries to fill, the 3 + 4 bytes go into the area's buffer as one 7-byte block. Nothing
// is left to transfer afterwards, hence S_FALSE.
TEST(IoArea, WriteEntriesIntoAnEmptyAreaMakesOneBlock) {
    Area area;
    area.WithBuffer();
    IoBufferEntry theirs[2] = {{3, const_cast<char*>("abc")}, {4, const_cast<char*>("defg")}};
    uint32_t count = 2, written = 0;
    EXPECT_EQ(area.param->WriteEntries(theirs, &count, &written, nullptr), S_FALSE);
    EXPECT_EQ(written, 7u);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(area->transferred, 7u);
    void* data = nullptr;
    uint32_t length = 0;
    ASSERT_EQ(area->buffer->GetData(&data, &length), S_OK);
    EXPECT_EQ(std::string(static_cast<char*>(data), length), "abcdefg");
}

}  // namespace
