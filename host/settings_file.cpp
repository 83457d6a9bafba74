#include <new>

#include "demo.h"
#include "tavrin/sdk/interface_ptr.h"
#include "tavrin/sdk/setting.h"

namespace host {

bool LoadSettingsFile(IKeyvalSetter* set, const std::string& path) {
    // The SDK's settings loader, pointed at the host's own set.
    auto* loader = new (std::nothrow) vesksdk::CSetting(nullptr, 1);
    if (loader == nullptr) return false;
    CInterfacePtr<vesksdk::CSetting> holder(loader, false);
    return loader->SetInner(set) == 0 && loader->Load(path) == 0;
}

}  // namespace host
