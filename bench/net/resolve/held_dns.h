#pragma once

// The DNS plug-in of the resolver benchmark: it holds a look-up pending for as long as the benchmark wants,
// without a packet leaving the machine. The benchmark hands a HeldDns as pParam1 of CreateVeskDnsResolver;
// every Commit of the plug-in's resolver goes to its callback, with the sink its answers go to.

#include <cstdint>

#include "tavrin/interfaces.h"

struct HeldDns {
    HRESULT (*commit)(HeldDns* self, IUnknown* entry, uint32_t trys, IVeskMessageEvents* sink) noexcept;
};
