#pragma once

// The directory watcher's records for the host: the system's change records (UTF-16 names, 4-byte aligned)
// rewritten as FileChangeRecords { next, action, length n, n name bytes in the host's code page, 4 bytes
// written as 0 }, each next 16 + n, the last 0.

#include <cstddef>
#include <cstdint>

namespace lorvit {

inline constexpr size_t kChangeRecordHead = 12;  // next, action, name length
inline constexpr size_t kChangeRecordTail = 4;   // after the name; no meaning, written as 0

struct RewriteResult {
    size_t bytes = 0;    // what was written to the destination
    size_t records = 0;  // records written
    bool stopped =
        false;  // a source record broke the bounds, or its rewrite did not fit: the walk ended there
};

// Walks the records of source (length bytes, the length the request was given) and writes them to
// destination (capacity bytes). A source record must lie inside length, with a NextEntryOffset of 0 or a
// multiple of 4 not below its own size; a record that fails, or whose rewrite does not fit, ends the walk
// with the records so far.
RewriteResult RewriteChangeRecords(const unsigned char* source, size_t length, uint32_t codepage,
                                   unsigned char* destination, size_t capacity) noexcept;

}  // namespace lorvit
