#pragma once

#include "tavrin/types.h"

namespace mabrin {

class COverlappedex;

// The step: MSG_IOSTART to the device, under the record's lock. 0 or 1 started (1460 arms the retry and
// answers 1); anything else is the error the record completes with.
HRESULT RunStep(COverlappedex* record) noexcept;
// The completion step of a step record the engine handed out: true to deliver, false when consumed.
bool CompleteStep(COverlappedex* record) noexcept;
// A step's retry timer fell due (the pump holds a reference): true to deliver the record now.
bool RetryStep(COverlappedex* record) noexcept;
// Arms the 20 ms retry of a step, holding a reference until it fires or is deleted. Under the record's lock.
void ArmStepRetry(COverlappedex* record) noexcept;

}  // namespace mabrin
