/*
 * Works out where the core, the executable and the user's data live. The core's folder is computed
 * once during static initialisation and handed out by reference, while the executable's path is
 * asked for again on each call. The data folder is built from an environment variable or the home
 * folder plus the executable's stem, and is returned only after its kind and owner are checked. An
 * empty string stands for an unknown path.
 */
#include "manager/core_paths.h"

#include <climits>
#include <cstdlib>
#include <vector>

#include "pal/modules.h"
#include "pal/user_files.h"

namespace mabrin {

namespace {

// The path module was loaded from (null: the executable), symlinks resolved; empty when unknown.
std::string ModulePath(HMODULE module) {
    char path[PATH_MAX];
    const DWORD length = GetModuleFileNameA(module, path, sizeof path);
    // A length that reaches the buffer size means the path was cut short, so it counts as unknown
    // instead of being used truncated.
    if (length == 0 || length >= sizeof path) return {};
    return std::string(path, length);
}

std::string FolderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return {};
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

std::string FindCoreFolder() noexcept {
    // This runs in a static initialiser, where an escaping exception would end the process.
    try {
        HMODULE core = pal::ModuleOfAddress(reinterpret_cast<const void*>(&FindCoreFolder));
        if (core == nullptr) return {};
        return FolderOf(ModulePath(core));
    } catch (...) {
        return {};
    }
}

// Resolved while the library loads, before any host code can change the current folder.
const std::string g_coreFolder = FindCoreFolder();

std::string HomeFolder() {
    if (const char* home = getenv("HOME"); home != nullptr && home[0] == '/') return home;
    const DWORD needed = pal::GetUserHomeFolder(nullptr, 0);
    if (needed == 0) return {};
    std::vector<char> buffer(needed);
    const DWORD length = pal::GetUserHomeFolder(buffer.data(), needed);
    // The first call only asks for the size; a second result that does not fit it is refused.
    if (length == 0 || length >= needed) return {};
    return std::string(buffer.data(), length);
}

}  // namespace

const std::string& CoreModuleFolder() noexcept { return g_coreFolder; }

std::string ExecutablePath() { return ModulePath(nullptr); }

std::string ExecutableFolder() { return FolderOf(ExecutablePath()); }

std::string ExecutableStem() {
    const std::string path = ExecutablePath();
    std::string name = path.substr(path.rfind('/') + 1);
    // Only the last dot counts: "run.v2.bin" gives "run.v2".
    const size_t dot = name.rfind('.');
    if (dot != std::string::npos) name.resize(dot);
    return name;
}

bool DefaultAppdataFolder(std::string* out) {
    out->clear();
    std::string base;
    if (const char* data = getenv("XDG_DATA_HOME"); data != nullptr && data[0] == '/') {
        base = data;
    } else {
        const std::string home = HomeFolder();
        if (home.empty()) return false;
        base = home + "/.local/share";
    }
    const std::string folder = base + "/Selvane/" + ExecutableStem();
    if (!pal::CreatePrivateFolders(folder.c_str())) return false;
    // Never a folder someone else could have placed or pointed elsewhere.
    pal::FileOwner owner{};
    if (!pal::GetFileOwner(folder.c_str(), false, &owner) || !owner.directory || !owner.ownedByUser)
        return false;
    *out = folder;
    return true;
}

}  // namespace mabrin
