#pragma once

#include "tavrin/interfaces.h"
#include "tavrin/sdk/com_object.h"

namespace host {

// The host's own sink: it knows no host event, so it logs each one's name and declines it.
class CHostObject
    : public vesksdk::CComObject<CHostObject, vesksdk::CMultiThreadModelObject, IVeskMessageEvents> {
public:
    HRESULT OnMessage(uint32_t message, uint64_t lparam1, uint64_t lparam2,
                      IUnknown** object) noexcept override;
};

// A log transmit that writes each line to standard output.
class CStdoutTransmit
    : public vesksdk::CComObject<CStdoutTransmit, vesksdk::CMultiThreadModelObject, IDataTransmit> {
public:
    HRESULT Transmit(IUnknown* object, const void* data, uint64_t length) noexcept override;
};

// Made out of line: a reference count dropped in the same function that made the object confuses g++'s
// free-nonheap-object warning.
IVeskMessageEvents* NewHostObject() noexcept;
IDataTransmit* NewStdoutTransmit() noexcept;

}  // namespace host
