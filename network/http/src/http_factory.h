#pragma once

#include "tavrin/interfaces.h"

namespace http {

// The module's CreateVeskPtlSocket: an HTTP socket over *ppLower, as INet in *ppObject.
HRESULT CreateHttpSocket(InstancesManager* manager, IUnknown** ppLower, const char* protocol,
                         void** ppObject) noexcept;

}  // namespace http
