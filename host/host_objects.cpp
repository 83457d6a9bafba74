#include "host_objects.h"

#include <cstdio>
#include <string>

#include "tavrin/sdk/interface_ptr.h"
#include "tavrin/sdk/keyval_setter.h"
#include "tavrin/sdk/logger_client.h"

namespace vesksdk {
// The host's own module tag for its copy of the SDK.
extern const char kModuleTag[];
const char kModuleTag[] = "host";
}  // namespace vesksdk

namespace host {

namespace {
vesksdk::CModuleLogger g_logger("CHostObject");
}

HRESULT CHostObject::OnMessage(uint32_t message, uint64_t, uint64_t, IUnknown** object) noexcept {
    if (message != 7 || object == nullptr || *object == nullptr) return E_NOTIMPL;
    CInterfaceQIPtr<IKeyvalSetter> set(*object);
    std::string type;
    if (!set || vesksdk::GetKeyvalString(set.get(), ";dattype", &type) != 0) return E_NOTIMPL;
    VESK_TRACE(g_logger, "host event: " << type);
    return E_NOTIMPL;
}

HRESULT CStdoutTransmit::Transmit(IUnknown* object, const void* data, uint64_t length) noexcept {
    if (object != nullptr) {
        CInterfaceQIPtr<IStringSetter> setter(object);
        tagSTRING text{};
        if (setter && setter->Get(&text) == 0) fwrite(text.text, 1, text.length, stdout);
    } else if (data != nullptr) {
        fwrite(data, 1, static_cast<size_t>(length), stdout);
    }
    fflush(stdout);
    return 0;
}

IVeskMessageEvents* NewHostObject() noexcept {
    IVeskMessageEvents* made = nullptr;
    vesksdk::CreateObject<CHostObject>(&made);
    return made;
}

IDataTransmit* NewStdoutTransmit() noexcept {
    IDataTransmit* made = nullptr;
    vesksdk::CreateObject<CStdoutTransmit>(&made);
    return made;
}

}  // namespace host
