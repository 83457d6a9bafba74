#pragma once

// Shared sections: anonymous (a sealed memfd, passed to a peer as an fd) or named (POSIX shared memory,
// 0600, private to the effective user).

#include <cstddef>

#include "pal/errors.h"
#include "pal/export.h"
#include "pal/synch.h"
#include "tavrin/types.h"

inline constexpr DWORD PAGE_READONLY = 0x02;
inline constexpr DWORD PAGE_READWRITE = 0x04;
inline constexpr DWORD FILE_MAP_WRITE = 0x0002;
inline constexpr DWORD FILE_MAP_READ = 0x0004;
inline constexpr DWORD FILE_MAP_ALL_ACCESS = 0x000F001F;

extern "C" {
// file must be INVALID_HANDLE_VALUE and the size non-zero (else 87). Named: "/tavrin.<euid>." + name ("/"
// and "\" made "_"); an existing name is opened with last error 183, but only when it is a regular file of
// the effective user without group or other bits (else 5); over 255 bytes gives 206. The creator removes the
// name with its last handle. OpenFileMappingA checks the same.
PAL_API HANDLE CreateFileMappingA(HANDLE file, SECURITY_ATTRIBUTES* attributes, DWORD protect,
                                  DWORD maximumSizeHigh, DWORD maximumSizeLow, const char* name) noexcept;
PAL_API HANDLE OpenFileMappingA(DWORD desiredAccess, BOOL inheritHandle, const char* name) noexcept;
// Offset 0 only; bytes 0 means the whole section; more than its size gives 87.
PAL_API void* MapViewOfFile(HANDLE section, DWORD desiredAccess, DWORD offsetHigh, DWORD offsetLow,
                            size_t bytes) noexcept;
PAL_API BOOL UnmapViewOfFile(const void* baseAddress) noexcept;
}

namespace pal {

// A close-on-exec duplicate of the section's fd, for SCM_RIGHTS; -1 with the error set.
PAL_API int ExportSectionFd(HANDLE section) noexcept;
// Takes a received fd (closed on any failure): only a memfd sealed against shrinking (one that allows
// sealing is sealed here), else 87.
PAL_API HANDLE AdoptSectionFd(int fd) noexcept;
// The section's size in bytes as it is now; FALSE/6 for a handle that is no section.
PAL_API BOOL GetSectionSize(HANDLE section, uint64_t* size) noexcept;
// TRUE when the section can no longer shrink under a view: it is sealed against shrinking, the seal added
// here when the section allows sealing. FALSE/6 for no section, FALSE/87 for one that could shrink.
PAL_API BOOL SealSectionSize(HANDLE section) noexcept;

}  // namespace pal
