/*
 * Reads the millisecond clock through an atomic function pointer, so the source can be swapped
 * while other threads are asking for the time.
 */
#include "dns_tick.h"

#include <atomic>

#include "pal/sysinfo.h"

namespace dns {
namespace {

uint64_t SystemTick() noexcept { return GetTickCount64(); }

std::atomic<TickSource> g_source{&SystemTick};

}  // namespace

uint64_t DnsTick() noexcept { return g_source.load(std::memory_order_acquire)(); }

TickSource SetDnsTickSource(TickSource source) noexcept {
    return g_source.exchange(source != nullptr ? source : &SystemTick, std::memory_order_acq_rel);
}

}  // namespace dns
