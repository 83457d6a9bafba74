// A host built against an installed tree: makes a two-face object and queries it.
#include <cstdio>

#include "tavrin/sdk/com_object.h"
#include "tavrin/sdk/interface_ptr.h"

// A host that links the SDK names its own module.
namespace vesksdk {
extern const char kModuleTag[];
const char kModuleTag[] = "consumer";
}  // namespace vesksdk

namespace {

class CEcho final
    : public vesksdk::CComObject<CEcho, vesksdk::CMultiThreadModelObject, IVeskMessageEvents, IStringSetter> {
public:
    HRESULT OnMessage(uint32_t, uint64_t, uint64_t, IUnknown**) noexcept override { return S_OK; }
    HRESULT Get(tagSTRING*) noexcept override { return 1; }
    HRESULT Set(tagSTRING) noexcept override { return S_OK; }
};

}  // namespace

int main() {
    CInterfacePtr<IVeskMessageEvents> events;
    if (vesksdk::CreateObject<CEcho>(events.put()) != S_OK) return 1;
    CInterfacePtr<IStringSetter> setter;
    if (events.As(&setter) != S_OK || setter->Get(nullptr) != 1) return 2;
    std::puts("consumer: ok");
    return 0;
}
