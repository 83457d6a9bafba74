#pragma once

// Named pipes inside the layer: the name rules (pipe_names.cpp) and the pipe handles (io_pipes.cpp).

#include <string>

#include "io_internal.h"

namespace pal::detail {

// "\\.\pipe\<rest>" (exact case) or "\\<host>\pipe\..." (53 for any host but ".").
bool IsPipeName(const char* name) noexcept;
// The socket path of a pipe name: 87 for a bad name, 53 for another machine, 206 when the path does not fit
// a socket address, 5 when the folder is not private to the user. create: the folder is made when missing
// (else a missing folder is 2). 0 on success.
DWORD PipePath(const char* name, bool create, std::string& path) noexcept;

// The client end of CreateFileA on a pipe name.
HANDLE OpenPipeClient(const char* name, DWORD access, DWORD disposition) noexcept;
bool IsPipe(HANDLE h) noexcept;
// ReadFile/WriteFile (routine null) and their Ex forms on a pipe handle.
BOOL PipeTransfer(HANDLE h, bool write, void* buffer, DWORD count, DWORD* bytes, OVERLAPPED* ov,
                  LPOVERLAPPED_COMPLETION_ROUTINE routine) noexcept;
// Descriptor passing on a byte pipe (io_pipe_sections.cpp): registers fd (taken over, closed on failure by
// the caller) for the write whose buffer starts at first; takes the oldest received descriptor (-1: none).
bool PipeRegisterPass(HANDLE h, const void* first, int fd) noexcept;
int PipeTakePassed(HANDLE h, bool* isPipe) noexcept;
// One ready event of a driver's set for a pipe handle.
void DispatchPipeEvent(KernelObject* obj, uint32_t events) noexcept;

}  // namespace pal::detail
