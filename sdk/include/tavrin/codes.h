#pragma once

// Message numbers of IVeskMessageEvents::OnMessage, the action codes a device stamps on an operation, and the
// record a device step receives. The other numbers of the contract are in tavrin/wire_values.h.

#include <cstddef>
#include <cstdint>

#include "tavrin/types.h"
#include "tavrin/wire_values.h"

// Kept clear of the socket flags (MSG_OOB, MSG_PEEK, ...) that <sys/socket.h> defines as macros.
inline constexpr uint32_t MSG_IOSTART =
    0;  // lparam1: IoStepBlock*; lparam2: step kind; object: the operation
inline constexpr uint32_t MSG_TIMER = 5;
inline constexpr uint32_t MSG_STATE = 6;
inline constexpr uint32_t MSG_REQUEST = 7;
inline constexpr uint32_t MSG_IOCOMPLETE = 8;  // lparam2: the action code below
inline constexpr uint32_t MSG_EXECUTE = 10000;

inline constexpr uint32_t IO_READ = 0;
inline constexpr uint32_t IO_WRITE = 1;
inline constexpr uint32_t IO_TRANSMIT = 2;  // the internal send of a file transmission
inline constexpr uint32_t IO_ACCEPT = 16;   // also the server side of a TLS handshake
inline constexpr uint32_t IO_CONNECT = 17;  // also the client side of a TLS handshake
inline constexpr uint32_t IO_BIND = 18;
inline constexpr uint32_t IO_RESOLVE = 19;

// An operation's buffer area; only the core looks inside.
struct tag_OSBUFFER_IOAREA;

// Passed by address in lparam1 of MSG_IOSTART. The fields are 64-bit so the layout is the same for every
// caller.
struct IoStepBlock {
    uint64_t flag;              // 1 when the operation was created with create flag 1
    uint64_t routine;           // the engine's completion routine for this step kind, or 0
    uint64_t direction;         // 0 receiving side, 1 sending side: the handle number asked for the result
    OVERLAPPED* overlapped;     // the OS request block of the step record
    tag_OSBUFFER_IOAREA* area;  // null when the operation has no buffer area
};

static_assert(sizeof(IoStepBlock) == 40);
static_assert(offsetof(IoStepBlock, flag) == 0 && offsetof(IoStepBlock, routine) == 8 &&
              offsetof(IoStepBlock, direction) == 16 && offsetof(IoStepBlock, overlapped) == 24 &&
              offsetof(IoStepBlock, area) == 32);
