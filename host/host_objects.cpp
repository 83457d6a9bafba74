#include "host_objects.h"

#include <cstdio>
#include <string>
#include <string_view>

#include "tavrin/codes.h"
#include "tavrin/sdk/com_object.h"
#include "tavrin/sdk/interface_ptr.h"
#include "tavrin/sdk/keyval_setter.h"
#include "tavrin/sdk/log_line.h"
#include "tavrin/sdk/logger_client.h"
#include "tavrin/sdk/string_pair.h"
#include "tavrin/wrackle.h"

namespace vesksdk {
// The host's own module tag for its copy of the SDK.
extern const char kModuleTag[];
const char kModuleTag[] = "host";
}  // namespace vesksdk

namespace host {

namespace {
vesksdk::CModuleLogger g_logger("CHostObject");

// A line reads "date time,ms thread L text": L, the level letter, is its fourth field.
bool BelowWarning(std::string_view line) {
    size_t at = 0;
    for (int field = 0; field < 3; ++field) {
        at = line.find(' ', at);
        if (at == std::string_view::npos) return false;
        ++at;
    }
    return at < line.size() && (line[at] == 'T' || line[at] == 'D' || line[at] == 'I');
}

// The host's own sink: it knows no host event, so it logs each one's name and declines it.
class CHostObject
    : public vesksdk::CComObject<CHostObject, vesksdk::CMultiThreadModelObject, IVeskMessageEvents> {
public:
    HRESULT OnMessage(uint32_t message, uint64_t lparam1, uint64_t lparam2,
                      IUnknown** object) noexcept override;
};

// A log transmit that writes each line to standard output; with warningsOnly, only lines of level W and up.
class CStdoutTransmit
    : public vesksdk::CComObject<CStdoutTransmit, vesksdk::CMultiThreadModelObject, IDataTransmit> {
public:
    explicit CStdoutTransmit(bool warningsOnly = false) noexcept : m_warningsOnly(warningsOnly) {}
    HRESULT Transmit(IUnknown* object, const void* data, uint64_t length) noexcept override;

private:
    const bool m_warningsOnly;
};

}  // namespace

HRESULT CHostObject::OnMessage(uint32_t message, uint64_t, uint64_t lparam2, IUnknown** object) noexcept {
    if (message != MSG_REQUEST || object == nullptr || *object == nullptr) return E_NOTIMPL;
    CInterfaceQIPtr<IKeyvalSetter> set(*object);
    std::string type;
    if (!set || vesksdk::GetKeyvalString(set.get(), ";dattype", &type) != 0) return E_NOTIMPL;
    VESK_LOG(g_logger, 3, "host event: " << type);
    if (type == "wrackle/exception" && lparam2 != 0) {
        // The crash handler's record: E_NOTIMPL lets it write its dump and end the process.
        const auto* record = reinterpret_cast<const WrackleExceptionInfo*>(lparam2);
        printf("crash report: kind %u, tid %u\n", record->kind, record->tid);
        fflush(stdout);
    }
    return E_NOTIMPL;
}

HRESULT CStdoutTransmit::Transmit(IUnknown* object, const void* data, uint64_t length) noexcept {
    if (object != nullptr) {
        CInterfaceQIPtr<IStringSetter> setter(object);
        tagSTRING text{};
        if (setter && setter->Get(&text) == 0 && !(m_warningsOnly && BelowWarning(vesksdk::ViewOf(text))))
            fwrite(text.text, 1, text.length, stdout);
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

IDataTransmit* NewStdoutTransmit(bool warningsOnly) noexcept {
    IDataTransmit* made = nullptr;
    vesksdk::CreateObject<CStdoutTransmit>(&made, warningsOnly);
    return made;
}

}  // namespace host
