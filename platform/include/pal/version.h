#pragma once

#include <cstdint>

#include "pal/export.h"

namespace pal {

// Version of the layer's binary interface; bumped with its soname.
PAL_API uint32_t LayerVersion() noexcept;

}  // namespace pal
