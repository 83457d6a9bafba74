#pragma once

// Base types of the binary contract. Every width here is fixed: a value crosses between libraries built
// separately, so nothing may depend on the size of `long`.

#include <cstddef>
#include <cstdint>

using HRESULT = int32_t;
using LONG = int32_t;
using BOOL = int32_t;
using INT = int32_t;
using ULONG = uint32_t;
using DWORD = uint32_t;
using UINT = uint32_t;
using ULONG_PTR = uintptr_t;

using HANDLE = void*;
using HMODULE = void*;

// Not constexpr: an integer-to-pointer cast is never a constant expression; it is still initialised
// statically.
inline const HANDLE INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1));

// Socket values are entries of the platform layer's table, never file descriptors.
using SOCKET = uintptr_t;
inline constexpr SOCKET INVALID_SOCKET = ~static_cast<SOCKET>(0);

struct GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
};

// Identifiers are equal when their 16 bytes are; they have no order.
constexpr bool operator==(const GUID& a, const GUID& b) noexcept {
    if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
    for (int i = 0; i < 8; ++i) {
        if (a.Data4[i] != b.Data4[i]) return false;
    }
    return true;
}

using IID = GUID;
using CLSID = GUID;
using REFIID = const IID&;
using REFCLSID = const IID&;

struct OVERLAPPED {
    ULONG_PTR Internal;
    ULONG_PTR InternalHigh;
    union {
        // __extension__: an anonymous struct is a GNU extension, and consumers may build with -Wpedantic.
        __extension__ struct {
            DWORD Offset;
            DWORD OffsetHigh;
        };
        void* Pointer;
    };
    HANDLE hEvent;
};

// Only ever handled by pointer; its record is the platform layer's (pal/wincrypt.h).
struct CERT_CONTEXT;

// Records with a pointer right behind a 32-bit field: 12 bytes, so arrays of them have a stride of 12. Never
// take the address of `text`, `pointer` or `buffer` (it is misaligned); copy the member out.
#pragma pack(push, 4)
struct tagSTRING {
    uint32_t length;
    const char* text;  // not terminated; an empty text points at a constant ""
};

struct IoBufferEntry {
    uint32_t length;
    void* pointer;
};

struct SerializeBuffer {
    uint32_t position;
    char* buffer;
};
#pragma pack(pop)

static_assert(sizeof(HRESULT) == 4 && sizeof(ULONG) == 4 && sizeof(LONG) == 4);
static_assert(sizeof(GUID) == 16);
static_assert(sizeof(OVERLAPPED) == 32 && offsetof(OVERLAPPED, Offset) == 16 &&
              offsetof(OVERLAPPED, hEvent) == 24);
static_assert(sizeof(tagSTRING) == 12 && offsetof(tagSTRING, text) == 4 && alignof(tagSTRING) == 4);
static_assert(sizeof(tagSTRING[2]) == 24);
static_assert(sizeof(IoBufferEntry) == 12 && offsetof(IoBufferEntry, pointer) == 4 &&
              alignof(IoBufferEntry) == 4);
static_assert(sizeof(SerializeBuffer) == 12 && offsetof(SerializeBuffer, buffer) == 4 &&
              alignof(SerializeBuffer) == 4);
