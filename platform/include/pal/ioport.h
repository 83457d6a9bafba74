#pragma once

// Completion ports, overlapped regular files, cancellation and the result calls.
//
// Rules the layer keeps: one thread waits on a port at a time (a second waiter gets 87); a handle is
// associated with one port once; a port's handles make progress while its thread waits on it; a request
// completes once, to its routine (an APC to the issuing thread), else to the associated port unless hEvent
// has bit 0 set, and hEvent (bit 0 masked) is set whenever there is no routine. Result calls never wait
// (bWait TRUE gives 87).

#include "pal/base.h"
#include "pal/export.h"
#include "pal/io_types.h"
#include "tavrin/types.h"

struct SECURITY_ATTRIBUTES;

inline constexpr DWORD GENERIC_READ = 0x80000000u;
inline constexpr DWORD GENERIC_WRITE = 0x40000000u;
inline constexpr DWORD FILE_SHARE_READ = 1;
inline constexpr DWORD FILE_SHARE_WRITE = 2;
inline constexpr DWORD CREATE_NEW = 1;
inline constexpr DWORD CREATE_ALWAYS = 2;
inline constexpr DWORD OPEN_EXISTING = 3;
inline constexpr DWORD OPEN_ALWAYS = 4;
inline constexpr DWORD TRUNCATE_EXISTING = 5;
inline constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;
inline constexpr DWORD FILE_FLAG_OVERLAPPED = 0x40000000u;
inline constexpr DWORD FILE_SHARE_DELETE = 4;
inline constexpr DWORD FILE_LIST_DIRECTORY = 1;
inline constexpr DWORD FILE_FLAG_WRITE_THROUGH = 0x80000000u;     // O_DSYNC
inline constexpr DWORD FILE_FLAG_NO_BUFFERING = 0x20000000u;      // O_DIRECT where the file system takes it
inline constexpr DWORD FILE_FLAG_RANDOM_ACCESS = 0x10000000u;     // posix_fadvise
inline constexpr DWORD FILE_FLAG_SEQUENTIAL_SCAN = 0x08000000u;   // posix_fadvise
inline constexpr DWORD FILE_FLAG_DELETE_ON_CLOSE = 0x04000000u;   // unlinked when the last handle closes
inline constexpr DWORD FILE_FLAG_BACKUP_SEMANTICS = 0x02000000u;  // with access 1: opens a directory

extern "C" {
// (INVALID_HANDLE_VALUE, null, 0, 0) makes a port; (h, port, key, 0) associates h with it, once.
PAL_API HANDLE CreateIoCompletionPort(HANDLE file, HANDLE existingPort, ULONG_PTR key,
                                      DWORD threads) noexcept;
PAL_API BOOL PostQueuedCompletionStatus(HANDLE port, DWORD bytes, ULONG_PTR key,
                                        OVERLAPPED* overlapped) noexcept;
PAL_API BOOL GetQueuedCompletionStatusEx(HANDLE port, OVERLAPPED_ENTRY* entries, ULONG count, ULONG* removed,
                                         DWORD milliseconds, BOOL alertable) noexcept;
PAL_API BOOL GetQueuedCompletionStatus(HANDLE port, DWORD* bytes, ULONG_PTR* key, OVERLAPPED** overlapped,
                                       DWORD milliseconds) noexcept;

PAL_API BOOL CancelIoEx(HANDLE file, OVERLAPPED* overlapped) noexcept;
PAL_API BOOL CancelIo(HANDLE file) noexcept;
PAL_API BOOL GetOverlappedResult(HANDLE file, OVERLAPPED* overlapped, DWORD* bytes, BOOL wait) noexcept;

// Regular files, directories, FIFOs and devices; see docs/platform.md for the kinds and their codes.
PAL_API HANDLE CreateFileA(const char* name, DWORD access, DWORD share, SECURITY_ATTRIBUTES* security,
                           DWORD disposition, DWORD flags, HANDLE templateFile) noexcept;
PAL_API BOOL ReadFile(HANDLE file, void* buffer, DWORD count, DWORD* read, OVERLAPPED* overlapped) noexcept;
PAL_API BOOL WriteFile(HANDLE file, const void* buffer, DWORD count, DWORD* written,
                       OVERLAPPED* overlapped) noexcept;
PAL_API BOOL ReadFileEx(HANDLE file, void* buffer, DWORD count, OVERLAPPED* overlapped,
                        LPOVERLAPPED_COMPLETION_ROUTINE routine) noexcept;
PAL_API BOOL WriteFileEx(HANDLE file, const void* buffer, DWORD count, OVERLAPPED* overlapped,
                         LPOVERLAPPED_COMPLETION_ROUTINE routine) noexcept;
}

namespace pal {

// A one-shot wait of any waitable handle through a port: when it is signalled (an auto-reset object is
// consumed) the packet (key, overlapped, 0 bytes) is queued on the port.
PAL_API BOOL WaitOnPort(HANDLE port, HANDLE object, ULONG_PTR key, OVERLAPPED* overlapped) noexcept;
// FALSE/1168 when the wait fired already; else it ends with one packet of status 995.
PAL_API BOOL CancelWaitOnPort(HANDLE port, OVERLAPPED* overlapped) noexcept;

// Counters and hooks for tests and benchmarks.
struct IoCounters {
    uint64_t portWakeWrites;  // eventfd writes that woke a sleeping port waiter
};
PAL_API IoCounters GetIoCounters() noexcept;
// The thread that last drove a socket's I/O (0 when none has).
PAL_API DWORD LastDriverThread(SOCKET s) noexcept;
// The Winsock error the layer gives for a system errno value (never 0).
PAL_API int WinsockErrorOf(int err) noexcept;
// Holds the file workers before they take the next request (tests of queued requests).
PAL_API void HoldFileWorkers(bool hold) noexcept;
// Makes WSAIoctl refuse the transmit-file look-up.
PAL_API void DenyTransmitFile(bool deny) noexcept;

}  // namespace pal
