#include "pal/version.h"

namespace pal {

uint32_t LayerVersion() noexcept { return 1; }

}  // namespace pal
