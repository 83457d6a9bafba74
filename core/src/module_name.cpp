/*
 * Asks the dynamic loader which module contains an address and returns its file name without
 * directories, or an empty string.
 */
#include "module_name.h"

#include <dlfcn.h>

#include <cstring>

namespace mabrin {

std::string ModuleNameOfAddress(const void* address) {
    Dl_info info{};
    if (address == nullptr || dladdr(address, &info) == 0 || info.dli_fname == nullptr) return {};
    const char* slash = std::strrchr(info.dli_fname, '/');
    return slash != nullptr ? slash + 1 : info.dli_fname;
}

}  // namespace mabrin
