#pragma once

// The hosts file: where it is, when it last changed, and what it maps. Every table holds, per name, an entry
// list: the canonical name first, then the address texts in hand-out order.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tavrin/sdk/multilanguage.h"
#include "tavrin/types.h"

namespace telvor {

using HostEntry = std::vector<std::string>;
using HostTable = std::map<std::string, HostEntry, std::less<>>;

// Index 0 for IPv4 (and every family but IPv6), 1 for IPv6.
struct HostTables {
    HostTable byIndex[2];
};

inline constexpr char kSystemHostsPath[] = "/etc/hosts";

// The hosts path a caller asked for: null is the system's file, an empty text none (""), any other text a
// path, converted to UTF-8 from the code page mlang detects in it (kept as it is when nothing is detected).
std::string HostsPathOf(const tagSTRING* file, IMultiLanguage2* mlang);

// The file's last write in nanoseconds, so two edits within one second differ; false when it is missing.
bool HostsFileStamp(const std::string& path, uint64_t* stamp) noexcept;

// The file's names (the first line naming a host wins) plus localhost and localhost.localdomain in both
// tables where the file lacks them. A missing or unreadable file gives the defaults only. Throws bad_alloc.
HostTables ReadHostsFile(const std::string& path);

}  // namespace telvor
