#pragma once

// Child processes, started from an argv array: no shell and no joined command line, so every argument arrives
// as given. The handle is signalled when the child ends.

#include <cstddef>
#include <string_view>

#include "pal/errors.h"
#include "pal/export.h"
#include "pal/handles.h"
#include "tavrin/types.h"

inline constexpr DWORD STILL_ACTIVE = 259;
inline constexpr DWORD DETACHED_PROCESS = 0x00000008;
inline constexpr DWORD CREATE_NEW_PROCESS_GROUP = 0x00000200;

extern "C" {
// STILL_ACTIVE while running; then the exit status (8 bits), 128 + signal when killed, or the code given to
// TerminateProcess. When the host took the status first (waitpid(-1), SIGCHLD ignored) FALSE with the error
// that ECHILD maps to (31).
PAL_API BOOL GetExitCodeProcess(HANDLE process, DWORD* exitCode) noexcept;
// SIGKILL, then the status is taken: the exit code becomes code. Children of the child live on.
PAL_API BOOL TerminateProcess(HANDLE process, UINT exitCode) noexcept;
// Copies size bytes at base into buffer without touching them in place: an unreadable byte gives FALSE/299
// (read: what came before it), never a fault. Only this process (GetCurrentProcess()); another handle gives
// FALSE/6.
PAL_API BOOL ReadProcessMemory(HANDLE process, const void* base, void* buffer, size_t size,
                               size_t* read) noexcept;
}

namespace pal {

// One environment entry: the key is not empty and holds no "=" or NUL; the value holds no NUL.
struct EnvironmentPair {
    std::string_view key;
    std::string_view value;
};

// Console: the open console's terminal (output fds only; /dev/null while no console is open).
enum class StdStream : unsigned char { Inherit, DevNull, Console };

// Starts argv[0] with argv. A bare name is looked up in the absolute PATH entries only. environment null: the
// caller's environment; else exactly the pairs given (a bad pair gives 87 and nothing starts). folder null:
// the caller's folder. streams null: fds 0-2 inherited; else per fd. The child gets fds 0-2 and nothing else.
// DETACHED_PROCESS starts a new session, CREATE_NEW_PROCESS_GROUP a new group; other flags are ignored.
// A missing program gives 2.
PAL_API BOOL CreateProcessArgv(const char* const* argv, const EnvironmentPair* environment,
                               size_t environmentCount, const char* folder, const StdStream streams[3],
                               DWORD flags, HANDLE* process, DWORD* processId) noexcept;

}  // namespace pal
