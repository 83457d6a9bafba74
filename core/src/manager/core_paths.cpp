#include "manager/core_paths.h"

#include <dlfcn.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

namespace mabrin {

namespace {

std::string RealPath(const char* path) {
    char resolved[PATH_MAX];
    if (path == nullptr || ::realpath(path, resolved) == nullptr) return {};
    return resolved;
}

std::string FolderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return {};
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

std::string FindCoreFolder() noexcept {
    try {
        Dl_info info{};
        if (dladdr(reinterpret_cast<const void*>(&FindCoreFolder), &info) == 0) return {};
        return FolderOf(RealPath(info.dli_fname));
    } catch (...) {
        return {};
    }
}

// Resolved while the library loads, before any host code can change the current folder.
const std::string g_coreFolder = FindCoreFolder();

std::string HomeFolder() {
    if (const char* home = getenv("HOME"); home != nullptr && home[0] == '/') return home;
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && found->pw_dir[0] == '/') {
        return found->pw_dir;
    }
    return {};
}

bool MakeLevels(const std::string& path) {
    for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        const std::string level = slash == std::string::npos ? path : path.substr(0, slash);
        if (::mkdir(level.c_str(), 0700) != 0 && errno != EEXIST) return false;
        if (slash == std::string::npos) return true;
    }
}

}  // namespace

const std::string& CoreModuleFolder() noexcept { return g_coreFolder; }

std::string ExecutablePath() { return RealPath("/proc/self/exe"); }

std::string ExecutableFolder() { return FolderOf(ExecutablePath()); }

std::string ExecutableStem() {
    const std::string path = ExecutablePath();
    std::string name = path.substr(path.rfind('/') + 1);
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
    if (!MakeLevels(folder)) return false;
    // Never a folder someone else could have placed or pointed elsewhere.
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) return false;
    *out = folder;
    return true;
}

}  // namespace mabrin
