// The rewrite of the system's change records into the host's: hand-made blocks, sound and broken.

#include "change_records.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using lorvit::RewriteChangeRecords;

// Hand-made source blocks go through RewriteChangeRecords, and the bytes it wrote are decoded
// again and compared with expected values. Block lays records out as the system would, faults
// included; Walk follows the output's next fields and checks the layout as it goes. One test runs
// a table of sound and broken blocks against a roomy destination, the other a sound block against
// one that is too small. Both check the reported record count and stop flag as well as the bytes.
constexpr size_t kSource = 1024;
constexpr size_t kDestination = 2048;
constexpr uint32_t kUtf8 = 65001;

struct Record {
    uint32_t next;
    uint32_t action;
    std::u16string name;
    uint32_t nameBytes = ~0u;  // as written; ~0u: the name's own length
};

// A block of records at 4-byte aligned offsets, each at the previous one's next.
std::vector<unsigned char> Block(const std::vector<Record>& records) {
    // The nonzero fill makes padding and unused space visible: a rewriter that reads past a name
    // picks up 0xCC bytes, not harmless zeros.
    std::vector<unsigned char> block(kSource, 0xCC);
    size_t at = 0;
    for (const Record& r : records) {
        const uint32_t bytes = r.nameBytes != ~0u ? r.nameBytes : static_cast<uint32_t>(2 * r.name.size());
        std::memcpy(&block[at], &r.next, 4);
        std::memcpy(&block[at + 4], &r.action, 4);
        std::memcpy(&block[at + 8], &bytes, 4);
        // Copies the real characters only, even when nameBytes claims more, and never past the
        // block's end; the false length stays in the header for the rewriter to meet.
        const size_t room = std::min(2 * r.name.size(), kSource - at - 12);
        std::memcpy(&block[at + 12], r.name.data(), room);
        if (r.next == 0) break;
        at += r.next;
        // A next that leaves no room for another 12-byte header ends the writing. With next 1020
        // at offset 16 the following record would start at 1036, beyond the 1024 bytes.
        if (at + 12 > kSource) break;
    }
    return block;
}

struct Out {
    uint32_t next;
    uint32_t action;
    std::string name;
    uint32_t tail;
};

// The host's records by their next fields, bounded by the bytes written.
std::vector<Out> Walk(const std::vector<unsigned char>& out, size_t bytes) {
    std::vector<Out> records;
    for (size_t at = 0; at + 12 <= bytes;) {
        Out r{};
        uint32_t length = 0;
        std::memcpy(&r.next, &out[at], 4);
        std::memcpy(&r.action, &out[at + 4], 4);
        std::memcpy(&length, &out[at + 8], 4);
        // A host record takes 16 bytes plus its name: three 4-byte fields, the name, and a 4-byte
        // tail. The check comes before the name and tail are read, so a wrong length cannot lead
        // outside the written bytes.
        if (at + 16 + length > bytes) {
            ADD_FAILURE() << "record at " << at << " runs past the written bytes";
            break;
        }
        r.name.assign(reinterpret_cast<const char*>(&out[at + 12]), length);
        std::memcpy(&r.tail, &out[at + 12 + length], 4);
        records.push_back(r);
        if (r.next == 0) break;
        // Host records are packed without padding: "old.txt" has 7 bytes, so its next is 23. Later
        // records may therefore start at unaligned offsets, which is why the fields are read with
        // memcpy.
        EXPECT_EQ(r.next, 16 + length);
        at += r.next;
    }
    return records;
}

TEST(ChangeRecords, SoundAndBrokenBlocksGiveBoundedRecords) {
    const std::u16string fourByte = u"\U0001F600x";  // a surrogate pair: four bytes in UTF-8
    struct Case {
        const char* what;
        std::vector<Record> source;
        std::vector<std::pair<uint32_t, std::string>> expected;
        bool stopped;
    };
    // In the second row 28 is 12 + 14 name bytes, rounded up to a multiple of 4. A next past the
    // block still delivers its own record, while an odd or too small next drops the record that
    // carries it.
    const std::vector<Case> cases = {
        {"one record", {{0, 1, u"a.txt"}}, {{1, "a.txt"}}, false},
        {"two records", {{28, 4, u"old.txt"}, {0, 5, u"new.txt"}}, {{4, "old.txt"}, {5, "new.txt"}}, false},
        {"a pair converts to four bytes", {{0, 1, fourByte}}, {{1, "\xF0\x9F\x98\x80x"}}, false},
        {"a lone surrogate",
         {{0, 2, std::u16string(u"a") + char16_t(0xD800)}},
         {{2, "a\xEF\xBF\xBD"}},
         false},
        {"a name longer than the block", {{0, 1, u"a.txt", 2000}}, {}, true},
        {"next past the block", {{16, 1, u"ab"}, {1020, 1, u"cd"}}, {{1, "ab"}, {1, "cd"}}, true},
        {"an odd next", {{22, 1, u"abcd"}, {0, 1, u"x"}}, {}, true},
        {"next below the record's size", {{12, 1, u"abcd"}, {0, 1, u"x"}}, {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<unsigned char> source = Block(c.source);
        // Filled with 0xEE so that the zero tails checked below must have been written by the
        // rewriter.
        std::vector<unsigned char> out(kDestination, 0xEE);
        const lorvit::RewriteResult result =
            RewriteChangeRecords(source.data(), kSource, kUtf8, out.data(), out.size());
        EXPECT_EQ(result.stopped, c.stopped);
        EXPECT_EQ(result.records, c.expected.size());
        const std::vector<Out> got = Walk(out, result.bytes);
        ASSERT_EQ(got.size(), c.expected.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].action, c.expected[i].first) << i;
            EXPECT_EQ(got[i].name, c.expected[i].second) << i;
            EXPECT_EQ(got[i].tail, 0u) << i;
        }
        if (!got.empty()) {
            EXPECT_EQ(got.back().next, 0u);
        }
    }
}

// Many records whose names grow in UTF-8 still stay inside the destination.
TEST(ChangeRecords, TheDestinationBoundEndsTheWalk) {
    std::vector<Record> source;
    const std::u16string name(10, u'\u20AC');  // 20 bytes in, 30 out
    // Each source record is 12 + 20 = 32 bytes, so 32 of them fill the 1024-byte block exactly and
    // only the destination can end the walk early.
    for (int i = 0; i < 32; ++i) source.push_back({32, 1, name});
    source.back().next = 0;
    const std::vector<unsigned char> block = Block(source);
    std::vector<unsigned char> out(200, 0xEE);
    const lorvit::RewriteResult result = RewriteChangeRecords(block.data(), kSource, kUtf8, out.data(), 200);
    EXPECT_TRUE(result.stopped);
    // A converted record takes 16 + 30 = 46 bytes. Four need 184 of the 200 bytes and a fifth
    // would end at 230, so it must be left out whole.
    EXPECT_EQ(result.records, 200u / 46);
    EXPECT_LE(result.bytes, 200u);
    EXPECT_EQ(Walk(out, result.bytes).size(), result.records);
}

}  // namespace
