#pragma once

#include "tavrin/interfaces.h"

namespace host {

// Sets TCP_NODELAY on a socket device of the socket plug-in: an echo written in two pieces must not wait for
// the delayed acknowledgement of the first.
HRESULT SetNoDelay(IUnknown* device) noexcept;

}  // namespace host
