#pragma once

// Named pipes: AF_UNIX sockets in a private folder of the user (docs/platform.md, "Named pipes").
// "\\.\pipe\<rest>" names <folder>/<rest>; the server's handle listens until ConnectNamedPipe takes one
// client of the same user, then carries that connection. Clients open the name with CreateFileA.

#include "pal/base.h"
#include "pal/export.h"
#include "pal/file_info.h"  // FlushFileBuffers, which pipes answer at once
#include "pal/io_types.h"
#include "tavrin/types.h"

struct SECURITY_ATTRIBUTES;

inline constexpr DWORD PIPE_ACCESS_INBOUND = 1;
inline constexpr DWORD PIPE_ACCESS_OUTBOUND = 2;
inline constexpr DWORD PIPE_ACCESS_DUPLEX = 3;
inline constexpr DWORD FILE_FLAG_FIRST_PIPE_INSTANCE = 0x80000;
inline constexpr DWORD PIPE_TYPE_BYTE = 0;
inline constexpr DWORD PIPE_READMODE_BYTE = 0;
inline constexpr DWORD PIPE_WAIT = 0;
inline constexpr DWORD PIPE_TYPE_MESSAGE = 4;
inline constexpr DWORD PIPE_READMODE_MESSAGE = 2;
inline constexpr DWORD PIPE_UNLIMITED_INSTANCES = 255;

inline constexpr DWORD ERROR_PIPE_BUSY = 231;
inline constexpr DWORD ERROR_MORE_DATA = 234;
inline constexpr DWORD ERROR_PIPE_CONNECTED = 535;
inline constexpr DWORD ERROR_PIPE_LISTENING = 536;

extern "C" {
// Security attributes are not read: the folder (0700) and the socket (0600) keep other users out.
PAL_API HANDLE CreateNamedPipeA(const char* name, DWORD openMode, DWORD pipeMode, DWORD maxInstances,
                                DWORD outBufferSize, DWORD inBufferSize, DWORD defaultTimeout,
                                SECURITY_ATTRIBUTES* security) noexcept;
// Overlapped only: answers FALSE with 997 and completes once when a client of the same user came.
PAL_API BOOL ConnectNamedPipe(HANDLE pipe, OVERLAPPED* overlapped) noexcept;
PAL_API BOOL DisconnectNamedPipe(HANDLE pipe) noexcept;
// The process id of the other end, as the kernel reports it.
PAL_API BOOL GetNamedPipeClientProcessId(HANDLE pipe, ULONG* clientProcessId) noexcept;
PAL_API BOOL GetNamedPipeServerProcessId(HANDLE pipe, ULONG* serverProcessId) noexcept;
}
