#pragma once

// The exported (non-hidden) text entries of any key-value set, in its own order.

#include <string>
#include <utility>
#include <vector>

#include "tavrin/interfaces.h"

namespace msgsock {

using KeyvalPairs = std::vector<std::pair<std::string, std::string>>;

// 0, or E_OUTOFMEMORY; a set that cannot export gives no pairs.
HRESULT CollectKeyvals(IKeyvalSetter* set, KeyvalPairs* out) noexcept;

}  // namespace msgsock
