// Where named pipes live. The folder depends only on the user, so both ends find it: TAVRIN_PIPE_FOLDER
// (absolute) when set, else <runtime folder>/tavrin-pipes when the user's runtime folder is private, else
// /tmp/tavrin-pipes-<euid> (never $TMPDIR, which two processes may see differently). It is checked on every
// use: a real folder, owned by the user, no group or other bits; anything else is 5, so nobody can plant a
// symlink or a shared folder under the user's pipes.

#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "io_pipes.h"
#include "pal/pipes.h"

namespace pal::detail {
namespace {

constexpr char kLocalPrefix[] = "\\\\.\\pipe\\";
constexpr char kPipeWord[] = "\\pipe\\";
constexpr mode_t kPrivateBits = 077;

bool Private(const struct stat& st) noexcept {
    return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & kPrivateBits) == 0;
}

bool FolderOf(std::string& folder) noexcept {
    try {
        const char* forced = std::getenv("TAVRIN_PIPE_FOLDER");
        if (forced != nullptr && forced[0] == '/') {
            folder = forced;
            while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
            return true;
        }
        const std::string euid = std::to_string(geteuid());
        const std::string runtime = "/run/user/" + euid;
        struct stat st {};
        if (lstat(runtime.c_str(), &st) == 0 && Private(st)) {
            folder = runtime + "/tavrin-pipes";
        } else {
            folder = "/tmp/tavrin-pipes-" + euid;
        }
    } catch (...) {
        return false;
    }
    return true;
}

DWORD CheckFolder(const std::string& folder, bool create) noexcept {
    if (create && mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        return errno == ENOENT ? ERROR_PATH_NOT_FOUND : ERROR_ACCESS_DENIED;
    }
    struct stat st {};
    if (lstat(folder.c_str(), &st) != 0) return errno == ENOENT ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED;
    return Private(st) ? 0 : ERROR_ACCESS_DENIED;
}

}  // namespace

bool IsPipeName(const char* name) noexcept {
    if (name == nullptr || name[0] != '\\' || name[1] != '\\') return false;
    const char* sep = std::strchr(name + 2, '\\');
    return sep != nullptr && sep != name + 2 && std::strncmp(sep, kPipeWord, sizeof kPipeWord - 1) == 0;
}

DWORD PipePath(const char* name, bool create, std::string& path) noexcept {
    if (name == nullptr) return ERROR_INVALID_PARAMETER;
    if (std::strncmp(name, kLocalPrefix, sizeof kLocalPrefix - 1) != 0) {
        return IsPipeName(name) ? ERROR_BAD_NETPATH : ERROR_INVALID_PARAMETER;
    }
    const char* rest = name + sizeof kLocalPrefix - 1;
    if (*rest == '\0' || std::strcmp(rest, ".") == 0 || std::strcmp(rest, "..") == 0 ||
        std::strchr(rest, '/') != nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    std::string folder;
    if (!FolderOf(folder)) return ERROR_NOT_ENOUGH_MEMORY;
    try {
        path = folder + "/" + rest;
    } catch (...) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    if (path.size() >= sizeof(sockaddr_un::sun_path)) return ERROR_FILENAME_EXCED_RANGE;
    return CheckFolder(folder, create);
}

}  // namespace pal::detail
