/*
 * Builds the file path of a plugin module from checked names, preferring a subfolder named after
 * the full name over the folder itself.
 */
#include "tavrin/sdk/plugin_path.h"

#include <sys/stat.h>

namespace vesksdk {

namespace {

constexpr size_t kMaxModuleName = 128;

bool IsNameByte(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

}  // namespace

// Accepts dot-separated parts of letters, digits, '_' and '-': "a.b-1" passes, while "a..b", ".a",
// "a." and "../x" fail. With no slashes or empty parts, a name can't lead out of its folder.
bool IsSafeModuleName(const std::string& name) {
    if (name.empty() || name.size() > kMaxModuleName) return false;
    bool partStarted = false;
    for (const char c : name) {
        if (c == '.') {
            if (!partStarted) return false;  // a leading dot or an empty part
            partStarted = false;
        } else if (IsNameByte(c)) {
            partStarted = true;
        } else {
            return false;
        }
    }
    return partStarted;  // no trailing dot
}

std::string* GetPluginPath(std::string* out, const std::string& folder, const std::string& fullName,
                           const std::string& shortName) {
    out->clear();
    if (!IsSafeModuleName(fullName) || !IsSafeModuleName(shortName)) return out;
    std::string candidate = folder + "/" + fullName + "/" + shortName + kModuleSuffix;
    struct stat st {};
    // A directory of that name doesn't count. The fallback path is returned without checking that
    // it exists, so the caller learns that on loading; an empty result means a name was refused.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        *out = std::move(candidate);
    } else {
        *out = folder + "/" + shortName + kModuleSuffix;
    }
    return out;
}

}  // namespace vesksdk
