#pragma once

// The layer's debugging help library (libtavrin-pal-debug.so): minidumps of this process and the stack walk
// with symbols and source lines. Only this process can be dumped or walked.

#include <cstddef>
#include <cstdint>

#include "pal/exceptions.h"
#include "pal/export.h"
#include "tavrin/types.h"

inline constexpr DWORD MiniDumpNormal = 0x0;
// Adds the readable private mappings as a Memory64List after everything else: a mapping over 256 MiB is left
// out, and the largest of the others go until the rest fits 512 MiB.
inline constexpr DWORD MiniDumpWithFullMemory = 0x2;

struct MINIDUMP_EXCEPTION_INFORMATION {
    DWORD ThreadId;
    EXCEPTION_POINTERS* ExceptionPointers;
    BOOL ClientPointers;
};

extern "C" {
// Writes a minidump of this process to file (a layer file handle). processId must be this process (else
// FALSE/50); userStreams and callback must be null. Bits of type other than MiniDumpWithFullMemory are
// ignored. Allocates nothing once PrepareMiniDumpWriter ran.
PAL_API BOOL MiniDumpWriteDump(HANDLE process, DWORD processId, HANDLE file, DWORD type,
                               const MINIDUMP_EXCEPTION_INFORMATION* exception, const void* userStreams,
                               const void* callback) noexcept;
}

namespace pal {

// Makes the writer's buffers and its signal for the thread round; FALSE when that failed.
PAL_API BOOL PrepareMiniDumpWriter() noexcept;

// One frame of a walk: what was found about its address.
struct FrameDescription {
    uint64_t address;
    uint64_t moduleBase;   // 0 when unknown
    int32_t displacement;  // from the line, else the symbol; -1 when neither
    uint32_t line;         // 0 when unknown
    char symbol[512];      // demangled; empty when unknown
    char moduleName[256];  // file name of the module
    char sourceName[256];  // file name of the source; empty when unknown
};

using FrameCallback = bool (*)(void* user, uint32_t index, const FrameDescription& frame);

// Walks the calling process's stack from context (the thread's registers), calling back once per frame until
// it returns false. symbolPath: folders separated by ':' or ';' searched for separate debug files. Returns
// the number of frames, or -1 with the last error when the walk could not start.
PAL_API int WalkStack(const CONTEXT* context, const char* symbolPath, FrameCallback callback,
                      void* user) noexcept;

}  // namespace pal
