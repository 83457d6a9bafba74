#pragma once

// Result codes. 0 is success and 1 is "false, nothing done"; platform error numbers such as 997 and 1223 pass
// through as positive values, so a result is tested with `== 0`, never by its sign.

#include "tavrin/types.h"

inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;

inline constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001u);
inline constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002u);
inline constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003u);
inline constexpr HRESULT E_ABORT = static_cast<HRESULT>(0x80004004u);
inline constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
inline constexpr HRESULT E_UNEXPECTED = static_cast<HRESULT>(0x8000FFFFu);
inline constexpr HRESULT E_ACCESSDENIED = static_cast<HRESULT>(0x80070005u);
inline constexpr HRESULT E_HANDLE = static_cast<HRESULT>(0x80070006u);
inline constexpr HRESULT E_OUTOFMEMORY =
    static_cast<HRESULT>(0x8007000Eu);  // std::bad_alloc behind an interface
inline constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057u);

inline constexpr HRESULT ERROR_INVALID_HANDLE = 6;
inline constexpr HRESULT ERROR_ALREADY_EXISTS = 183;
inline constexpr HRESULT ERROR_IO_PENDING = 997;
inline constexpr HRESULT ERROR_CANCELLED = 1223;
inline constexpr HRESULT ERROR_TIMEOUT = 1460;

inline constexpr HRESULT VESK_E_PROTOCOL = 0x10000;  // the peer sent what a protocol handler cannot accept
inline constexpr HRESULT VESK_E_ACCOUNT = 0x10003;   // authentication needed or refused
inline constexpr HRESULT VESK_E_NONAME = 0x30002;    // a name cannot be resolved
