/*
 * Delivers finished log lines. With a sink, the object, data and length are passed on unchanged;
 * without one, the text is read back from the object through IStringSetter and sent to the
 * debugger output.
 */
#include "log/logs_transmit.h"

#include <string_view>

#include "log/log_text.h"
#include "pal/debug.h"

namespace mabrin {

HRESULT CLineSetter::Get(tagSTRING* value) noexcept {
    if (value == nullptr) return E_INVALIDARG;
    value->length = static_cast<uint32_t>(m_text.size());
    // Lent, not copied: the pointer holds only until the text changes or the setter is destroyed.
    value->text = m_text.c_str();
    return m_text.empty() ? S_FALSE : S_OK;
}

HRESULT CLineSetter::Set(tagSTRING value) noexcept {
    try {
        m_text.assign(BoundedText(value));
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

HRESULT CLogsTransmit::Transmit(IUnknown* object, const void* data, uint64_t length) noexcept {
    if (m_sink) return m_sink->Transmit(object, data, length);
    CInterfaceQIPtr<IStringSetter> setter(object);
    if (!setter) return E_INVALIDARG;
    tagSTRING text{};
    // An empty text answers S_FALSE, so nothing is printed and the call still succeeds.
    if (setter->Get(&text) != 0) return S_OK;
    try {
        // The debugger output takes a terminated text.
        OutputDebugStringA(std::string(BoundedText(text)).c_str());
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

}  // namespace mabrin
