/*
 * Rewrites a chain of change records in one pass, taking each name from UTF-16 through wide text
 * to the host's code page. The read and write positions advance separately, because a converted
 * name can differ in length from its source. A record's bounds are checked before its name is read
 * and its rewrite is measured before it is written, so a stop leaves only whole records behind.
 */
#include "change_records.h"

#include <cstring>
#include <string>

#include "tavrin/sdk/codepage.h"

namespace lorvit {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

uint32_t ReadU32(const unsigned char* at) noexcept {
    uint32_t value = 0;
    std::memcpy(&value, at, sizeof value);
    return value;
}

// Copied bytewise because output records are not padded: a 5-byte name puts the next record 21
// bytes on, off a 4-byte boundary.
void WriteU32(unsigned char* at, uint32_t value) noexcept { std::memcpy(at, &value, sizeof value); }

// UTF-16 units (as the system writes them) to the SDK's wide text; a lone surrogate becomes U+FFFD.
std::wstring WideOf(const unsigned char* name, size_t units) {
    std::wstring wide;
    wide.reserve(units);
    for (size_t i = 0; i < units; ++i) {
        char16_t unit = 0;
        std::memcpy(&unit, name + 2 * i, sizeof unit);
        char32_t cp = unit;
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < units) {
            char16_t low = 0;
            std::memcpy(&low, name + 2 * (i + 1), sizeof low);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                // For example, D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600, and the low
                // unit is skipped.
                cp = 0x10000 + ((char32_t{unit} - 0xD800) << 10) + (char32_t{low} - 0xDC00);
                ++i;
            } else {
                cp = kReplacement;
            }
        } else if (unit >= 0xD800 && unit <= 0xDFFF) {
            cp = kReplacement;
        }
        wide.push_back(static_cast<wchar_t>(cp));
    }
    return wide;
}

}  // namespace

RewriteResult RewriteChangeRecords(const unsigned char* source, size_t length, uint32_t codepage,
                                   unsigned char* destination, size_t capacity) noexcept {
    RewriteResult result;
    size_t at = 0;
    size_t lastOut = 0;
    for (;;) {
        if (at + kChangeRecordHead > length) {
            result.stopped = true;
            break;
        }
        const uint32_t next = ReadU32(source + at);
        const uint32_t action = ReadU32(source + at + 4);
        const uint32_t nameBytes = ReadU32(source + at + 8);
        const size_t size = kChangeRecordHead + size_t{nameBytes};
        // The check above keeps this subtraction from wrapping. With a 6-byte name the size is 18,
        // so next must be 0 or at least 20.
        if (nameBytes > length - at - kChangeRecordHead || (next != 0 && (next % 4 != 0 || next < size))) {
            result.stopped = true;
            break;
        }
        std::string name;
        try {
            const std::wstring wide = WideOf(source + at + kChangeRecordHead, nameBytes / 2);
            if (!wide.empty()) {
                vesksdk::ConvertFromWide(wide.data(), static_cast<int32_t>(wide.size()), codepage, &name);
            }
        } catch (...) {
            name.clear();  // an empty name, as for a failed conversion
        }
        const size_t out = result.bytes;
        const size_t written = kChangeRecordHead + name.size() + kChangeRecordTail;
        // bytes grows only after a rewrite has fitted, so out stays within capacity.
        if (written > capacity - out || capacity < out) {
            result.stopped = true;
            break;
        }
        unsigned char* record = destination + out;
        WriteU32(record, 0);
        WriteU32(record + 4, action);
        WriteU32(record + 8, static_cast<uint32_t>(name.size()));
        if (!name.empty()) std::memcpy(record + kChangeRecordHead, name.data(), name.size());
        WriteU32(record + kChangeRecordHead + name.size(), 0);
        // The previous record is linked only once its follower is written, so the last one keeps
        // next 0 even when the walk stops early.
        if (result.records != 0) WriteU32(destination + lastOut, static_cast<uint32_t>(out - lastOut));
        lastOut = out;
        result.bytes = out + written;
        ++result.records;
        if (next == 0) break;
        at += next;
    }
    return result;
}

}  // namespace lorvit
