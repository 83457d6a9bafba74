#pragma once

// The crash handler's record and interface ("com.app.wrackle"). The report hands the record to the host as
// lparam2 of the "wrackle/exception" event, and ";context" holds its 28 bytes.

#include <cstddef>
#include <cstdint>

#include "tavrin/interfaces.h"

struct EXCEPTION_POINTERS;

#pragma pack(push, 4)
struct WrackleExceptionInfo {
    EXCEPTION_POINTERS* pointers;  // null when the trap has none
    uint32_t kind;                 // WRACKLE_KIND_*
    uint32_t code;                 // the exception code used when the report makes the pointers
    uint32_t value;                // si_code of SIGFPE for kind 8, else 0
    uint32_t pid;
    uint32_t tid;
};
#pragma pack(pop)
static_assert(sizeof(WrackleExceptionInfo) == 28 && offsetof(WrackleExceptionInfo, kind) == 8 &&
              offsetof(WrackleExceptionInfo, code) == 12 && offsetof(WrackleExceptionInfo, value) == 16 &&
              offsetof(WrackleExceptionInfo, pid) == 20 && offsetof(WrackleExceptionInfo, tid) == 24);

inline constexpr uint32_t WRACKLE_KIND_FILTER = 0;
inline constexpr uint32_t WRACKLE_KIND_INVALID_PARAMETER = 1;
inline constexpr uint32_t WRACKLE_KIND_TERMINATE = 3;
inline constexpr uint32_t WRACKLE_KIND_UNEXPECTED = 4;
inline constexpr uint32_t WRACKLE_KIND_PURE_CALL = 5;
inline constexpr uint32_t WRACKLE_KIND_NEW = 6;
inline constexpr uint32_t WRACKLE_KIND_SIGABRT = 7;
inline constexpr uint32_t WRACKLE_KIND_SIGFPE = 8;
inline constexpr uint32_t WRACKLE_KIND_SIGILL = 9;
inline constexpr uint32_t WRACKLE_KIND_SIGINT = 10;
inline constexpr uint32_t WRACKLE_KIND_SIGSEGV = 11;
inline constexpr uint32_t WRACKLE_KIND_SIGTERM = 12;

// The frame record DumpStack hands to its sink (message 6, a tagSTRING of 32 + text length); text starts at
// textOffset.
struct StackFrameRecord {
    uint32_t textOffset;   // always 32
    int32_t displacement;  // from the symbol or line; -1 when neither was found
    uint64_t module;       // base of the module holding address; 0 when unknown
    uint64_t address;
    uint32_t line;  // 0 when unknown
    uint32_t reserved;
};
static_assert(sizeof(StackFrameRecord) == 32 && offsetof(StackFrameRecord, module) == 8 &&
              offsetof(StackFrameRecord, address) == 16 && offsetof(StackFrameRecord, line) == 24);
inline constexpr uint32_t WRACKLE_FRAME_BUFFER = 2048;

// Write's type: a normal dump (threads, stacks, modules), or bit 1: also the readable private memory.
inline constexpr uint32_t WRACKLE_DUMP_NORMAL = 0;
inline constexpr uint32_t WRACKLE_DUMP_FULL_MEMORY = 2;

inline constexpr IID IID_IWrackle{
    0x1F4C098C, 0x5615, 0x4623, {0x8E, 0xB0, 0x64, 0xA0, 0x12, 0xDC, 0x7D, 0xB4}};
struct IWrackle : IUnknown {
    // 0 installed; 1 when the calling thread has its traps already.
    virtual HRESULT SetupThreadExceptTrapper() noexcept = 0;
    // Walks the record's thread from its context: one message 6 per frame, then one with the count.
    virtual HRESULT DumpStack(WrackleExceptionInfo* exception, IVeskMessageEvents* events) noexcept = 0;
    // A minidump of this process into hFile; type 0 normal, bit 1 adds the private memory.
    virtual HRESULT Write(HANDLE hFile, WrackleExceptionInfo* exception, uint32_t type) noexcept = 0;

protected:
    ~IWrackle() = default;
};
template <>
constexpr const IID& iid_of<IWrackle>() {
    return IID_IWrackle;
}
