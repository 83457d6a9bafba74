#pragma once

// Base values every layer header uses.

#include "tavrin/types.h"

inline constexpr BOOL FALSE = 0;
inline constexpr BOOL TRUE = 1;
