#pragma once

// Handles over fds that epoll serves (FIFOs, ttys): see io_streams.cpp.

#include "io_internal.h"

namespace pal::detail {

// Takes over fd (nonblocking); INVALID_HANDLE_VALUE with the last error set on failure (fd closed).
HANDLE RegisterStream(int fd) noexcept;
bool IsStream(HANDLE h) noexcept;
// ReadFile/WriteFile (routine null) and their Ex forms on a stream handle.
BOOL StreamTransfer(HANDLE h, bool write, void* buffer, DWORD count, DWORD* bytes, OVERLAPPED* ov,
                    LPOVERLAPPED_COMPLETION_ROUTINE routine) noexcept;
// One ready event of a driver's set for a stream handle.
void DispatchStreamEvent(KernelObject* obj, uint32_t events) noexcept;

// Folders opened for listing (io_dir_changes.cpp): takes over fd; INVALID_HANDLE_VALUE with the last error
// set on failure (fd closed).
HANDLE RegisterDirectory(int fd) noexcept;
// One ready event of a driver's set for a folder's change queue.
void DispatchDirectoryEvent(KernelObject* obj, uint32_t events) noexcept;

}  // namespace pal::detail
