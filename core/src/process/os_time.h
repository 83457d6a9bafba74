#pragma once

#include "tavrin/interfaces.h"
#include "tavrin/sdk/com_object.h"
#include "tavrin/sdk/model_object.h"

namespace mabrin {

// The clock handed out as "systime": wall time in milliseconds since 1601 and the microsecond counter.
class COsTime final : public vesksdk::CComObject<COsTime, vesksdk::CMultiThreadModelObject, IOsTime> {
public:
    HRESULT GetSystemTime(uint64_t* ms) noexcept override;
    HRESULT GetCounter(uint64_t* out) noexcept override;
};

}  // namespace mabrin
