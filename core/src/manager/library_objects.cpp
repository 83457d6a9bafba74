/*
 * Loads a library by name from a folder and looks up one factory export, handing over the loaded
 * module only when both steps succeed.
 */
#include "manager/library_objects.h"

#include <new>

#include "pal/modules.h"
#include "tavrin/sdk/plugin_path.h"

namespace mabrin {

HMODULE LoadLibraryExport(const std::string& folder, std::string_view name, const char* exportName,
                          LibraryObjectFactory* factory) noexcept {
    *factory = nullptr;
    HMODULE module = nullptr;
    try {
        const std::string stem(name);
        if (!vesksdk::IsSafeModuleName(stem)) return nullptr;
        module = LoadLibraryA((folder + "/" + stem + vesksdk::kModuleSuffix).c_str());
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    if (module == nullptr) return nullptr;
    *factory = reinterpret_cast<LibraryObjectFactory>(GetProcAddress(module, exportName));
    if (*factory != nullptr) return module;
    // The caller gets null and so could not unload the module itself.
    FreeLibrary(module);
    return nullptr;
}

}  // namespace mabrin
