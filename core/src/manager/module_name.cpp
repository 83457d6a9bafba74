/*
 * Turns an address into the bare file name of the module that contains it.
 */
#include "manager/module_name.h"

#include <climits>

#include "pal/modules.h"

namespace mabrin {

std::string ModuleNameOfAddress(const void* address) {
    if (address == nullptr) return {};
    HMODULE module = pal::ModuleOfAddress(address);
    if (module == nullptr) return {};
    char path[PATH_MAX];
    const DWORD length = GetModuleFileNameA(module, path, sizeof(path));
    if (length == 0 || length >= sizeof(path)) return {};
    const std::string full(path, length);
    // Without a slash, npos + 1 wraps to 0 and the whole path is kept.
    return full.substr(full.rfind('/') + 1);
}

}  // namespace mabrin
