#pragma once

#include <string>

#include "tavrin/interfaces.h"
#include "tavrin/sdk/com_object.h"
#include "tavrin/sdk/interface_ptr.h"

namespace mabrin {

// A finished log line handed to a transmit. On the heap: a transmit may keep it past the call.
class CLineSetter final
    : public vesksdk::CComObject<CLineSetter, vesksdk::CMultiThreadModelObject, IStringSetter> {
public:
    explicit CLineSetter(std::string text) noexcept : m_text(std::move(text)) {}

    HRESULT Get(tagSTRING* value) noexcept override;
    HRESULT Set(tagSTRING value) noexcept override;

    // The line writer refills a setter that nobody else holds.
    std::string& Text() noexcept { return m_text; }

private:
    std::string m_text;
};

// Where transmitted log lines go: a sink's IDataTransmit, or without one the debugger output.
class CLogsTransmit final
    : public vesksdk::CComObject<CLogsTransmit, vesksdk::CMultiThreadModelObject, IDataTransmit> {
public:
    // sink may be null: lines then go to the debugger output.
    explicit CLogsTransmit(IDataTransmit* sink) noexcept : m_sink(sink) {}

    HRESULT Transmit(IUnknown* object, const void* data, uint64_t length) noexcept override;

private:
    CInterfacePtr<IDataTransmit> m_sink;
};

}  // namespace mabrin
