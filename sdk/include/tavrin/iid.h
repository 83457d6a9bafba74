#pragma once

// iid_of<T>() names the identifier of interface T. Each interface with an identifier specialises it beside
// its declaration; asking for one that has none (ITavrinPlugin) does not compile.

#include "tavrin/types.h"

template <class T>
constexpr const IID& iid_of() = delete;

inline constexpr IID IID_IUnknown{
    0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
