#pragma once

// File size, position, end of file, block reservation and flushing on the layer's file handles, and the
// relative-path test. See docs/platform.md for what each kind of handle answers.

#include "pal/base.h"
#include "pal/export.h"
#include "pal/sysinfo.h"
#include "tavrin/types.h"

inline constexpr DWORD INVALID_FILE_SIZE = 0xFFFFFFFFu;
inline constexpr DWORD INVALID_SET_FILE_POINTER = 0xFFFFFFFFu;
inline constexpr DWORD FILE_BEGIN = 0;
inline constexpr DWORD FILE_CURRENT = 1;
inline constexpr DWORD FILE_END = 2;
inline constexpr DWORD ERROR_INVALID_FUNCTION = 1;
inline constexpr DWORD ERROR_NOT_SUPPORTED = 50;
inline constexpr DWORD ERROR_NEGATIVE_SEEK = 131;

enum FILE_INFO_BY_HANDLE_CLASS : int {
    FileAllocationInfo = 5,
};

struct FILE_ALLOCATION_INFO {
    LARGE_INTEGER AllocationSize;
};

extern "C" {
// The low half of the size, the high half in *high; INVALID_FILE_SIZE with last error 0 is a valid size.
PAL_API DWORD GetFileSize(HANDLE file, DWORD* high) noexcept;
// Files: their data to the device. Pipes, sockets, FIFOs and character devices hold nothing back: TRUE at
// once.
PAL_API BOOL FlushFileBuffers(HANDLE file) noexcept;
PAL_API DWORD SetFilePointer(HANDLE file, LONG distance, LONG* distanceHigh, DWORD method) noexcept;
PAL_API BOOL SetEndOfFile(HANDLE file) noexcept;
// FileAllocationInfo only: reserves the blocks up to the size without changing it.
PAL_API BOOL SetFileInformationByHandle(HANDLE file, FILE_INFO_BY_HANDLE_CLASS infoClass, void* info,
                                        DWORD size) noexcept;
// TRUE unless the path begins with "/".
PAL_API BOOL PathIsRelativeA(const char* path) noexcept;
}

namespace pal {

// Makes FileAllocationInfo answer 50, as on a file system that cannot reserve blocks (tests).
PAL_API void RefuseFileAllocation(bool refuse) noexcept;

}  // namespace pal
