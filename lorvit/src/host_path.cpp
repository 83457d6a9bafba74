/*
 * Turns a host's path into one to open: text is converted to the system code page first, then
 * FilePath cuts the scheme and joins a relative rest to the current folder.
 */
#include "host_path.h"

#include "pal/file_info.h"
#include "tavrin/sdk/codepage.h"
#include "tavrin/sdk/folders.h"
#include "tavrin/sdk/interface_ptr.h"
#include "tavrin/sdk/multilanguage.h"
#include "tavrin/sdk/out_param.h"

namespace lorvit {

namespace {

constexpr uint32_t kSystemCodePage = 0;
constexpr std::string_view kSchemeEnd = "://";

}  // namespace

std::string SystemText(InstancesManager* manager, const tagSTRING& path) {
    std::string text(path.text, path.length);
    CInterfacePtr<IMultiLanguage2> mlang;
    if (manager != nullptr) vesksdk::GetInstanceInto(manager, "multilanguage", &mlang);
    const auto length = static_cast<int32_t>(text.size());
    const uint32_t codepage = vesksdk::DetectCodePage(mlang.get(), text.data(), length);
    if (codepage == kSystemCodePage) return text;
    std::string converted;
    // A conversion that yields nothing falls back to the host's original bytes.
    if (vesksdk::ConvertCodePage(codepage, text.data(), length, kSystemCodePage, &converted) == 0)
        return text;
    return converted;
}

std::string FilePath(InstancesManager* manager, const tagSTRING& path) {
    std::string text = SystemText(manager, path);
    if (const size_t scheme = text.find(kSchemeEnd); scheme != std::string::npos) {
        text.erase(0, scheme + kSchemeEnd.size());
    }
    // Empty text stays empty, which CVeskFile::Open answers with E_INVALIDARG.
    if (!text.empty() && PathIsRelativeA(text.c_str())) {
        std::string folder;
        vesksdk::GetCurrentFolder(&folder);
        text = folder + vesksdk::kPathSeparator + text;
    }
    return text;
}

}  // namespace lorvit
