/*
 * Works out data, document, temporary and current folders from environment variables and system
 * records, and creates folder trees. The data, document and temporary getters pick a base, then
 * WithSubs appends the subfolders and creates missing levels on request. A base that cannot be
 * found gives an empty string rather than a relative path. Failed creation is not reported by
 * these getters, so a returned path need not exist.
 */
#include "tavrin/sdk/folders.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <vector>

namespace vesksdk {

namespace {

constexpr mode_t kFolderMode = 0700;

bool IsAbsolute(const char* path) { return path != nullptr && path[0] == '/'; }

bool Exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// Creates path level by level when it is missing.
void EnsureFolder(const std::string& path) {
    if (!path.empty() && !Exists(path)) CreateFolderTree(path);
}

std::string HomeFolder() {
    if (const char* home = std::getenv("HOME"); IsAbsolute(home)) return home;
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    // ERANGE means that the buffer was too small for the entry; 16384 bytes is the start when
    // sysconf gives no figure.
    while (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE) {
        buffer.resize(buffer.size() * 2);
    }
    if (found != nullptr && IsAbsolute(found->pw_dir)) return found->pw_dir;
    return {};
}

std::string TempBase() {
    const char* tmp = std::getenv("TMPDIR");
    std::string base = IsAbsolute(tmp) ? tmp : "/tmp";
    if (base.back() != '/') base += '/';
    return base;
}

// A shared, predictable fallback could be taken over by another user: make a private one instead.
std::string PrivateFallback() {
    // The folder is made once per process, so callers share it. If mkdtemp fails, the string stays
    // empty and later calls do not retry.
    static std::once_flag once;
    static std::string folder;
    std::call_once(once, [] {
        std::string pattern = TempBase() + "tavrin.XXXXXX";
        if (::mkdtemp(pattern.data()) != nullptr) folder = pattern;
    });
    return folder;
}

std::string* WithSubs(std::string* out, std::string base, const char* sub1, const char* sub2, bool bCreate) {
    // Never a relative path: it would land in whatever the current folder is.
    if (base.empty()) {
        out->clear();
        return out;
    }
    if (bCreate) EnsureFolder(base);
    for (const char* sub : {sub1, sub2}) {
        if (sub == nullptr) continue;
        // Appended without a separator: base "/var/lib" needs "/app", as "app" would give
        // "/var/libapp".
        base += sub;
        if (bCreate) EnsureFolder(base);
    }
    *out = std::move(base);
    return out;
}

// The value of NAME in user-dirs.dirs ("$HOME/..." or absolute), or empty.
std::string UserDir(const std::string& home, const char* name) {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    std::ifstream file((IsAbsolute(config) ? std::string(config) : home + "/.config") + "/user-dirs.dirs");
    const std::string prefix = std::string(name) + "=\"";
    std::string line, value;
    while (std::getline(file, line)) {
        if (line.compare(0, prefix.size(), prefix) != 0) continue;
        const size_t end = line.find('"', prefix.size());
        if (end == std::string::npos) continue;
        value = line.substr(prefix.size(), end - prefix.size());
        // The last matching line wins, as the loop goes on after a hit. "$HOME/Docs" with home
        // "/home/u" becomes "/home/u/Docs".
        if (value.compare(0, 5, "$HOME") == 0) value = home + value.substr(5);
    }
    return IsAbsolute(value.c_str()) ? value : std::string();
}

}  // namespace

// Tries XDG_DATA_HOME, then .local/share in the home folder, then the private temporary folder. A
// relative XDG_DATA_HOME is ignored.
std::string* GetAppDataFolder(std::string* out, const char* sub1, const char* sub2, bool bCreate) {
    std::string base;
    if (const char* data = std::getenv("XDG_DATA_HOME"); IsAbsolute(data)) {
        base = data;
    } else if (std::string home = HomeFolder(); !home.empty()) {
        base = home + "/.local/share";
    } else {
        base = PrivateFallback();
    }
    return WithSubs(out, std::move(base), sub1, sub2, bCreate);
}

std::string* GetCommonAppDataFolder(std::string* out, const char* sub1, const char* sub2, bool bCreate) {
    return WithSubs(out, "/var/lib", sub1, sub2, bCreate);
}

std::string* GetDocumentsFolder(std::string* out, const char* sub, bool bCreate) {
    const std::string home = HomeFolder();
    std::string base = UserDir(home, "XDG_DOCUMENTS_DIR");
    // Without a configured documents folder the home folder itself is used.
    if (base.empty()) base = home.empty() ? PrivateFallback() : home;
    return WithSubs(out, std::move(base), sub, nullptr, bCreate);
}

// TempBase ends with a slash, so sub needs none in front.
std::string* GetTempFolder(std::string* out, const char* sub, bool bCreate) {
    return WithSubs(out, TempBase(), sub, nullptr, bCreate);
}

std::string* GetWindowsFolder(std::string* out) {
    *out = "/";
    return out;
}

std::string* GetCurrentFolder(std::string* out) {
    out->clear();
    // With a null buffer getcwd allocates the result, which has to be freed here. On failure out
    // stays empty.
    if (char* cwd = ::getcwd(nullptr, 0)) {
        *out = cwd;
        std::free(cwd);
    }
    return out;
}

// def is used only when the variable is unset and is not expanded itself; a null def gives an
// empty string.
std::string* GetEnvironmentPath(std::string* out, const char* name, const char* def) {
    const char* value = name != nullptr ? std::getenv(name) : nullptr;
    if (value == nullptr) {
        *out = def != nullptr ? def : "";
        return out;
    }
    // %NAME% becomes that variable's value; an unknown or unclosed reference stays as written.
    std::string text = value, expanded;
    size_t at = 0;
    while (at < text.size()) {
        const size_t open = text.find('%', at);
        const size_t close = open == std::string::npos ? std::string::npos : text.find('%', open + 1);
        if (close == std::string::npos) {
            expanded.append(text, at);
            break;
        }
        expanded.append(text, at, open - at);
        const std::string var = text.substr(open + 1, close - open - 1);
        const char* sub = var.empty() ? nullptr : std::getenv(var.c_str());
        if (sub != nullptr) {
            // The inserted value is not scanned again, so a percent sign inside it stays.
            expanded += sub;
            at = close + 1;
        } else {
            // Only the opening sign is copied, so the closing one may open the next reference:
            // "%X%HOME%" with X unset gives "%X" followed by the value of HOME.
            expanded += '%';
            at = open + 1;
        }
    }
    *out = std::move(expanded);
    return out;
}

bool CreateFolder(const std::string& path) { return ::mkdir(path.c_str(), kFolderMode) == 0; }

// Returns true only when the last level was newly made. For "/a/b/c" with only "/a" present, the
// first mkdir fails, the call for "/a/b" succeeds, and "/a/b/c" is then tried again.
bool CreateFolderTree(const std::string& path) {
    std::string folder = path;
    // A trailing separator would make the last level look like its own parent.
    while (folder.size() > 1 && (folder.back() == '/' || folder.back() == '\\')) folder.pop_back();
    if (CreateFolder(folder)) return true;
    // An existing folder gives false: going up would only find existing parents.
    if (errno == EEXIST) return false;
    const size_t cut = folder.find_last_of("/\\");
    // No parent left to create: a bare name, or a folder directly under the root.
    if (cut == std::string::npos || cut == 0) return false;
    if (!CreateFolderTree(folder.substr(0, cut))) return false;
    return CreateFolder(folder);
}

}  // namespace vesksdk
