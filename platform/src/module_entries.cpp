// The entry table of the pseudo module that "kernel32.dll" and "IPHlpApi.dll" name. Each source that offers a
// call registers it with one ModuleEntry line; GetProcAddress on the pseudo module reads the table, so
// callers that look a call up by name find it or take their fallback.

#include <cstring>
#include <string>
#include <vector>

#include "pal/modules.h"
#include "pal_internal.h"

namespace pal::detail {
namespace {

struct Entry {
    const char* name;
    void* address;
};

struct Entries {
    std::mutex lock;
    std::vector<Entry> entries;
    std::vector<std::string> hidden;  // test hook
};

Entries& TheEntries() noexcept {
    static Entries* entries = new Entries;  // never destroyed: look-ups may come during exit
    return *entries;
}

}  // namespace

ModuleEntry::ModuleEntry(const char* name, void* address, int) noexcept {
    Entries& e = TheEntries();
    std::lock_guard<std::mutex> lock(e.lock);
    try {
        e.entries.push_back({name, address});
    } catch (...) {
    }
}

void* FindModuleEntry(const char* name) noexcept {
    Entries& e = TheEntries();
    std::lock_guard<std::mutex> lock(e.lock);
    for (const std::string& h : e.hidden) {
        if (h == name) return nullptr;
    }
    for (const Entry& entry : e.entries) {
        if (std::strcmp(entry.name, name) == 0) return entry.address;
    }
    return nullptr;
}

}  // namespace pal::detail

namespace pal {

void HideModuleEntry(const char* name, bool hidden) noexcept {
    detail::Entries& e = detail::TheEntries();
    std::lock_guard<std::mutex> lock(e.lock);
    try {
        std::erase(e.hidden, std::string(name));
        if (hidden) e.hidden.emplace_back(name);
    } catch (...) {
    }
}

}  // namespace pal
