#pragma once

#include <cstdint>
#include <string_view>

#include "tavrin/interfaces.h"

namespace mabrin {

// NewInstance of IThreadPool: the high 32 bits of param choose the kind (0 fixed, 1 self-sizing, 2 event,
// 3 socks), the low 32 bits the count. Other kinds are not ours.
bool IsThreadPoolKind(uint64_t param) noexcept;
HRESULT NewThreadPoolInstance(InstancesManager* manager, uint64_t param, REFIID riid, void** ppv) noexcept;

// The pools made anew on every request: "uniqueopspool", "uniqueevtpool", "uniquenetpool".
bool IsPoolName(std::string_view key) noexcept;
HRESULT MakePoolOnRequest(InstancesManager* manager, std::string_view key, REFIID riid, void** ppv) noexcept;

}  // namespace mabrin
