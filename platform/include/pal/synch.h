#pragma once

// Events, waits and user APCs.

#include <cstddef>
#include <cstdint>

#include "pal/errors.h"
#include "pal/export.h"
#include "tavrin/types.h"

struct SECURITY_ATTRIBUTES;  // never looked at: the layer's objects have no security attributes

using PAPCFUNC = void (*)(ULONG_PTR parameter);

inline constexpr DWORD INFINITE = 0xFFFFFFFFu;
inline constexpr DWORD WAIT_OBJECT_0 = 0;
inline constexpr DWORD WAIT_ABANDONED_0 = 0x80;
inline constexpr DWORD WAIT_IO_COMPLETION = 0xC0;
inline constexpr DWORD WAIT_TIMEOUT = 258;
inline constexpr DWORD WAIT_FAILED = 0xFFFFFFFFu;
inline constexpr DWORD MAXIMUM_WAIT_OBJECTS = 64;

extern "C" {
// Unnamed events only (a name gives 87).
PAL_API HANDLE CreateEventA(SECURITY_ATTRIBUTES* attributes, BOOL manualReset, BOOL initialState,
                            const char* name) noexcept;
PAL_API BOOL SetEvent(HANDLE event) noexcept;
PAL_API BOOL ResetEvent(HANDLE event) noexcept;

PAL_API DWORD WaitForSingleObject(HANDLE object, DWORD milliseconds) noexcept;
PAL_API DWORD WaitForSingleObjectEx(HANDLE object, DWORD milliseconds, BOOL alertable) noexcept;
// Wait-any only: waitAll gives 87, as do more than 64 handles.
PAL_API DWORD WaitForMultipleObjectsEx(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds,
                                       BOOL alertable) noexcept;

PAL_API DWORD QueueUserAPC(PAPCFUNC routine, HANDLE thread, ULONG_PTR data) noexcept;

// Waits on a 4-byte value in memory (other sizes give 87): the caller sleeps while *address equals
// *compare, until a wake names the address or the time runs out (FALSE/1460). TRUE may come without a
// change: the caller looks again. Needs no handle or fd, within one process.
PAL_API BOOL WaitOnAddress(volatile void* address, void* compare, size_t size, DWORD milliseconds) noexcept;
PAL_API void WakeByAddressSingle(void* address) noexcept;
PAL_API void WakeByAddressAll(void* address) noexcept;
}

namespace pal {
// Eventfd writes QueueUserAPC made since the process started: at most one per sleep of the target.
PAL_API uint64_t ApcWakeWrites() noexcept;
// True when the value names a live object a wait can take: an event, thread, process, waitable timer or
// socket event. Pseudo handles, ports, sockets, files and sections are not.
PAL_API bool IsWaitableHandle(HANDLE handle) noexcept;
}  // namespace pal
