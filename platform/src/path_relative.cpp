// The relative-path test: on this system a path is absolute exactly when it begins with "/".

#include "pal/file_info.h"

extern "C" {

PAL_API BOOL PathIsRelativeA(const char* path) noexcept { return path == nullptr || path[0] != '/'; }

}  // extern "C"
